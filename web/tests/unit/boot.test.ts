import { afterEach, beforeEach, expect, test, vi } from 'vitest';
import { closeSplashAfterCheck, markDesktopShell } from '../../src/boot';
import { operatingSystem, shellFlags, type ShellInputs } from '../../src/shell';

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

const linux: ShellInputs = {
  bridgePresent: true,
  protocol: 'orbelune:',
  hostname: 'localhost',
  search: '',
  userAgent: 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)',
  platform: 'Linux x86_64',
};

test.each([
  ['Mozilla/5.0 (Windows NT 10.0; Win64; x64)', '', 'windows'],
  ['', 'Win32', 'windows'],
  ['Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)', 'MacIntel', 'macos'],
  ['Mozilla/5.0 (X11; Linux x86_64)', 'Linux x86_64', 'linux'],
  ['Mozilla/5.0 (X11; CrOS)', '', 'unknown'],
])('operating system of %j %j', (userAgent, platform, os) => {
  expect(operatingSystem(userAgent, platform)).toBe(os);
});

test('shell flags: the desktop shell on Linux offers the AirPlay client; the overlay owner needs a value', () => {
  expect(shellFlags(linux)).toMatchObject({ desktopShell: true, os: 'linux', desktopAirPlay: true, overlayOwner: null });
  expect(shellFlags({ ...linux, search: '?annotation=main' }).overlayOwner).toBe('main');
  expect(shellFlags({ ...linux, search: '?annotation=' }).overlayOwner).toBeNull();
  const browser = { ...linux, bridgePresent: false, protocol: 'https:', hostname: 'orbelune.app', search: '?annotation=x' };
  expect(shellFlags(browser)).toMatchObject({ desktopShell: false, desktopAirPlay: false, overlayOwner: null });
  expect(shellFlags({ ...browser, protocol: 'orbelune:' }).desktopShell).toBe(true);
});

function page() {
  const classes = new Set<string>();
  let titleBars = 0;
  return {
    classes,
    titleBars: () => titleBars,
    page: { root: { classList: { add: (c: string) => classes.add(c) } } as unknown as HTMLElement, titleBar: () => (titleBars += 1) },
  };
}

test.each([
  ['linux', 'linux', ['desktop-shell'], 1],
  ['windows', 'linux', ['desktop-shell'], 1],
  ['macos', 'linux', ['desktop-shell', 'is-macos-desktop'], 0],
  ['beos', 'linux', ['desktop-shell'], 1],
  [{ error: 'command desktop_platform not found' }, 'linux', ['desktop-shell'], 1],
  [{ error: 'command desktop_platform not found' }, 'macos', ['desktop-shell', 'is-macos-desktop'], 0],
])('desktop_platform answering %j on %s', async (answer, os, classes, titleBars) => {
  const p = page();
  const invoke = vi.fn((_command: string) =>
    typeof answer === 'string' ? Promise.resolve(answer) : Promise.reject(answer.error),
  );
  const flags = { ...shellFlags(linux), os: os as 'linux' | 'macos' };
  await markDesktopShell({ invoke }, flags, p.page);
  expect(invoke).toHaveBeenCalledWith('desktop_platform', undefined);
  expect([...p.classes]).toEqual(classes);
  expect(p.titleBars()).toBe(titleBars);
});

test('an Android user agent only gets its class', async () => {
  const p = page();
  const invoke = vi.fn(() => Promise.resolve('linux'));
  await markDesktopShell({ invoke }, { ...shellFlags(linux), android: true }, p.page);
  expect(invoke).not.toHaveBeenCalled();
  expect([...p.classes]).toEqual(['is-android']);
});

test('the splash goes 450 ms after the check, unless the wait is dropped', async () => {
  const invoke = vi.fn(() => Promise.reject('ignored'));
  closeSplashAfterCheck({ invoke });
  await vi.advanceTimersByTimeAsync(449);
  expect(invoke).not.toHaveBeenCalled();
  await vi.advanceTimersByTimeAsync(1);
  expect(invoke).toHaveBeenCalledWith('close_splashscreen', undefined);
  const cancel = closeSplashAfterCheck({ invoke });
  cancel();
  await vi.advanceTimersByTimeAsync(1000);
  expect(invoke).toHaveBeenCalledTimes(1);
});

import { call, type NativeBridge } from './platform';
import type { OperatingSystem, ShellFlags } from './shell';

export const SPLASH_CLOSE_DELAY_MS = 450;
export const DESKTOP_SHELL_CLASS = 'desktop-shell';

const KNOWN_PLATFORMS: OperatingSystem[] = ['windows', 'macos', 'linux'];

// What the native side says the operating system is; a failure falls back on the user agent
// only for macOS, whose title bar the client must not replace.
export async function desktopPlatform(bridge: Pick<NativeBridge, 'invoke'>, flags: ShellFlags): Promise<OperatingSystem> {
  try {
    const answer = await call(bridge, 'desktop_platform');
    return KNOWN_PLATFORMS.includes(answer as OperatingSystem) ? (answer as OperatingSystem) : 'unknown';
  } catch {
    return flags.os === 'macos' ? 'macos' : 'unknown';
  }
}

export interface BootPage {
  root: HTMLElement;
  titleBar(): void;
}

// The desktop shell's marks on the page: macOS keeps the system's title bar, every other
// platform gets the client's own (the native side removes the window's decorations).
export async function markDesktopShell(bridge: Pick<NativeBridge, 'invoke'>, flags: ShellFlags, page: BootPage) {
  if (flags.android) {
    page.root.classList.add('is-android');
    return;
  }
  const platform = await desktopPlatform(bridge, flags);
  page.root.classList.add(DESKTOP_SHELL_CLASS);
  if (platform === 'macos') {
    page.root.classList.add('is-macos-desktop');
    return;
  }
  page.titleBar();
}

// Once a check of the signed-in user has finished, the splash window may go; a check that is
// replaced or whose view goes away first drops the wait. Returns the canceller.
export function closeSplashAfterCheck(bridge: Pick<NativeBridge, 'invoke'>): () => void {
  const timer = setTimeout(() => {
    call(bridge, 'close_splashscreen').catch(() => undefined);
  }, SPLASH_CLOSE_DELAY_MS);
  return () => clearTimeout(timer);
}

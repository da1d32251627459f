import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import type { NativeEvent } from '../../src/platform';
import {
  forgetActionListener,
  inAppPath,
  notifyDesktop,
  NOTIFICATION_ACTION_EVENT,
  type DesktopNotification,
  type NotifyEnvironment,
} from '../../src/desktop/notifications';
import { reloadClient } from '../../src/desktop/relaunch';
import { TitleBar } from '../../src/desktop/title_bar';
import { CHECK_INTERVAL_MS, FIRST_CHECK_MS, INSTALL_FAILED_TEXT, UpdateDialog, type UpdateView } from '../../src/desktop/update_dialog';
import { VisibilityTracker, type PageSignals } from '../../src/desktop/visibility';

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

type Handler = (args: unknown) => unknown;

// The page bridge of the main window: framework operations answered by the test, web events
// fired by it.
class Bridge {
  calls: { command: string; args: unknown }[] = [];
  answers = new Map<string, Handler>();
  private listeners = new Map<string, Set<(e: NativeEvent) => void>>();

  invoke = (command: string, args?: unknown): Promise<unknown> => {
    this.calls.push({ command, args });
    const answer = this.answers.get(command);
    if (!answer) return Promise.resolve(null);
    try {
      return Promise.resolve(answer(args));
    } catch (failure) {
      return Promise.reject(failure);
    }
  };

  event = {
    emit: () => Promise.resolve(null),
    listen: <T = unknown>(event: string, callback: (e: NativeEvent<T>) => void) => {
      const set = this.listeners.get(event) ?? new Set();
      this.listeners.set(event, set);
      set.add(callback as (e: NativeEvent) => void);
      return () => set.delete(callback as (e: NativeEvent) => void);
    },
  };

  fire(event: string, payload: unknown = null): void {
    for (const l of [...(this.listeners.get(event) ?? [])]) l({ event, payload, windowLabel: 'main' });
  }

  listening(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  count(command: string): number {
    return this.calls.filter((c) => c.command === command).length;
  }

  commands(): string[] {
    return this.calls.map((c) => c.command);
  }
}

const refuse = (text: string) => () => {
  throw text;
};

describe('TitleBar', () => {
  test('asks whether the window is maximised on mount and after each resize; failures keep the last answer', async () => {
    const bridge = new Bridge();
    let maximized = false;
    bridge.answers.set('plugin:window|is_maximized', () => maximized);
    const seen: boolean[] = [];
    const bar = new TitleBar(bridge, (m) => seen.push(m));
    bar.mount();
    await vi.advanceTimersByTimeAsync(0);
    expect(seen).toEqual([false]);
    maximized = true;
    bridge.fire('window://resize', { width: 1600, height: 1000 });
    await vi.advanceTimersByTimeAsync(0);
    expect(seen).toEqual([false, true]);
    expect(bar.maximized).toBe(true);
    bridge.answers.set('plugin:window|is_maximized', refuse('window|is_maximized not allowed on window main'));
    bridge.fire('window://resize', {});
    await vi.advanceTimersByTimeAsync(0);
    expect(seen).toEqual([false, true]);
    bar.unmount();
    expect(bridge.listening('window://resize')).toBe(0);
  });

  test('its buttons minimise, toggle maximise and close; failures are ignored', async () => {
    const bridge = new Bridge();
    bridge.answers.set('plugin:window|minimize', refuse('no'));
    const bar = new TitleBar(bridge);
    bar.minimize();
    bar.toggleMaximize();
    bar.close();
    await vi.advanceTimersByTimeAsync(0);
    expect(bridge.commands()).toEqual(['plugin:window|minimize', 'plugin:window|toggle_maximize', 'plugin:window|close']);
  });

  test('a primary press on a resize edge starts a resize drag in its direction, unless maximised', async () => {
    const bridge = new Bridge();
    let maximized = false;
    bridge.answers.set('plugin:window|is_maximized', () => maximized);
    const bar = new TitleBar(bridge);
    bar.mount();
    await vi.advanceTimersByTimeAsync(0);
    expect(bar.pressEdge('NorthWest', 2)).toBe(false);
    expect(bar.pressEdge('NorthWest', 0)).toBe(true);
    expect(bridge.calls.at(-1)).toEqual({ command: 'plugin:window|start_resize_dragging', args: { value: 'NorthWest' } });
    maximized = true;
    bridge.fire('window://resize');
    await vi.advanceTimersByTimeAsync(0);
    expect(bar.pressEdge('South', 0)).toBe(false);
    expect(bridge.count('plugin:window|start_resize_dragging')).toBe(1);
  });
});

describe('VisibilityTracker', () => {
  function page(visible = true, focus = true) {
    const state = { visible, focus, callbacks: new Set<() => void>() };
    const signals: PageSignals = {
      visible: () => state.visible,
      hasFocus: () => state.focus,
      onChange: (cb) => {
        state.callbacks.add(cb);
        return () => state.callbacks.delete(cb);
      },
    };
    return { state, signals };
  }

  test('focus comes from the page until the window answers, then from the window and its events', async () => {
    const bridge = new Bridge();
    let answer: (v: boolean) => void = () => undefined;
    bridge.answers.set('plugin:window|is_focused', () => new Promise((r) => (answer = r)));
    const { state, signals } = page(true, true);
    const tracker = new VisibilityTracker(bridge, signals);
    tracker.start();
    expect(tracker.focused).toBe(true);
    state.focus = false;
    expect(tracker.focused).toBe(false);
    answer(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(tracker.focused).toBe(true);
    bridge.fire('window://blur');
    expect(tracker.focused).toBe(false);
    bridge.fire('window://focus');
    expect(tracker.focused).toBe(true);
    tracker.stop();
    expect(state.callbacks.size).toBe(0);
  });

  test('visible unless the window says it is not visible or is minimised; asked again after focus changes and resizes', async () => {
    const bridge = new Bridge();
    const window = { visible: true, minimized: false };
    bridge.answers.set('plugin:window|is_visible', () => window.visible);
    bridge.answers.set('plugin:window|is_minimized', () => window.minimized);
    const tracker = new VisibilityTracker(bridge, page().signals);
    expect(tracker.visible).toBe(true);
    tracker.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(tracker.visible).toBe(true);
    window.minimized = true;
    bridge.fire('window://blur');
    await vi.advanceTimersByTimeAsync(0);
    expect(tracker.visible).toBe(false);
    window.minimized = false;
    window.visible = false;
    bridge.fire('window://resize');
    await vi.advanceTimersByTimeAsync(0);
    expect(tracker.visible).toBe(false);
    window.visible = true;
    bridge.fire('window://focus');
    await vi.advanceTimersByTimeAsync(0);
    expect(tracker.visible).toBe(true);
    expect(bridge.count('plugin:window|is_visible')).toBe(4);
    expect(bridge.count('plugin:window|is_focused')).toBe(1);
  });
});

describe('UpdateDialog', () => {
  const update = (version: string, rid = 7) => ({ rid, version, currentVersion: '0.1.4', date: '2026-12-01', body: `notes ${version}` });

  function dialog(found: () => unknown) {
    const bridge = new Bridge();
    bridge.answers.set('plugin:updater|check', found);
    const views: UpdateView[] = [];
    let trigger: () => void = () => undefined;
    const d = new UpdateDialog(bridge, (v) => views.push(v), (check) => {
      trigger = check;
      return () => undefined;
    });
    return { bridge, d, views, trigger: () => trigger() };
  }

  test('checks 3,500 ms after mounting, every 15 minutes, on focus and on the other triggers', async () => {
    const { bridge, d, trigger } = dialog(() => null);
    d.mount();
    await vi.advanceTimersByTimeAsync(FIRST_CHECK_MS - 1);
    expect(bridge.count('plugin:updater|check')).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(bridge.count('plugin:updater|check')).toBe(1);
    await vi.advanceTimersByTimeAsync(CHECK_INTERVAL_MS - FIRST_CHECK_MS);
    expect(bridge.count('plugin:updater|check')).toBe(2);
    bridge.fire('window://focus');
    await vi.advanceTimersByTimeAsync(0);
    trigger();
    await vi.advanceTimersByTimeAsync(0);
    expect(bridge.count('plugin:updater|check')).toBe(4);
    d.unmount();
    await vi.advanceTimersByTimeAsync(CHECK_INTERVAL_MS);
    bridge.fire('window://focus');
    expect(bridge.count('plugin:updater|check')).toBe(4);
  });

  test('no check starts while one runs or while an update is shown; a failed check is ignored', async () => {
    let answer: (v: unknown) => void = () => undefined;
    const { bridge, d, views } = dialog(() => new Promise((r) => (answer = r)));
    void d.check();
    void d.check();
    expect(bridge.count('plugin:updater|check')).toBe(1);
    answer(update('0.2.0'));
    await vi.advanceTimersByTimeAsync(0);
    expect(views.at(-1)).toMatchObject({ phase: 'available', version: '0.2.0', notes: 'notes 0.2.0', date: '2026-12-01' });
    await d.check();
    expect(bridge.count('plugin:updater|check')).toBe(1);
    bridge.answers.set('plugin:updater|check', refuse('network down'));
    d.dismiss();
    await d.check();
    expect(views.at(-1)?.phase).toBe('hidden');
  });

  test('a version put off is released and not offered again in this page life; a newer one is', async () => {
    let offered = update('0.2.0', 1);
    const { bridge, d, views } = dialog(() => offered);
    await d.check();
    d.dismiss();
    expect(bridge.calls.at(-1)).toEqual({ command: 'plugin:resources|close', args: { rid: 1 } });
    expect(views.at(-1)?.phase).toBe('hidden');
    offered = update('0.2.0', 2);
    await d.check();
    expect(bridge.calls.at(-1)).toEqual({ command: 'plugin:resources|close', args: { rid: 2 } });
    expect(views.at(-1)?.phase).toBe('hidden');
    offered = update('0.3.0', 3);
    await d.check();
    expect(views.at(-1)).toMatchObject({ phase: 'available', version: '0.3.0' });
  });

  test('an update found after the dialog went away is released', async () => {
    let answer: (v: unknown) => void = () => undefined;
    const { bridge, d, views } = dialog(() => new Promise((r) => (answer = r)));
    const checking = d.check();
    d.unmount();
    answer(update('0.2.0', 9));
    await checking;
    expect(bridge.calls.at(-1)).toEqual({ command: 'plugin:resources|close', args: { rid: 9 } });
    expect(views).toEqual([]);
  });

  // The native side's download: the events it sends through the call's channel, then its outcome.
  function downloading(bridge: Bridge, events: unknown[], outcome: () => unknown = () => null) {
    bridge.answers.set('plugin:updater|download_and_install', (args) => {
      const { onEvent, rid } = args as { onEvent: string; rid: number };
      expect(rid).toBe(7);
      for (const e of events) bridge.fire(onEvent, e);
      return outcome();
    });
  }

  test('download progress in per cent and MB, then installing, then the relaunch', async () => {
    const { bridge, d, views } = dialog(() => update('0.2.0'));
    await d.check();
    downloading(bridge, [
      { event: 'Started', data: { contentLength: 10 * 1048576 } },
      { event: 'Progress', data: { chunkLength: 1048576 } },
      { event: 'Progress', data: { chunkLength: 2411725 } },
      { event: 'Progress', data: { chunkLength: 20 * 1048576 } },
      { event: 'Finished' },
    ]);
    await d.install();
    expect(views.slice(1).map((v) => [v.phase, v.percent, v.megabytes])).toEqual([
      ['downloading', 0, null],
      ['downloading', 0, '0.0 MB of 10.0 MB'],
      ['downloading', 10, '1.0 MB of 10.0 MB'],
      ['downloading', 33, '3.3 MB of 10.0 MB'],
      ['downloading', 100, '23.3 MB of 10.0 MB'],
      ['installing', 100, null],
    ]);
    expect(bridge.commands().slice(-2)).toEqual(['plugin:updater|download_and_install', 'plugin:process|restart']);
  });

  test('a download without a content length shows 0 % and no MB line until "Finished"', async () => {
    const { bridge, d, views } = dialog(() => update('0.2.0'));
    await d.check();
    downloading(bridge, [{ event: 'Started', data: {} }, { event: 'Progress', data: { chunkLength: 5000 } }, { event: 'Finished' }]);
    await d.install();
    expect(views.slice(1).map((v) => [v.phase, v.percent, v.megabytes])).toEqual([
      ['downloading', 0, null],
      ['downloading', 0, null],
      ['downloading', 0, null],
      ['installing', 100, null],
    ]);
  });

  test('a failure shows its message, or the fixed text; retry downloads again; close puts the version off', async () => {
    const { bridge, d, views } = dialog(() => update('0.2.0'));
    await d.check();
    downloading(bridge, [{ event: 'Started', data: { contentLength: 100 } }], refuse('signature verification failed'));
    await d.install();
    expect(views.at(-1)).toMatchObject({ phase: 'error', error: 'signature verification failed' });
    expect(bridge.count('plugin:process|restart')).toBe(0);
    downloading(bridge, [], () => null);
    bridge.answers.set('plugin:process|restart', refuse(''));
    await d.install();
    expect(views.at(-1)).toMatchObject({ phase: 'error', error: INSTALL_FAILED_TEXT });
    expect(bridge.count('plugin:updater|download_and_install')).toBe(2);
    d.dismiss();
    expect(views.at(-1)?.phase).toBe('hidden');
    await d.check();
    expect(views.at(-1)?.phase).toBe('hidden');
  });
});

describe('notifyDesktop', () => {
  beforeEach(() => forgetActionListener());

  function env(focused = false) {
    const bridge = new Bridge();
    bridge.answers.set('plugin:notification|is_permission_granted', () => true);
    const seen = { inApp: [] as DesktopNotification[], routes: [] as string[], pageFocus: 0 };
    const e: NotifyEnvironment = {
      bridge,
      focused: () => focused,
      inApp: (n) => seen.inApp.push(n),
      route: (p) => seen.routes.push(p),
      focusPage: () => (seen.pageFocus += 1),
    };
    return { bridge, e, seen };
  }
  const message: DesktopNotification = { title: 'Ada', body: 'hello', url: '/channels/1/2', tag: 'c2', kind: 'message', data: { m: 3 } };

  test('while the window has the focus only the in-app notice is raised', async () => {
    const { bridge, e, seen } = env(true);
    await notifyDesktop(message, e);
    expect(seen.inApp).toEqual([message]);
    expect(bridge.calls).toEqual([]);
  });

  test('the notification carries title, body, group and the extra data; calls require interaction', async () => {
    const { bridge, e } = env();
    await notifyDesktop(message, e);
    await notifyDesktop({ title: 'Call', body: 'ringing', kind: 'call' }, e);
    const sent = bridge.calls.filter((c) => c.command === 'plugin:notification|notify').map((c) => c.args);
    expect(sent).toEqual([
      {
        title: 'Ada',
        body: 'hello',
        group: 'c2',
        autoCancel: true,
        requireInteraction: false,
        renotify: false,
        extra: { url: '/channels/1/2', type: 'message', tag: 'c2', data: { m: 3 } },
      },
      {
        title: 'Call',
        body: 'ringing',
        group: null,
        autoCancel: true,
        requireInteraction: true,
        renotify: true,
        extra: { url: '/', type: 'call', tag: null, data: null },
      },
    ]);
    expect(bridge.count('plugin:notification|register_listener')).toBe(1);
  });

  test('permission is requested when not granted; still refused, nothing is sent', async () => {
    const { bridge, e } = env();
    bridge.answers.set('plugin:notification|is_permission_granted', () => false);
    bridge.answers.set('plugin:notification|request_permission', () => 'denied');
    await notifyDesktop(message, e);
    expect(bridge.commands()).toEqual(['plugin:notification|is_permission_granted', 'plugin:notification|request_permission']);
    bridge.answers.set('plugin:notification|request_permission', () => 'granted');
    await notifyDesktop(message, e);
    expect(bridge.count('plugin:notification|notify')).toBe(1);
  });

  test('a failed listener registration is tried again at the next notification', async () => {
    const { bridge, e } = env();
    bridge.answers.set('plugin:notification|register_listener', refuse('not allowed'));
    await notifyDesktop(message, e);
    expect(bridge.count('plugin:notification|notify')).toBe(1);
    expect(bridge.listening(NOTIFICATION_ACTION_EVENT)).toBe(0);
    bridge.answers.delete('plugin:notification|register_listener');
    await notifyDesktop(message, e);
    await notifyDesktop(message, e);
    expect(bridge.count('plugin:notification|register_listener')).toBe(2);
    expect(bridge.listening(NOTIFICATION_ACTION_EVENT)).toBe(1);
  });

  test('acting on a notification routes to its in-app path, focuses the page and brings the window forward', async () => {
    const { bridge, e, seen } = env();
    await notifyDesktop(message, e);
    bridge.answers.set('plugin:window|unminimize', refuse('window|unminimize not allowed on window main'));
    bridge.calls = [];
    bridge.fire(NOTIFICATION_ACTION_EVENT, { url: '/channels/1/2', type: 'message', tag: 'c2', data: null });
    await vi.advanceTimersByTimeAsync(0);
    expect(bridge.commands()).toEqual(['plugin:window|unminimize', 'plugin:window|show', 'plugin:window|set_focus']);
    bridge.fire(NOTIFICATION_ACTION_EVENT, { url: '//evil.example/phish' });
    bridge.fire(NOTIFICATION_ACTION_EVENT, null);
    await vi.advanceTimersByTimeAsync(0);
    expect(seen.routes).toEqual(['/channels/1/2', '/', '/']);
    expect(seen.pageFocus).toBe(3);
  });

  test.each([
    ['/channels/1/2?x=1#m', '/channels/1/2?x=1#m'],
    ['/', '/'],
    ['//evil.example', '/'],
    ['/\\evil.example', '/'],
    ['/\t/evil.example', '/'],
    ['/a\nb', '/'],
    ['https://evil.example/', '/'],
    ['javascript:alert(1)', '/'],
    ['channels/1', '/'],
    ['', '/'],
    [42, '/'],
    [undefined, '/'],
  ])('in-app path of %j', (url, expected) => {
    expect(inAppPath(url)).toBe(expected);
  });
});

test.each([
  [true, null, ['plugin:process|restart'], 0],
  [true, 'restart refused', ['plugin:process|restart'], 1],
  [false, null, [], 1],
])('reload in the desktop shell %s with restart failing %j', async (shell, failure, commands, reloads) => {
  const bridge = new Bridge();
  if (failure) bridge.answers.set('plugin:process|restart', refuse(failure));
  let reloaded = 0;
  await reloadClient(bridge, shell, () => (reloaded += 1));
  expect(bridge.commands()).toEqual(commands);
  expect(reloaded).toBe(reloads);
});

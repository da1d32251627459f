import type { NativeEvent } from '../platform';
import { windowOps, type EventBridge } from './framework';

// The in-page event for the client's own notice while the window has the focus.
export const IN_APP_NOTIFICATION_EVENT = 'orbelune:in-app-notification';
// What the native side emits to the main page when the user acts on a notification; its payload
// carries the notification's extra data.
export const NOTIFICATION_ACTION_EVENT = 'notification://action';

export interface DesktopNotification {
  title: string;
  body: string;
  // An address inside the client.
  url?: string;
  tag?: string;
  // message, mention, call, channel and the like.
  kind?: string;
  data?: unknown;
}

export interface NotificationExtra {
  url: string;
  type: string;
  tag: string | null;
  data: unknown;
}

export interface NotifyEnvironment {
  bridge: EventBridge;
  focused(): boolean;
  // Raises the in-page event for the in-app notice.
  inApp(notification: DesktopNotification): void;
  // Routes the client to an in-app path.
  route(path: string): void;
  focusPage(): void;
}

// A notification's address routes the client, and notifications come from what other people
// send: only a path of this client is taken ("/..." but not "//...", which leaves the origin), and
// anything else routes to "/". Control characters go too, as the address parser drops tabs and
// line breaks and "/\t/host" would become "//host".
export function inAppPath(url: unknown): string {
  if (typeof url !== 'string' || !url.startsWith('/')) return '/';
  if (url[1] === '/' || url[1] === '\\') return '/';
  // eslint-disable-next-line no-control-regex
  if (/[\u0000-\u001f\u007f]/.test(url)) return '/';
  return url;
}

export function notificationExtra(n: DesktopNotification): NotificationExtra {
  return { url: inAppPath(n.url ?? '/'), type: n.kind ?? 'notification', tag: n.tag ?? null, data: n.data ?? null };
}

let listening: Promise<boolean> | null = null;

// For the tests: a new page life.
export function forgetActionListener(): void {
  listening = null;
}

async function registerActionListener(env: NotifyEnvironment): Promise<boolean> {
  let unlisten: (() => void) | null = null;
  try {
    unlisten = env.bridge.event.listen(NOTIFICATION_ACTION_EVENT, (e: NativeEvent) => void onAction(env, e.payload));
    await env.bridge.invoke('plugin:notification|register_listener', { event: 'actionPerformed' });
    return true;
  } catch {
    unlisten?.();
    return false;
  }
}

async function onAction(env: NotifyEnvironment, payload: unknown): Promise<void> {
  const extra = (payload ?? {}) as Partial<NotificationExtra>;
  env.route(inAppPath(extra.url ?? '/'));
  env.focusPage();
  for (const step of [windowOps.unminimize, windowOps.show, windowOps.setFocus]) {
    try {
      await step(env.bridge);
    } catch {
      // Each step on its own: a refused one leaves the others to try.
    }
  }
}

// The desktop path of the client's notifier.
export async function notifyDesktop(n: DesktopNotification, env: NotifyEnvironment): Promise<void> {
  try {
    if (env.focused()) {
      env.inApp(n);
      return;
    }
    const { bridge } = env;
    let granted = (await bridge.invoke('plugin:notification|is_permission_granted')) === true;
    if (!granted) granted = (await bridge.invoke('plugin:notification|request_permission')) === 'granted';
    if (!granted) return;
    if (!listening) {
      listening = registerActionListener(env);
      if (!(await listening)) listening = null;
    }
    const call = n.kind === 'call';
    await bridge.invoke('plugin:notification|notify', {
      title: n.title,
      body: n.body,
      group: n.tag ?? null,
      autoCancel: true,
      requireInteraction: call,
      renotify: call,
      extra: notificationExtra(n),
    });
  } catch {
    // A notification that cannot be shown is not the user's concern.
  }
}

// The page's own routing: an in-app path becomes the page's address without a reload.
export function browserNotifyEnvironment(bridge: EventBridge, focused: () => boolean): NotifyEnvironment {
  return {
    bridge,
    focused,
    inApp: (n) => window.dispatchEvent(new CustomEvent(IN_APP_NOTIFICATION_EVENT, { detail: n })),
    route: (path) => {
      const target = new URL(path, location.href);
      if (target.origin !== location.origin) return;
      history.pushState(null, '', target.pathname + target.search + target.hash);
      window.dispatchEvent(new PopStateEvent('popstate'));
    },
    focusPage: () => window.focus(),
  };
}

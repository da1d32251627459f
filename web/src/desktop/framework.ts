// The framework operations the client calls, each under the name the capability table grants.
// Window operations act on the calling window: the native side never takes a label from a page.
import type { NativeBridge } from '../platform';

export type Invoker = Pick<NativeBridge, 'invoke'>;
export type EventBridge = Pick<NativeBridge, 'invoke' | 'event'>;

// The window's own events, as the native side emits them to its page.
export const WINDOW_RESIZE_EVENT = 'window://resize';
export const WINDOW_FOCUS_EVENT = 'window://focus';
export const WINDOW_BLUR_EVENT = 'window://blur';

export type ResizeDirection = 'North' | 'South' | 'East' | 'West' | 'NorthWest' | 'NorthEast' | 'SouthWest' | 'SouthEast';

const op = (bridge: Invoker, name: string, args?: unknown) => bridge.invoke(`plugin:${name}`, args);

export const windowOps = {
  isMaximized: (b: Invoker) => op(b, 'window|is_maximized').then((v) => v === true),
  isMinimized: (b: Invoker) => op(b, 'window|is_minimized').then((v) => v === true),
  isVisible: (b: Invoker) => op(b, 'window|is_visible').then((v) => v === true),
  isFocused: (b: Invoker) => op(b, 'window|is_focused').then((v) => v === true),
  minimize: (b: Invoker) => op(b, 'window|minimize'),
  toggleMaximize: (b: Invoker) => op(b, 'window|toggle_maximize'),
  close: (b: Invoker) => op(b, 'window|close'),
  startResizeDragging: (b: Invoker, value: ResizeDirection) => op(b, 'window|start_resize_dragging', { value }),
  unminimize: (b: Invoker) => op(b, 'window|unminimize'),
  show: (b: Invoker) => op(b, 'window|show'),
  setFocus: (b: Invoker) => op(b, 'window|set_focus'),
};

export const processOps = {
  restart: (b: Invoker) => op(b, 'process|restart'),
};

// An update the updater found: its handle stays with the native side until it is released.
export interface UpdateHandle {
  rid: number;
  version: string;
  date: string | null;
  body: string | null;
}

export type DownloadEvent =
  | { event: 'Started'; data?: { contentLength?: number | null } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished' };

function updateHandle(answer: unknown): UpdateHandle | null {
  if (answer === null || answer === undefined) return null;
  const a = answer as Record<string, unknown>;
  if (!Number.isInteger(a.rid) || typeof a.version !== 'string') throw new Error('unreadable update');
  return {
    rid: a.rid as number,
    version: a.version,
    date: typeof a.date === 'string' ? a.date : null,
    body: typeof a.body === 'string' ? a.body : null,
  };
}

let nextChannel = 1;

export const updaterOps = {
  check: (b: Invoker) => op(b, 'updater|check', {}).then(updateHandle),
  // The progress channel is a web event of the calling window, named in the call; each of its
  // payloads is one download event. It is listened to before the call and dropped after it.
  downloadAndInstall: async (b: EventBridge, rid: number, onEvent: (e: DownloadEvent) => void) => {
    const channel = `updater://download/${nextChannel++}`;
    const unlisten = b.event.listen<DownloadEvent>(channel, (e) => onEvent(e.payload));
    try {
      await op(b, 'updater|download_and_install', { rid, onEvent: channel });
    } finally {
      unlisten();
    }
  },
  close: (b: Invoker, rid: number) => op(b, 'resources|close', { rid }),
};

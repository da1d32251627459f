import { WINDOW_BLUR_EVENT, WINDOW_FOCUS_EVENT, WINDOW_RESIZE_EVENT, windowOps, type EventBridge } from './framework';

// What the tracker reads of the page itself.
export interface PageSignals {
  visible(): boolean;
  hasFocus(): boolean;
  // Calls back on visibility changes and the page's focus, blur, show and hide; returns the remover.
  onChange(callback: () => void): () => void;
}

export function browserPageSignals(): PageSignals {
  return {
    visible: () => document.visibilityState === 'visible',
    hasFocus: () => document.hasFocus(),
    onChange: (callback) => {
      document.addEventListener('visibilitychange', callback);
      const events = ['focus', 'blur', 'pageshow', 'pagehide'] as const;
      for (const name of events) window.addEventListener(name, callback);
      return () => {
        document.removeEventListener('visibilitychange', callback);
        for (const name of events) window.removeEventListener(name, callback);
      };
    },
  };
}

// Whether the main window is focused and visible, by the window's own answers where it has given
// them and by the page's signals before that.
export class VisibilityTracker {
  private windowFocused: boolean | null = null;
  private windowVisible: boolean | null = null;
  private windowMinimized: boolean | null = null;
  private readonly removers: (() => void)[] = [];
  private readonly listeners = new Set<() => void>();

  constructor(
    private readonly bridge: EventBridge,
    private readonly page: PageSignals,
  ) {}

  start(): void {
    this.removers.push(this.page.onChange(() => this.changed()));
    windowOps.isFocused(this.bridge).then(
      (focused) => {
        this.windowFocused ??= focused;
        this.changed();
      },
      () => undefined,
    );
    this.askVisible();
    const listen = (event: string, callback: () => void) => {
      try {
        this.removers.push(this.bridge.event.listen(event, callback));
      } catch {
        // The page's own signals stand in.
      }
    };
    listen(WINDOW_FOCUS_EVENT, () => this.focusChanged(true));
    listen(WINDOW_BLUR_EVENT, () => this.focusChanged(false));
    listen(WINDOW_RESIZE_EVENT, () => this.askVisible());
  }

  stop(): void {
    for (const remove of this.removers.splice(0)) remove();
  }

  get focused(): boolean {
    return this.windowFocused ?? (this.page.visible() && this.page.hasFocus());
  }

  get visible(): boolean {
    return this.windowVisible !== false && this.windowMinimized !== true;
  }

  subscribe(callback: () => void): () => void {
    this.listeners.add(callback);
    return () => this.listeners.delete(callback);
  }

  private focusChanged(focused: boolean): void {
    this.windowFocused = focused;
    this.changed();
    this.askVisible();
  }

  private askVisible(): void {
    windowOps.isVisible(this.bridge).then(
      (visible) => {
        this.windowVisible = visible;
        this.changed();
      },
      () => undefined,
    );
    windowOps.isMinimized(this.bridge).then(
      (minimized) => {
        this.windowMinimized = minimized;
        this.changed();
      },
      () => undefined,
    );
  }

  private changed(): void {
    for (const listener of this.listeners) listener();
  }
}

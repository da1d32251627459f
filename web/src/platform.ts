// The desktop program injects `window.__ORBELUNE__` into its pages; `invoke` sends a native
// command and settles with its answer or its error text.

export interface NativeBridge {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
}

declare global {
  interface Window {
    __ORBELUNE__?: NativeBridge;
  }
}

const APP_PROTOCOL = 'orbelune:';

export function nativeBridge(): NativeBridge | undefined {
  return window.__ORBELUNE__;
}

export function isDesktopShell(): boolean {
  return nativeBridge() !== undefined || window.location.protocol === APP_PROTOCOL;
}

export async function invoke(command: string, args?: Record<string, unknown>): Promise<unknown> {
  const bridge = nativeBridge();
  if (!bridge) throw new Error('native bridge unavailable');
  return bridge.invoke(command, args);
}

// The desktop program injects `window.__ORBELUNE__` into its own pages. `invoke` sends a
// native command and settles with its answer (JSON, or an ArrayBuffer for binary answers) or
// rejects with the command's error text; `event` carries web events between the windows.

export interface NativeEvent<T = unknown> {
  event: string;
  payload: T;
  windowLabel: string;
}

export interface NativeCommands {
  start_native_airplay: { args: { sessionId: string }; answer: { name: string } };
  read_native_airplay: { args: { sessionId: string }; answer: ArrayBuffer };
  stop_native_airplay: { args: { sessionId: string }; answer: null };
  desktop_platform: { args: undefined; answer: string };
  close_splashscreen: { args: undefined; answer: null };
  annotation_monitors: { args: undefined; answer: unknown };
  open_annotation: { args: { monitorIndex: number; owner: string }; answer: null };
  show_annotation: { args: undefined; answer: null };
  close_annotation: { args: { owner: string }; answer: null };
}

export interface NativeBridge {
  invoke(command: string, args?: unknown): Promise<unknown>;
  event: {
    emit(event: string, payload?: unknown, target?: string): Promise<unknown>;
    listen<T = unknown>(event: string, callback: (event: NativeEvent<T>) => void): () => void;
  };
}

declare global {
  interface Window {
    __ORBELUNE__?: NativeBridge;
  }
}

export function nativeBridge(): NativeBridge | undefined {
  return typeof window === 'undefined' ? undefined : window.__ORBELUNE__;
}

// A typed command call; the answer's shape is the native side's promise, not checked here.
export function call<C extends keyof NativeCommands>(
  bridge: Pick<NativeBridge, 'invoke'>,
  command: C,
  ...args: NativeCommands[C]['args'] extends undefined ? [] : [NativeCommands[C]['args']]
): Promise<NativeCommands[C]['answer']> {
  return bridge.invoke(command, args[0]) as Promise<NativeCommands[C]['answer']>;
}

// The failure of a command call as text: the bridge rejects with the command's error text.
export function failureText(failure: unknown): string {
  if (typeof failure === 'string') return failure;
  if (failure instanceof Error) return failure.message;
  if (failure && typeof (failure as { message?: unknown }).message === 'string')
    return (failure as { message: string }).message;
  return String(failure);
}

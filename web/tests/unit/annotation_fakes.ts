// The page bridge of two windows joined by one event bus, as the native side joins them: an emit
// to a target reaches the listeners of that window only, with the emitter's label.
import type { NativeBridge, NativeEvent } from '../../src/platform';

type Listener = (event: NativeEvent) => void;

export class FakeBus {
  private listeners = new Map<string, Map<string, Set<Listener>>>();
  emits: { from: string; event: string; payload: unknown; target?: string }[] = [];

  deliver(from: string, event: string, payload: unknown, target?: string): void {
    this.emits.push({ from, event, payload, target });
    for (const [label, byEvent] of this.listeners) {
      if (target !== undefined && target !== label) continue;
      // Through JSON, as the native side carries every payload.
      const copy = JSON.parse(JSON.stringify(payload ?? null));
      for (const listener of byEvent.get(event) ?? []) listener({ event, payload: copy, windowLabel: from });
    }
  }

  listen(label: string, event: string, listener: Listener): () => void {
    const byEvent = this.listeners.get(label) ?? new Map<string, Set<Listener>>();
    this.listeners.set(label, byEvent);
    const set = byEvent.get(event) ?? new Set<Listener>();
    byEvent.set(event, set);
    set.add(listener);
    return () => set.delete(listener);
  }

  listenerCount(label: string, event: string): number {
    return this.listeners.get(label)?.get(event)?.size ?? 0;
  }
}

export class WindowBridge implements Pick<NativeBridge, 'invoke' | 'event'> {
  calls: { command: string; args: unknown }[] = [];
  answers = new Map<string, () => Promise<unknown>>();
  failEmit = false;

  constructor(
    readonly label: string,
    readonly bus: FakeBus,
  ) {}

  count(command: string): number {
    return this.calls.filter((c) => c.command === command).length;
  }

  invoke = (command: string, args?: unknown): Promise<unknown> => {
    this.calls.push({ command, args });
    const answer = this.answers.get(command);
    return answer ? answer() : Promise.resolve(null);
  };

  event = {
    emit: (event: string, payload?: unknown, target?: string): Promise<unknown> => {
      if (this.failEmit) return Promise.reject('emit failed');
      this.bus.deliver(this.label, event, payload, target);
      return Promise.resolve(null);
    },
    listen: <T = unknown>(event: string, callback: (event: NativeEvent<T>) => void): (() => void) =>
      this.bus.listen(this.label, event, callback as Listener),
  };
}

export function counter(prefix: string): () => string {
  let n = 0;
  return () => `${prefix}-${++n}`;
}

export function recordingConsole() {
  const warnings: string[] = [];
  return { warnings, warn: (...args: unknown[]) => void warnings.push(args.map(String).join(' ')) };
}

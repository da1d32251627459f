import { call, failureText, type NativeBridge, type NativeEvent } from '../platform';
import { OverlayActionApplier } from './applier';
import {
  ACTION_EVENT,
  OVERLAY_WINDOW,
  STATE_EVENT,
  parseAction,
  payloadOwner,
  type AnnotationMonitor,
  type AnnotationState,
  type Stroke,
} from './protocol';
import type { Whiteboard } from './whiteboard';

export const HOST_TICK_MS = 40;
// Without a change the state still goes out on this tick, so at least once a second.
export const UNCHANGED_SEND_TICKS = 25;

export interface HostEnvironment {
  bridge: Pick<NativeBridge, 'invoke' | 'event'>;
  whiteboard: Whiteboard;
  randomUUID(): string;
  console: Pick<Console, 'warn'>;
  // Told whenever what the host view shows changes.
  onChange?(): void;
}

export interface HostView {
  owner: string;
  overlayOpen: boolean;
  // The offered monitor choice, or null while none is open.
  monitors: readonly AnnotationMonitor[] | null;
  busy: boolean;
  // The error mark, with the failure's text for the notice.
  error: string | null;
}

function monitorList(answer: unknown): AnnotationMonitor[] | null {
  if (!Array.isArray(answer)) return null;
  const list: AnnotationMonitor[] = [];
  for (const entry of answer) {
    const { index, width, height } = (entry ?? {}) as Record<string, unknown>;
    if (![index, width, height].every((n) => Number.isInteger(n) && (n as number) >= 0)) return null;
    list.push({ index: index as number, width: width as number, height: height as number });
  }
  return list;
}

// The main window's side of one annotation session: it opens and closes the overlay, applies the
// overlay's actions to the whiteboard and keeps the overlay supplied with the whiteboard's state.
export class DesktopAnnotationHost {
  readonly owner: string;
  private readonly applier: OverlayActionApplier;
  private overlayOpen = false;
  private monitors: readonly AnnotationMonitor[] | null = null;
  private busy = false;
  private error: string | null = null;
  private lastSent: readonly Stroke[] | null = null;
  private ticks = 0;
  private unlisten: (() => void) | null = null;
  private timer: ReturnType<typeof setInterval> | null = null;
  private gone = false;

  constructor(
    private readonly env: HostEnvironment,
    owner?: string,
  ) {
    this.owner = owner ?? env.randomUUID();
    this.applier = new OverlayActionApplier(env.whiteboard);
    this.listen();
  }

  view(): HostView {
    return { owner: this.owner, overlayOpen: this.overlayOpen, monitors: this.monitors, busy: this.busy, error: this.error };
  }

  // The annotation button: offers one choice per monitor.
  async offerMonitors(): Promise<void> {
    if (this.gone) return;
    this.error = null;
    this.changed();
    try {
      const answer = await call(this.env.bridge, 'annotation_monitors');
      if (this.gone) return;
      const list = monitorList(answer);
      if (!list) throw new Error(`unreadable monitor list ${JSON.stringify(answer)}`);
      this.monitors = list;
    } catch (failure) {
      if (this.gone) return;
      this.fail('annotation_monitors', failure);
    }
    this.changed();
  }

  // The choice's way out.
  dismissMonitors(): void {
    this.monitors = null;
    this.changed();
  }

  async chooseMonitor(monitorIndex: number): Promise<void> {
    if (this.gone || this.busy) return;
    this.busy = true;
    this.overlayOpen = true;
    this.changed();
    try {
      await call(this.env.bridge, 'open_annotation', { monitorIndex, owner: this.owner });
      if (!this.gone) {
        this.monitors = null;
        this.error = null;
      }
    } catch (failure) {
      if (!this.gone) {
        this.overlayOpen = false;
        this.fail('open_annotation', failure);
      }
    } finally {
      this.busy = false;
    }
    // An overlay opened for a host view that went away meanwhile would hear from nobody.
    if (this.gone) {
      this.closeOverlay();
      return;
    }
    this.changed();
  }

  // The share's stream was replaced: the overlay must be opened again, for the same owner.
  replaceStream(): void {
    if (this.gone) return;
    this.stop();
    this.listen();
    this.changed();
  }

  // The share ended or its host view goes away.
  dispose(): void {
    if (this.gone) return;
    this.stop();
    this.gone = true;
    this.monitors = null;
    this.changed();
  }

  private stop(): void {
    this.overlayOpen = false;
    this.applier.apply({ owner: this.owner, type: 'close' });
    this.closeOverlay();
    this.unlisten?.();
    this.unlisten = null;
    if (this.timer !== null) clearInterval(this.timer);
    this.timer = null;
  }

  private listen(): void {
    try {
      this.unlisten = this.env.bridge.event.listen(ACTION_EVENT, (event: NativeEvent) => this.onAction(event.payload));
    } catch (failure) {
      this.fail('listen', failure);
      return;
    }
    this.lastSent = null;
    this.ticks = 0;
    this.timer = setInterval(() => this.tick(), HOST_TICK_MS);
  }

  private onAction(payload: unknown): void {
    if (payloadOwner(payload) !== this.owner) return;
    const parsed = parseAction(payload);
    if ('refused' in parsed) {
      this.env.console.warn(`[annotation] overlay action refused: ${parsed.refused}`);
      return;
    }
    this.applier.apply(parsed.ok);
    if (parsed.ok.type === 'close') {
      this.overlayOpen = false;
      this.changed();
    }
    this.sendState();
  }

  private tick(): void {
    this.ticks += 1;
    if (this.env.whiteboard.strokes === this.lastSent && this.ticks < UNCHANGED_SEND_TICKS) return;
    this.ticks = 0;
    this.sendState();
  }

  private sendState(): void {
    if (!this.overlayOpen) return;
    const board = this.env.whiteboard;
    const state: AnnotationState = { owner: this.owner, strokes: board.strokes, status: board.status };
    this.lastSent = state.strokes;
    try {
      this.env.bridge.event.emit(STATE_EVENT, state, OVERLAY_WINDOW).catch(() => undefined);
    } catch {
      // An emit that cannot start is as good as a failed one: the next tick sends again.
    }
  }

  private closeOverlay(): void {
    call(this.env.bridge, 'close_annotation', { owner: this.owner }).catch(() => undefined);
  }

  private fail(operation: string, failure: unknown): void {
    this.error = failureText(failure);
    this.env.console.warn(`[annotation] ${operation} failed: ${this.error}`);
  }

  private changed(): void {
    this.env.onChange?.();
  }
}

// The native refusal when no compositor runs: a transparent overlay would be drawn opaque.
export const NO_COMPOSITING_REFUSAL = 'The annotation overlay needs a compositing desktop';

// The notice under the annotation buttons for a failure's text, in the page's words.
export function annotationErrorNotice(error: string): string {
  if (error.includes(NO_COMPOSITING_REFUSAL))
    return 'Drawing over a monitor needs a compositing desktop: start a compositing window manager or compositor, such as xcompmgr, and try again.';
  return `The drawing overlay is not available (${error}).`;
}

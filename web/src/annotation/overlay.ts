import { call, type NativeBridge, type NativeEvent } from '../platform';
import { DEFAULT_COLOUR, DEFAULT_SIZE, movedEnough, normalisedPoint, strokeLook, type Point, type Tool } from './drawing';
import {
  ACTION_EVENT,
  MAIN_WINDOW,
  STATE_EVENT,
  parseState,
  payloadOwner,
  type AnnotationState,
  type OverlayAction,
} from './protocol';

export const SILENCE_CHECK_MS = 1000;
// Without state from the main window for longer than this the overlay closes itself.
export const SILENCE_CLOSE_MS = 5000;

type Action = OverlayAction extends infer A ? (A extends OverlayAction ? Omit<A, 'owner'> : never) : never;

export interface OverlayEnvironment {
  bridge: Pick<NativeBridge, 'invoke' | 'event'>;
  now(): number;
  randomUUID(): string;
  console: Pick<Console, 'warn'>;
  // A new state to draw.
  onState?(state: AnnotationState): void;
  // The toolbar's choices or the drawing's availability changed.
  onChange?(): void;
}

// A pointer event as the overlay reads it: the offset in the drawing area and the area's size,
// in the page's pixels.
export interface PointerInput {
  offsetX: number;
  offsetY: number;
  width: number;
  height: number;
  // The pressed button (0 primary) of a mouse; pens and touches count as primary.
  button: number;
  mouse: boolean;
}

// The overlay page: it turns the user's pointer input into drawing actions for the main window
// and shows only what the main window sends back, so every stroke takes the round trip through
// the host's whiteboard before it appears.
export class NativeAnnotationOverlay {
  private shown: AnnotationState;
  private lastState: number;
  private colour = DEFAULT_COLOUR;
  private size = DEFAULT_SIZE;
  private chosenTool: Tool = 'pen';
  private emitter: ((action: Action) => Promise<void>) | null = null;
  private drawing: { id: string; last: Point } | null = null;
  private erasing: { last: Point } | null = null;
  private unlisten: (() => void) | null = null;
  private timer: ReturnType<typeof setInterval> | null = null;

  constructor(
    private readonly env: OverlayEnvironment,
    readonly owner: string,
  ) {
    this.shown = { owner, strokes: [], status: 'connecting' };
    this.lastState = env.now();
  }

  get state(): AnnotationState {
    return this.shown;
  }

  get tool(): Tool {
    return this.chosenTool;
  }

  get choice(): { colour: string; size: number; tool: Tool } {
    return { colour: this.colour, size: this.size, tool: this.chosenTool };
  }

  get enabled(): boolean {
    return this.emitter !== null;
  }

  start(): void {
    const { bridge } = this.env;
    try {
      this.unlisten = bridge.event.listen(STATE_EVENT, (event: NativeEvent) => this.onState(event.payload));
    } catch (failure) {
      this.env.console.warn(`[annotation] cannot listen to the main window: ${String(failure)}`);
      return;
    }
    this.emitter = async (action) => {
      try {
        await bridge.event.emit(ACTION_EVENT, { owner: this.owner, ...action }, MAIN_WINDOW);
      } catch {
        // The main window hears the next action, and the state shows what it has.
      }
    };
    void this.emitter({ type: 'ready' });
    call(bridge, 'show_annotation').catch(() => undefined);
    this.timer = setInterval(() => {
      if (this.env.now() - this.lastState > SILENCE_CLOSE_MS) this.closeWindow();
    }, SILENCE_CHECK_MS);
    this.env.onChange?.();
  }

  dispose(): void {
    this.unlisten?.();
    this.unlisten = null;
    if (this.timer !== null) clearInterval(this.timer);
    this.timer = null;
    this.emitter = null;
  }

  setTool(tool: Tool): void {
    this.chosenTool = tool;
    this.env.onChange?.();
  }

  setColour(colour: string): void {
    this.colour = colour;
    this.env.onChange?.();
  }

  setSize(size: number): void {
    this.size = size;
    this.env.onChange?.();
  }

  // Answers whether the press was taken (the caller then captures the pointer).
  press(input: PointerInput): boolean {
    if (!this.emitter || (input.mouse && input.button !== 0)) return false;
    const point = normalisedPoint(input.offsetX, input.offsetY, input.width, input.height);
    if (!point) return false;
    this.release();
    if (this.chosenTool === 'eraser') {
      this.erasing = { last: point };
      void this.emitter({ type: 'erase', x: point[0], y: point[1] });
      return true;
    }
    const id = this.env.randomUUID();
    this.drawing = { id, last: point };
    const look = strokeLook(this.chosenTool, this.colour, this.size);
    void this.emitter({ type: 'begin', id, color: look.color, size: look.size, x: point[0], y: point[1] });
    return true;
  }

  move(input: PointerInput): void {
    if (!this.emitter || (!this.drawing && !this.erasing)) return;
    const point = normalisedPoint(input.offsetX, input.offsetY, input.width, input.height);
    if (!point) return;
    if (this.drawing) {
      if (!movedEnough(this.drawing.last, point, input.width)) return;
      this.drawing.last = point;
      void this.emitter({ type: 'append', id: this.drawing.id, points: point });
    } else if (this.erasing) {
      if (!movedEnough(this.erasing.last, point, input.width)) return;
      this.erasing.last = point;
      void this.emitter({ type: 'erase', x: point[0], y: point[1] });
    }
  }

  // The pointer was released, cancelled or lost its capture.
  release(): void {
    this.erasing = null;
    if (!this.drawing) return;
    const { id } = this.drawing;
    this.drawing = null;
    void this.emitter?.({ type: 'end', id });
  }

  undo(): void {
    void this.emitter?.({ type: 'undo' });
  }

  clear(): void {
    void this.emitter?.({ type: 'clear' });
  }

  // Escape or the toolbar's exit: the main window hears "close" first, so it stops sending.
  async exit(): Promise<void> {
    this.release();
    await this.emitter?.({ type: 'close' });
    this.closeWindow();
  }

  private onState(payload: unknown): void {
    if (payloadOwner(payload) !== this.owner) return;
    const parsed = parseState(payload);
    if ('refused' in parsed) {
      this.env.console.warn(`[annotation] state refused: ${parsed.refused}`);
      return;
    }
    if (parsed.ok.dropped > 0) this.env.console.warn(`[annotation] ${parsed.ok.dropped} unreadable strokes left out`);
    const statusChanged = parsed.ok.state.status !== this.shown.status;
    this.shown = parsed.ok.state;
    this.lastState = this.env.now();
    this.env.onState?.(this.shown);
    if (statusChanged) this.env.onChange?.();
  }

  private closeWindow(): void {
    call(this.env.bridge, 'close_annotation', { owner: this.owner }).catch(() => undefined);
  }
}

// The records the main window and the overlay page exchange. Both pages are the program's own,
// but each reads the other's payloads as outside input: a payload of the wrong shape is refused
// with a console warning, never applied half-way.

export const ACTION_EVENT = 'screen-annotation-action';
export const STATE_EVENT = 'screen-annotation-state';
export const MAIN_WINDOW = 'main';
export const OVERLAY_WINDOW = 'annotation';

export type WhiteboardStatus = 'connecting' | 'connected' | 'reconnecting' | 'local';
const STATUSES: readonly WhiteboardStatus[] = ['connecting', 'connected', 'reconnecting', 'local'];

export interface Stroke {
  id: string;
  userId: string;
  // "#rrggbb", or for the marker a CSS rgba colour.
  color: string;
  // Thousandths of the drawing area's width.
  size: number;
  // x0, y0, x1, y1, ... normalised to 0..1 of the drawing area.
  points: number[];
}

export interface AnnotationState {
  owner: string;
  strokes: readonly Stroke[];
  status: WhiteboardStatus;
}

export type OverlayAction =
  | { owner: string; type: 'ready' }
  | { owner: string; type: 'begin'; id: string; color: string; size: number; x: number; y: number }
  | { owner: string; type: 'append'; id: string; points: [number, number] }
  | { owner: string; type: 'end'; id: string }
  | { owner: string; type: 'erase'; x: number; y: number }
  | { owner: string; type: 'undo' }
  | { owner: string; type: 'clear' }
  | { owner: string; type: 'close' };

export type OverlayActionType = OverlayAction['type'];

export interface AnnotationMonitor {
  index: number;
  width: number;
  height: number;
}

type Fields = Record<string, unknown>;

function isObject(value: unknown): value is Fields {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

const finite = (value: unknown): value is number => typeof value === 'number' && Number.isFinite(value);
const text = (value: unknown): value is string => typeof value === 'string';

// The payload's owner, or null when it has none: payloads of another owner are dropped without
// notice, so the owner is read before anything else.
export function payloadOwner(payload: unknown): string | null {
  return isObject(payload) && text(payload.owner) ? payload.owner : null;
}

export type Parsed<T> = { ok: T } | { refused: string };

// An action as the host applies it. Types the host does not know are kept as "ready" is: they
// change nothing, and the state is sent all the same.
export function parseAction(payload: unknown): Parsed<OverlayAction | { owner: string; type: string }> {
  if (!isObject(payload) || !text(payload.owner) || !text(payload.type)) return { refused: 'not an overlay action' };
  const { owner, type } = payload;
  switch (type) {
    case 'begin': {
      const { id, color, size, x, y } = payload;
      if (!text(id) || !text(color) || !finite(size) || size <= 0 || !finite(x) || !finite(y))
        return { refused: 'begin without id, colour, size or position' };
      return { ok: { owner, type, id, color, size, x, y } };
    }
    case 'append': {
      const { id, points } = payload;
      if (!text(id) || !Array.isArray(points) || points.length !== 2 || !points.every(finite))
        return { refused: 'append without id or one point' };
      return { ok: { owner, type, id, points: [points[0], points[1]] } };
    }
    case 'end':
      return text(payload.id) ? { ok: { owner, type, id: payload.id } } : { refused: 'end without id' };
    case 'erase':
      return finite(payload.x) && finite(payload.y)
        ? { ok: { owner, type, x: payload.x, y: payload.y } }
        : { refused: 'erase without position' };
    default:
      return { ok: { owner, type } };
  }
}

function parseStroke(value: unknown): Stroke | null {
  if (!isObject(value)) return null;
  const { id, userId, color, size, points } = value;
  if (!text(id) || !text(userId) || !text(color) || !finite(size) || !Array.isArray(points)) return null;
  if (points.length % 2 !== 0 || !points.every(finite)) return null;
  return { id, userId, color, size, points: points as number[] };
}

// A state as the overlay shows it; strokes of the wrong shape are left out and counted.
export function parseState(payload: unknown): Parsed<{ state: AnnotationState; dropped: number }> {
  if (!isObject(payload) || !text(payload.owner) || !Array.isArray(payload.strokes))
    return { refused: 'not an annotation state' };
  const status = STATUSES.find((s) => s === payload.status);
  if (!status) return { refused: `unknown whiteboard status ${JSON.stringify(payload.status)}` };
  const strokes: Stroke[] = [];
  for (const entry of payload.strokes) {
    const stroke = parseStroke(entry);
    if (stroke) strokes.push(stroke);
  }
  return { ok: { state: { owner: payload.owner, strokes, status }, dropped: payload.strokes.length - strokes.length } };
}

import type { Stroke } from './protocol';

export const COLOURS = ['#ff5c5c', '#ffd24a', '#4ade80', '#60a5fa', '#e879f9'] as const;
export const SIZES = [2.5, 4, 7] as const;
export const DEFAULT_COLOUR = '#ff5c5c';
export const DEFAULT_SIZE = 4;
export const MARKER_ALPHA = 0.42;
export const MARKER_SIZE_FACTOR = 2.7;
// Normalised units: a press this close to a stroke's line erases it.
export const ERASE_RADIUS = 0.025;
// Presses a little outside the area still count, pulled onto its edge.
export const EDGE_SLACK = 0.02;
export const MIN_MOVE_PX = 1.5;
export const SHADOW_COLOUR = 'rgba(0, 0, 0, 0.45)';
export const SHADOW_BLUR_PX = 1.5;

export type Tool = 'pen' | 'marker' | 'eraser';
export type Point = [number, number];

// A position in the area, normalised and clamped to 0..1, or null when it lies too far outside.
export function normalisedPoint(offsetX: number, offsetY: number, width: number, height: number): Point | null {
  if (!(width > 0) || !(height > 0)) return null;
  const x = offsetX / width;
  const y = offsetY / height;
  if (!(x >= -EDGE_SLACK && x <= 1 + EDGE_SLACK && y >= -EDGE_SLACK && y <= 1 + EDGE_SLACK)) return null;
  return [Math.min(1, Math.max(0, x)), Math.min(1, Math.max(0, y))];
}

// Both directions are measured in pixels of the area's width, as the stroke's size is.
export function movedEnough(last: Point, next: Point, width: number): boolean {
  return Math.abs(next[0] - last[0]) * width >= MIN_MOVE_PX || Math.abs(next[1] - last[1]) * width >= MIN_MOVE_PX;
}

export function markerColour(colour: string): string {
  const hex = colour.startsWith('#') ? colour.slice(1) : colour;
  if (hex.length !== 6 || !/^[0-9a-fA-F]{6}$/.test(hex)) return colour;
  const value = Number.parseInt(hex, 16);
  return `rgba(${(value >> 16) & 255}, ${(value >> 8) & 255}, ${value & 255}, ${MARKER_ALPHA})`;
}

// What a new stroke is given for the tool: the marker is wider and see-through.
export function strokeLook(tool: Exclude<Tool, 'eraser'>, colour: string, size: number): { color: string; size: number } {
  return tool === 'marker' ? { color: markerColour(colour), size: size * MARKER_SIZE_FACTOR } : { color: colour, size };
}

export function lineWidth(size: number, areaWidth: number): number {
  return Math.max(1, (size * areaWidth) / 1000);
}

function segmentDistance(px: number, py: number, ax: number, ay: number, bx: number, by: number): number {
  const dx = bx - ax;
  const dy = by - ay;
  const length = dx * dx + dy * dy;
  const t = length === 0 ? 0 : Math.max(0, Math.min(1, ((px - ax) * dx + (py - ay) * dy) / length));
  return Math.hypot(px - (ax + t * dx), py - (ay + t * dy));
}

// How close the stroke's line comes to the point; a stroke without points is never near.
export function strokeDistance(points: readonly number[], x: number, y: number): number {
  if (points.length < 2) return Infinity;
  if (points.length < 4) return Math.hypot(x - points[0], y - points[1]);
  let best = Infinity;
  for (let i = 0; i + 3 < points.length; i += 2)
    best = Math.min(best, segmentDistance(x, y, points[i], points[i + 1], points[i + 2], points[i + 3]));
  return best;
}

// The index of the most recent stroke that passes within the erase radius of the point, or -1.
export function strokeToErase(strokes: readonly Stroke[], x: number, y: number): number {
  for (let i = strokes.length - 1; i >= 0; i--) if (strokeDistance(strokes[i].points, x, y) <= ERASE_RADIUS) return i;
  return -1;
}

export type DrawingContext = Pick<
  CanvasRenderingContext2D,
  | 'beginPath'
  | 'moveTo'
  | 'lineTo'
  | 'quadraticCurveTo'
  | 'arc'
  | 'stroke'
  | 'fill'
  | 'clearRect'
  | 'save'
  | 'restore'
  | 'lineCap'
  | 'lineJoin'
  | 'lineWidth'
  | 'strokeStyle'
  | 'fillStyle'
  | 'shadowColor'
  | 'shadowBlur'
  | 'shadowOffsetX'
  | 'shadowOffsetY'
>;

// Round caps and joins, through the midpoints of successive points as quadratic curves, so a
// stroke sampled at pointer-move rate still looks smooth; one point is a dot.
export function drawStroke(ctx: DrawingContext, stroke: Stroke, width: number, height: number): void {
  const p = stroke.points;
  if (p.length < 2) return;
  const lw = lineWidth(stroke.size, width);
  ctx.save();
  ctx.lineCap = 'round';
  ctx.lineJoin = 'round';
  ctx.lineWidth = lw;
  ctx.strokeStyle = stroke.color;
  ctx.fillStyle = stroke.color;
  ctx.shadowColor = SHADOW_COLOUR;
  ctx.shadowBlur = SHADOW_BLUR_PX;
  ctx.shadowOffsetX = 0;
  ctx.shadowOffsetY = 0;
  ctx.beginPath();
  if (p.length < 4) {
    ctx.arc(p[0] * width, p[1] * height, lw / 2, 0, Math.PI * 2);
    ctx.fill();
  } else {
    ctx.moveTo(p[0] * width, p[1] * height);
    for (let i = 2; i + 3 < p.length; i += 2) {
      const midX = ((p[i] + p[i + 2]) / 2) * width;
      const midY = ((p[i + 1] + p[i + 3]) / 2) * height;
      ctx.quadraticCurveTo(p[i] * width, p[i + 1] * height, midX, midY);
    }
    ctx.lineTo(p[p.length - 2] * width, p[p.length - 1] * height);
    ctx.stroke();
  }
  ctx.restore();
}

export function drawStrokes(ctx: DrawingContext, strokes: readonly Stroke[], width: number, height: number): void {
  ctx.clearRect(0, 0, width, height);
  for (const stroke of strokes) drawStroke(ctx, stroke, width, height);
}

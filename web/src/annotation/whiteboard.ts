import { strokeToErase } from './drawing';
import type { Stroke, WhiteboardStatus } from './protocol';

// What the annotation exchange needs of a whiteboard. `strokes` is a new list after every
// change, so a reader can tell a change by the list alone.
export interface Whiteboard {
  readonly strokes: readonly Stroke[];
  readonly status: WhiteboardStatus;
  // Answers the new stroke's whiteboard id.
  beginStroke(color: string, size: number, x: number, y: number): string;
  appendPoints(id: string, points: readonly number[]): void;
  endStroke(id: string): void;
  // Removes the most recent stroke of any user that passes near the point.
  eraseAt(x: number, y: number): void;
  undo(): void;
  clear(): void;
}

// The whiteboard of a page without a network session: it keeps the strokes in the page.
export class LocalWhiteboard implements Whiteboard {
  readonly status: WhiteboardStatus = 'local';
  private list: readonly Stroke[] = [];
  private readonly open = new Set<string>();

  constructor(
    private readonly userId: string,
    private readonly randomUUID: () => string,
  ) {}

  get strokes(): readonly Stroke[] {
    return this.list;
  }

  beginStroke(color: string, size: number, x: number, y: number): string {
    const id = this.randomUUID();
    this.list = [...this.list, { id, userId: this.userId, color, size, points: [x, y] }];
    this.open.add(id);
    return id;
  }

  appendPoints(id: string, points: readonly number[]): void {
    if (!this.open.has(id) || points.length === 0) return;
    this.list = this.list.map((s) => (s.id === id ? { ...s, points: [...s.points, ...points] } : s));
  }

  endStroke(id: string): void {
    this.open.delete(id);
  }

  eraseAt(x: number, y: number): void {
    const index = strokeToErase(this.list, x, y);
    if (index < 0) return;
    this.open.delete(this.list[index].id);
    this.list = this.list.filter((_, i) => i !== index);
  }

  // This user's most recent stroke goes.
  undo(): void {
    for (let i = this.list.length - 1; i >= 0; i--) {
      if (this.list[i].userId !== this.userId) continue;
      this.open.delete(this.list[i].id);
      this.list = this.list.filter((_, j) => j !== i);
      return;
    }
  }

  clear(): void {
    if (this.list.length === 0) return;
    this.open.clear();
    this.list = [];
  }
}

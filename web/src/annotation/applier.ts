import type { OverlayAction } from './protocol';
import type { Whiteboard } from './whiteboard';

// Applies the overlay's actions to the whiteboard in the order they arrive. The overlay's stroke
// ids only name the open stroke, so an "append" or "end" of a stroke that is no longer open is
// dropped instead of landing on whatever stroke is open now.
export class OverlayActionApplier {
  private open: { overlayId: string; strokeId: string } | null = null;

  constructor(private readonly board: Whiteboard) {}

  get openStroke(): { overlayId: string; strokeId: string } | null {
    return this.open;
  }

  apply(action: OverlayAction | { owner: string; type: string }): void {
    const a = action as OverlayAction;
    switch (a.type) {
      case 'begin':
        this.finish();
        this.open = { overlayId: a.id, strokeId: this.board.beginStroke(a.color, a.size, a.x, a.y) };
        return;
      case 'append':
        if (this.open?.overlayId === a.id) this.board.appendPoints(this.open.strokeId, a.points);
        return;
      case 'end':
        if (this.open?.overlayId === a.id) this.finish();
        return;
      case 'erase':
        this.board.eraseAt(a.x, a.y);
        return;
      case 'undo':
        this.finish();
        this.board.undo();
        return;
      case 'clear':
        this.finish();
        this.board.clear();
        return;
      case 'close':
        this.finish();
        return;
      default:
        return;
    }
  }

  finish(): void {
    if (!this.open) return;
    this.board.endStroke(this.open.strokeId);
    this.open = null;
  }
}

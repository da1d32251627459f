import type { AirPlayStats } from './stats';

// What the pacer needs of the page: the display's next paint and the time.
export interface PaintPlatform {
  // Calls back once before the display's next paint; returns the canceller.
  nextPaint(callback: () => void): () => void;
  now(): number;
}

// Past this lag behind the newest frame received, superseded frames are no longer drawn.
export const LAG_BOUND_MS = 250;
// A frame is due this much before its time, so that it does not miss the paint it is meant for.
const PAINT_SLACK_MS = 8;
// A frame decoded this much later than its time sets the time of the frames after it.
const LATE_DECODE_MS = 50;
// Decoded frames hold the decoder's buffers: beyond these, the oldest gives way.
export const MAX_PENDING_FRAMES = 12;

// Decoded frames reach the canvas at their own time: at most one draw per paint, the newest frame
// whose time has come, so that the compositor gets each picture it can show instead of only the
// last of a burst. Its time is the last shown frame's time plus the two frames' timestamp
// distance; a frame drawn late does not make the frames after it later, one decoded late does.
export class FramePacer {
  // Decoded and not drawn yet, in decoding order.
  private pending: VideoFrame[] = [];
  // When each pending frame was decoded.
  private decodedAt: number[] = [];
  private cancelPaint: (() => void) | null = null;
  private shownAt: number | null = null;
  private shownUs = 0;
  private newestUs = 0;
  private closed = false;

  constructor(
    private readonly platform: PaintPlatform,
    private readonly stats: AirPlayStats,
    // Draws the frame and closes it.
    private readonly draw: (frame: VideoFrame) => void,
    private readonly lagBoundMs = LAG_BOUND_MS,
  ) {}

  // A frame with this timestamp has reached the page, decoded or not.
  received(timestampUs: number): void {
    this.newestUs = Math.max(this.newestUs, timestampUs);
  }

  // How far the picture is behind the newest frame received.
  lagMs(): number {
    if (this.shownAt === null) return 0;
    return Math.max(0, (this.newestUs - this.shownUs) / 1000);
  }

  behind(): boolean {
    return this.lagMs() > this.lagBoundMs;
  }

  push(frame: VideoFrame): void {
    if (this.closed) {
      frame.close();
      return;
    }
    this.received(frame.timestamp);
    this.pending.push(frame);
    this.decodedAt.push(this.platform.now());
    if (this.pending.length > MAX_PENDING_FRAMES) {
      this.pending.shift()!.close();
      this.decodedAt.shift();
      this.stats.shedVideo += 1;
    }
    this.schedule();
  }

  close(): void {
    this.closed = true;
    this.cancelPaint?.();
    this.cancelPaint = null;
    for (const f of this.pending) f.close();
    this.pending = [];
    this.decodedAt = [];
  }

  private schedule(): void {
    if (this.cancelPaint || this.closed) return;
    this.cancelPaint = this.platform.nextPaint(() => {
      this.cancelPaint = null;
      this.paint();
    });
  }

  private paint(): void {
    const now = this.platform.now();
    const due = this.behind() ? { index: this.pending.length - 1, at: now } : this.lastDue(now);
    if (due.index >= 0) {
      const superseded = this.pending.splice(0, due.index);
      this.decodedAt.splice(0, due.index);
      for (const f of superseded) f.close();
      this.stats.shedVideo += superseded.length;
      const frame = this.pending.shift()!;
      this.decodedAt.shift();
      this.shownAt = Math.min(now, due.at);
      this.shownUs = frame.timestamp;
      this.stats.videoLagMs = Math.round(this.lagMs());
      this.draw(frame);
    }
    if (this.pending.length > 0) this.schedule();
  }

  // The newest pending frame whose time has come and that time, or index -1. A frame's time is
  // the one before's plus their timestamp distance, or when it was decoded if that came later
  // by more than LATE_DECODE_MS; the first picture's is when it was decoded.
  private lastDue(now: number): { index: number; at: number } {
    let due = { index: -1, at: 0 };
    let at = this.shownAt;
    let us = this.shownUs;
    for (let i = 0; i < this.pending.length; i++) {
      const frame = this.pending[i];
      let own = at === null ? this.decodedAt[i] : at + this.wait(us, frame);
      if (this.decodedAt[i] > own + LATE_DECODE_MS) own = this.decodedAt[i];
      if (now + PAINT_SLACK_MS < own) break;
      due = { index: i, at: own };
      at = own;
      us = frame.timestamp;
    }
    return due;
  }

  // A jump in the timestamps (a new stream, a pause) waits no longer than the lag bound.
  private wait(fromUs: number, frame: VideoFrame): number {
    return Math.min(Math.max(0, (frame.timestamp - fromUs) / 1000), this.lagBoundMs);
  }
}

import { AirPlayError, Cause } from './protocol';
import type { AirPlayStats } from './stats';

// What the canvas output needs of the page; browserSourceEnvironment gives the real one.
export interface CanvasPlatform {
  createCanvas(): HTMLCanvasElement | null;
  now(): number;
}

export const CANVAS_WIDTH = 1280;
export const CANVAS_HEIGHT = 720;
export const REDRAW_INTERVAL_MS = 1000;
const MAX_DRAWN_SIDE = 1920;

// Tracks made for AirPlay sources; the desktop annotation is never offered for them.
export const airPlayTracks = new WeakSet<MediaStreamTrack>();

type CaptureTrack = MediaStreamTrack & { requestFrame?: () => void };

// The source's picture: a canvas whose capture stream at frame rate 0 gives the source's video
// track, so the stream carries a frame only when a picture is drawn or repeated.
export class CanvasOutput {
  private lastDraw = 0;

  private constructor(
    private readonly platform: CanvasPlatform,
    private readonly stats: AirPlayStats,
    private readonly canvas: HTMLCanvasElement,
    private readonly context2d: CanvasRenderingContext2D,
    readonly stream: MediaStream,
    private readonly track: CaptureTrack,
  ) {}

  // A black 1280x720 canvas and its stream; "unsupported_codec" where the page cannot capture a
  // canvas frame by frame.
  static create(platform: CanvasPlatform, stats: AirPlayStats): CanvasOutput {
    const canvas = platform.createCanvas();
    if (!canvas || typeof canvas.captureStream !== 'function') throw new AirPlayError(Cause.UnsupportedCodec);
    canvas.width = CANVAS_WIDTH;
    canvas.height = CANVAS_HEIGHT;
    const context2d = canvas.getContext('2d', { alpha: false });
    if (!context2d) throw new AirPlayError(Cause.UnsupportedCodec);
    context2d.fillStyle = '#000';
    context2d.fillRect(0, 0, canvas.width, canvas.height);
    const stream = canvas.captureStream(0);
    const track = stream.getVideoTracks()[0] as CaptureTrack | undefined;
    if (!track) throw new AirPlayError(Cause.UnsupportedCodec);
    airPlayTracks.add(track);
    if (typeof track.requestFrame !== 'function') {
      track.stop();
      throw new AirPlayError(Cause.UnsupportedCodec);
    }
    return new CanvasOutput(platform, stats, canvas, context2d, stream, track);
  }

  // Draws a decoded frame at most 1920 pixels on its long side, the canvas sized to it; the
  // caller releases the frame. Throws when drawing fails.
  draw(frame: VideoFrame): void {
    const scale = Math.min(1, MAX_DRAWN_SIDE / Math.max(frame.displayWidth, frame.displayHeight));
    const width = evenSize(frame.displayWidth * scale);
    const height = evenSize(frame.displayHeight * scale);
    if (this.canvas.width !== width || this.canvas.height !== height) {
      this.canvas.width = width;
      this.canvas.height = height;
    }
    this.context2d.imageSmoothingEnabled = true;
    this.context2d.imageSmoothingQuality = 'high';
    this.context2d.drawImage(frame, 0, 0, width, height);
    this.track.requestFrame!();
    this.lastDraw = this.platform.now();
    this.stats.framesDrawn += 1;
    this.stats.frameWidth = width;
    this.stats.frameHeight = height;
  }

  // Once nothing was drawn for a second, the last picture goes out again, so that the stream
  // keeps showing it. Throws when drawing fails.
  repeat(): void {
    if (this.track.readyState !== 'live') return;
    if (this.platform.now() - this.lastDraw < REDRAW_INTERVAL_MS) return;
    this.context2d.drawImage(this.canvas, 0, 0);
    this.track.requestFrame!();
    this.lastDraw = this.platform.now();
  }
}

function evenSize(value: number): number {
  return Math.max(2, Math.round(value / 2) * 2);
}

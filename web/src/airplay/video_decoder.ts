import { AvcFrame, parseAvcConfig } from './avc';
import { AirPlayError, Cause, type EndKind } from './protocol';
import type { PaintPlatform } from './frame_pacer';
import type { AirPlayStats } from './stats';

// A hidden or minimised window gets no animation frames; a shared picture goes on without them.
const PAINT_FALLBACK_MS = 100;

// What the wrapper needs of the web platform's video decoder; the browser's VideoDecoder and
// EncodedVideoChunk fit it, and tests give their own.
export interface VideoDecoderLike {
  readonly state: string;
  readonly decodeQueueSize: number;
  ondequeue: ((this: unknown, event: Event) => unknown) | null;
  configure(config: VideoDecoderConfig): void;
  decode(chunk: EncodedVideoChunk): void;
  reset(): void;
  close(): void;
}

export interface VideoPlatform extends PaintPlatform {
  createDecoder(init: { output: (frame: VideoFrame) => void; error: (error: unknown) => void }): VideoDecoderLike;
  isConfigSupported(config: VideoDecoderConfig): Promise<boolean>;
  createChunk(init: EncodedVideoChunkInit): EncodedVideoChunk;
  now(): number;
}

export function browserVideoPlatform(): VideoPlatform | null {
  if (typeof VideoDecoder !== 'function' || typeof EncodedVideoChunk !== 'function') return null;
  return {
    createDecoder: (init) => new VideoDecoder(init) as unknown as VideoDecoderLike,
    isConfigSupported: async (config) => {
      try {
        return (await VideoDecoder.isConfigSupported(config)).supported === true;
      } catch {
        return false;
      }
    },
    createChunk: (init) => new EncodedVideoChunk(init),
    now: () => performance.now(),
    nextPaint: (callback) => {
      let done = false;
      const once = () => {
        if (done) return;
        done = true;
        cancelAnimationFrame(frame);
        clearTimeout(timer);
        callback();
      };
      const frame = requestAnimationFrame(once);
      const timer = setTimeout(once, PAINT_FALLBACK_MS);
      return () => {
        done = true;
        cancelAnimationFrame(frame);
        clearTimeout(timer);
      };
    },
  };
}

export type DecodeAnswer = 'decoded' | 'held' | 'unconfigured';

export const MAX_DECODE_QUEUE = 12;
export const ROOM_WAIT_MS = 5000;
export const KEYFRAME_LIMIT_MS = 5000;
const LATE_US = 100_000;
// 32.32 seconds: a timestamp this far below the last one starts another timeline (another sender's
// clock), not a frame out of order.
const TIMELINE_STEP_BACK = 2n << 32n;
// The first frame of another timeline comes this long after the last frame of the one before.
const TIMELINE_GAP_US = 1000;
const FRESH_FRAME_MS = 100;

export interface DecoderHooks {
  // A frame to be shown; the receiver closes it.
  onFrame(frame: VideoFrame): void;
  // A failure that ends the source.
  onFatal(kind: EndKind, cause: string): void;
}

// The platform decoder with key-frame discipline: waits for an IDR after a (re)configuration,
// a gap or a decoder error; keeps at most 12 chunks queued; drops late frames when a fresher
// one is due; falls back to software decoding after the first decoder error.
export class AirPlayVideoDecoder {
  private decoder: VideoDecoderLike;
  private config: VideoDecoderConfig | null = null;
  private description: Uint8Array | null = null;
  private lengthSize = 4;
  private base: bigint | null = null;
  private needKey = true;
  private recoverySince: number | null = null;
  private software = false;
  private stopped = false;
  private waiters = new Set<() => void>();
  private latestUs = 0;
  private latestTimestamp: bigint | null = null;
  private lastPresentation = -Infinity;

  constructor(
    private readonly platform: VideoPlatform,
    private readonly stats: AirPlayStats,
    private readonly hooks: DecoderHooks,
  ) {
    this.decoder = this.makeDecoder();
  }

  get nalLengthSize(): number {
    return this.lengthSize;
  }

  // A packet's timestamp as the decoder's microseconds; none before the first decoded frame.
  micros(timestamp: bigint): number | null {
    if (this.base === null) return null;
    const scaled = ((timestamp - this.base) * 1_000_000n) >> 32n;
    return Number(scaled > 0n ? scaled : 0n);
  }

  private makeDecoder(): VideoDecoderLike {
    let decoder: VideoDecoderLike | null = null;
    const current = () => decoder !== null && decoder === this.decoder && !this.stopped;
    decoder = this.platform.createDecoder({
      output: (frame) => {
        if (!current() || this.late(frame)) {
          frame.close();
          this.stats.shedVideo += 1;
          this.wake();
          return;
        }
        this.lastPresentation = this.platform.now();
        this.wake();
        this.hooks.onFrame(frame);
      },
      error: () => {
        if (current()) this.decoderFailed();
      },
    });
    decoder.ondequeue = () => this.wake();
    return decoder;
  }

  private late(frame: VideoFrame): boolean {
    const late = this.decoder.decodeQueueSize > 0 && frame.timestamp < this.latestUs - LATE_US;
    return late && this.platform.now() - this.lastPresentation < FRESH_FRAME_MS;
  }

  private decoderFailed(): void {
    if (this.software) {
      this.hooks.onFatal('codec', Cause.DecoderError);
      return;
    }
    this.software = true;
    this.needKey = true;
    this.recoverySince = this.platform.now();
    this.wake();
    const old = this.decoder;
    this.decoder = this.makeDecoder();
    if (old.state !== 'closed') old.close();
    if (this.config) {
      this.config = { ...this.config, hardwareAcceleration: 'prefer-software' };
      this.decoder.configure(this.config);
    }
  }

  async configure(record: Uint8Array): Promise<void> {
    if (this.description && equalBytes(this.description, record)) return;
    const { codec, lengthSize } = parseAvcConfig(record);
    let config: VideoDecoderConfig = {
      codec,
      description: record,
      optimizeForLatency: true,
      hardwareAcceleration: this.software ? 'prefer-software' : 'prefer-hardware',
    };
    let supported = await this.platform.isConfigSupported(config);
    if (!supported && !this.stopped) {
      config = { ...config, hardwareAcceleration: 'no-preference' };
      supported = await this.platform.isConfigSupported(config);
    }
    if (this.stopped) return;
    if (!supported) throw new AirPlayError(Cause.CodecUnsupported);
    this.description = record;
    this.lengthSize = lengthSize;
    this.config = config;
    if (this.decoder.state !== 'closed') this.decoder.reset();
    this.decoder.configure(config);
    this.needKey = true;
  }

  // `frame`: its bytes, or a frame the source has walked already.
  async decode(frame: Uint8Array | AvcFrame, timestamp: bigint): Promise<DecodeAnswer> {
    this.checkKeyframeLimit();
    if (!this.config) return 'unconfigured';
    const avc = frame instanceof AvcFrame ? frame : new AvcFrame(frame);
    const key = avc.keyAt(this.lengthSize);
    if (key === null) throw new AirPlayError(Cause.InvalidNal);
    // A frame that is not decoded anyway does not wait for room.
    if (!this.needKey || key) await this.waitForRoom();
    if (this.stopped) return 'held';
    if (this.needKey && !key) {
      this.recoverySince ??= this.platform.now();
      this.stats.heldForKey += 1;
      return 'held';
    }
    this.needKey = false;
    this.recoverySince = null;
    this.base ??= timestamp;
    // Another sender's clock may run far behind the one before: its frames go on from the last
    // one's time instead of all stamped 0, so that pacing and the lag still hold.
    if (this.latestTimestamp !== null && timestamp < this.latestTimestamp - TIMELINE_STEP_BACK)
      this.base = timestamp - ((BigInt(this.latestUs + TIMELINE_GAP_US) << 32n) + 999_999n) / 1_000_000n;
    this.latestTimestamp = timestamp;
    const micros = this.micros(timestamp)!;
    this.latestUs = micros;
    this.decoder.decode(this.platform.createChunk({ type: key ? 'key' : 'delta', timestamp: micros, data: avc.data }));
    this.stats.maxDecodeQueue = Math.max(this.stats.maxDecodeQueue, this.decoder.decodeQueueSize);
    return 'decoded';
  }

  // Time without any video does not count toward the key-frame limit.
  pauseRecovery(ms: number): void {
    if (this.recoverySince !== null && ms > 0) this.recoverySince += ms;
  }

  checkKeyframeLimit(): void {
    if (this.recoverySince !== null && this.platform.now() - this.recoverySince > KEYFRAME_LIMIT_MS)
      throw new AirPlayError(Cause.KeyframeTimeout);
  }

  // Drops the chunks still queued in the decoder, which a newer key frame is about to supersede;
  // answers how many. Their frames never come out.
  skipAhead(): number {
    if (!this.config || this.decoder.state !== 'configured') return 0;
    const dropped = this.decoder.decodeQueueSize;
    if (dropped === 0) return 0;
    this.decoder.reset();
    this.decoder.configure(this.config);
    this.needKey = true;
    this.wake();
    return dropped;
  }

  // A frame decoded now would wait for room.
  full(): boolean {
    return this.decoder.decodeQueueSize >= MAX_DECODE_QUEUE;
  }

  gap(): void {
    this.needKey = true;
    this.recoverySince ??= this.platform.now();
  }

  close(): void {
    this.stopped = true;
    this.wake();
    if (this.decoder.state !== 'closed') this.decoder.close();
  }

  private wake(): void {
    const waiters = [...this.waiters];
    this.waiters.clear();
    for (const w of waiters) w();
  }

  private async waitForRoom(): Promise<void> {
    if (this.decoder.decodeQueueSize < MAX_DECODE_QUEUE) return;
    const deadline = this.platform.now() + ROOM_WAIT_MS;
    const decoder = this.decoder;
    while (!this.stopped && decoder === this.decoder && this.decoder.decodeQueueSize >= MAX_DECODE_QUEUE) {
      const left = deadline - this.platform.now();
      if (left <= 0) throw new AirPlayError(Cause.DecoderStalled);
      let wake = () => {};
      const woken = new Promise<void>((resolve) => {
        wake = resolve;
        this.waiters.add(resolve);
      });
      const timer = setTimeout(wake, left);
      await woken;
      clearTimeout(timer);
      this.waiters.delete(wake);
    }
  }
}

function equalBytes(a: Uint8Array, b: Uint8Array): boolean {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}

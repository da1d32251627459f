import { call, failureText, type NativeBridge } from '../platform';
import { AudioOutput, parseAudioParams, type AudioPlatform } from './audio_output';
import { AvcFrame, parseAvcConfig } from './avc';
import { CanvasOutput, REDRAW_INTERVAL_MS, type CanvasPlatform } from './canvas_output';
import { parseMediaBatch, type MediaPacket } from './media_batch';
import { AirPlayError, Cause, ENDED_CAUSE_PREFIX, EndReason, PacketKind, type EndKind } from './protocol';
import { FramePacer } from './frame_pacer';
import { endCause, newStats, reportLine, type AirPlayStats } from './stats';
import { AirPlayVideoDecoder, type VideoPlatform } from './video_decoder';

export type SourceState = 'lost' | 'live';

export interface StartOptions {
  withAudio?: boolean;
  monitorAudio?: boolean;
  signal?: AbortSignal;
  onFrame?: () => void;
  onSource?: (state: SourceState) => void;
  onEnded?: (kind: EndKind, report: string) => void;
}

export interface NativeAirPlaySource {
  info: { name: string };
  stream: MediaStream;
  stop(): void;
  report(): string;
  // What the report line says, as numbers, for the page's own status.
  readStats(): Readonly<AirPlayStats>;
  markShared(): void;
  setOnEnded(callback: (kind: EndKind, report: string) => void): void;
  setOnSource(callback: (state: SourceState) => void): void;
}

// What the source needs of the page; browserSourceEnvironment gives the real one.
export interface SourceEnvironment extends CanvasPlatform, AudioPlatform {
  bridge: Pick<NativeBridge, 'invoke'>;
  // The AirPlay client is offered by this desktop shell.
  enabled: boolean;
  video: VideoPlatform | null;
  randomUUID(): string;
  now(): number;
  // Calls back when the page becomes visible or the window gets the focus; returns the remover.
  onPageActive(callback: () => void): () => void;
  console: Pick<Console, 'info' | 'warn'>;
}

export { airPlayTracks } from './canvas_output';

export const REPORT_INTERVAL_MS = 5000;
export const PHONE_STOPPED_MS = 60_000;
export const SKIP_RULE_FRAMES = 12;

export async function startNativeAirPlay(options: StartOptions, env: SourceEnvironment): Promise<NativeAirPlaySource> {
  const source = new Source(options, env);
  await source.start();
  return source.handle();
}

// The session: its start, its read loop, the dispatch of each batch to the outputs, and its one
// stop. The picture, the sound and the decoder are units of their own.
class Source {
  readonly stats: AirPlayStats = newStats();
  private onEnded: (kind: EndKind, report: string) => void;
  private onSource: (state: SourceState) => void;
  private readonly startedAt: number;
  private sessionId = '';
  private info: { name: string } = { name: '' };
  private canvas: CanvasOutput | null = null;
  private audio: AudioOutput | null = null;
  private decoder: AirPlayVideoDecoder | null = null;
  private pacer: FramePacer | null = null;
  private lengthSize = 4;
  private stopped = false;
  private ended = false;
  private live = false;
  // Set by the end marker: frames still in the decoder are drawn, but only the sender's own new
  // configuration or key frame says that it mirrors again.
  private awaitingSender = false;
  private drawn = false;
  private skippedSinceDraw = false;
  private lastBatch = 0;
  private timers: ReturnType<typeof setInterval>[] = [];
  private phoneTimer: ReturnType<typeof setTimeout> | null = null;
  private removers: (() => void)[] = [];
  private startCall: Promise<unknown> | null = null;
  private nativeStop: Promise<void> | null = null;

  constructor(
    private readonly options: StartOptions,
    private readonly env: SourceEnvironment,
  ) {
    this.onEnded = options.onEnded ?? (() => {});
    this.onSource = options.onSource ?? (() => {});
    this.startedAt = env.now();
  }

  handle(): NativeAirPlaySource {
    return {
      info: this.info,
      stream: this.canvas!.stream,
      stop: () => this.stop(),
      report: () => this.report(),
      readStats: () => this.stats,
      markShared: () => {
        this.stats.shared = true;
      },
      setOnEnded: (callback) => {
        this.onEnded = callback;
      },
      setOnSource: (callback) => {
        this.onSource = callback;
      },
    };
  }

  report(): string {
    this.stats.elapsedMs = this.env.now() - this.startedAt;
    return reportLine(this.stats);
  }

  async start(): Promise<void> {
    const env = this.env;
    if (!env.enabled || !env.video) throw new AirPlayError(Cause.UnsupportedCodec);
    const canvas = CanvasOutput.create(env, this.stats);
    this.canvas = canvas;
    const pacer = new FramePacer(env.video, this.stats, (frame) => this.show(frame));
    this.pacer = pacer;
    this.decoder = new AirPlayVideoDecoder(env.video, this.stats, {
      onFrame: (frame) => pacer.push(frame),
      onFatal: (kind, cause) => this.end(kind, cause),
    });

    if (this.options.withAudio) {
      this.audio = new AudioOutput(env, this.stats, {
        monitor: this.options.monitorAudio === true,
        onFatal: (kind, cause) => this.end(kind, cause),
      });
      for (const t of this.audio.tracks) canvas.stream.addTrack(t);
    }

    this.sessionId = env.randomUUID();
    this.timers.push(setInterval(() => env.console.info(`[airplay] ${this.report()}`), REPORT_INTERVAL_MS));
    this.timers.push(setInterval(() => this.repeatPicture(), REDRAW_INTERVAL_MS));
    this.removers.push(env.onPageActive(() => this.audio?.resumeIfSuspended()));

    const signal = this.options.signal;
    if (signal?.aborted) {
      this.stop();
      throw new AirPlayError(Cause.Cancelled);
    }
    if (signal) {
      const abort = () => this.stop();
      signal.addEventListener('abort', abort);
      this.removers.push(() => signal.removeEventListener('abort', abort));
    }

    try {
      await this.audio?.open();
      // A source stopped before the call must not leave a session behind.
      if (this.stopped) throw new AirPlayError(Cause.Cancelled);
      const startCall = call(env.bridge, 'start_native_airplay', { sessionId: this.sessionId });
      this.startCall = startCall;
      const answer = await startCall;
      this.info.name = typeof answer?.name === 'string' ? answer.name : '';
      if (this.stopped) {
        await this.stopNative();
        throw new AirPlayError(Cause.Cancelled);
      }
    } catch (failure) {
      this.stats.cause = endCause(failure);
      env.console.warn(`[airplay] ${this.report()}`);
      this.stop();
      throw failure instanceof Error ? failure : new AirPlayError(failureText(failure));
    }
    this.lastBatch = env.now();
    void this.readLoop();
  }

  private async readLoop(): Promise<void> {
    while (!this.stopped) {
      let answer: unknown;
      try {
        answer = await call(this.env.bridge, 'read_native_airplay', { sessionId: this.sessionId });
      } catch (failure) {
        if (!this.stopped) this.endWith(failure);
        return;
      }
      if (this.stopped) return;
      try {
        if (!(answer instanceof ArrayBuffer)) throw new AirPlayError(Cause.InvalidPacket);
        if (!(await this.handleBatch(parseMediaBatch(answer)))) return;
      } catch (failure) {
        this.endWith(failure);
        return;
      }
    }
  }

  // False when a packet ended the source.
  private async handleBatch(packets: MediaPacket[]): Promise<boolean> {
    const decoder = this.decoder!;
    const now = this.env.now();
    if (!packets.some((p) => p.kind === PacketKind.VideoFrame)) decoder.pauseRecovery(now - this.lastBatch);
    this.lastBatch = now;
    decoder.checkKeyframeLimit();
    if (packets.length > 0) {
      this.stats.batches += 1;
      this.stats.maxBatch = Math.max(this.stats.maxBatch, packets.length);
    }
    for (const packet of packets) {
      if (packet.kind === PacketKind.AudioParams) {
        // Checked whether the source plays sound or not.
        const format = parseAudioParams(packet.payload);
        this.audio?.setFormat(format);
      } else if (packet.kind === PacketKind.AudioPcm) {
        // The value of a PCM packet: the frames the native side could not queue so far.
        this.stats.queueDropped = Number(packet.timestamp);
        this.audio?.play(packet.payload);
      }
    }
    // Each frame is walked once, for the skip rules, the sender's return and the decoder alike.
    const frames = packets.map((p) => (p.kind === PacketKind.VideoFrame ? new AvcFrame(p.payload) : null));
    const firstKept = this.firstKeptFrame(packets, frames);
    this.noteReceived(packets);
    const nextKeys = this.nextKeyFrames(packets, frames);
    for (let i = 0; i < packets.length && !this.stopped; i++) {
      const packet = packets[i];
      const frame = frames[i];
      // A picture too far behind skips ahead to the newest key frame held, once per frame drawn,
      // so that skipping never keeps every picture from the screen.
      if (frame && i >= firstKept && nextKeys[i] >= i && this.pacer!.behind() && !this.skippedSinceDraw) {
        if (nextKeys[i] > i) {
          this.stats.skippedFrames += 1;
          continue;
        }
        this.stats.skippedFrames += decoder.skipAhead();
        this.skippedSinceDraw = true;
      }
      switch (packet.kind) {
        case PacketKind.VideoConfig:
          this.awaitingSender = false;
          await decoder.configure(packet.payload);
          if (this.stopped) return false;
          this.lengthSize = decoder.nalLengthSize;
          break;
        case PacketKind.VideoFrame:
          if (i < firstKept) break;
          // A malformed frame is no key frame here; the decoder reports it.
          if (this.awaitingSender && frame!.keyAt(this.lengthSize) === true) this.awaitingSender = false;
          this.stats.videoPackets += 1;
          // A picture behind does not wait for its decoder: the frame gives way and the decoder
          // waits for a key frame, so that the page goes on reading while its decoder is slow.
          if (this.pacer!.behind() && decoder.full()) {
            decoder.gap();
            this.stats.skippedFrames += 1;
            break;
          }
          if ((await decoder.decode(frame!, packet.timestamp)) === 'unconfigured') this.stats.unconfigured += 1;
          break;
        case PacketKind.Resync:
          decoder.gap();
          break;
        case PacketKind.VideoEnded:
          this.sourceLost();
          break;
        case PacketKind.ReceiverError:
          this.end('failed', Cause.ReceiverError);
          return false;
        case PacketKind.HevcUnsupported:
          this.end('codec', Cause.HevcUnsupported);
          return false;
      }
    }
    return !this.stopped;
  }

  // The newest frame of the batch counts toward the lag as soon as it arrives.
  private noteReceived(packets: MediaPacket[]): void {
    for (let i = packets.length - 1; i >= 0; i--) {
      if (packets[i].kind !== PacketKind.VideoFrame) continue;
      const micros = this.decoder!.micros(packets[i].timestamp);
      if (micros !== null) this.pacer!.received(micros);
      return;
    }
  }

  // For each frame, the index of the newest key frame at or after it that the same stream
  // continues to (no configuration, Resync or end between them), or -1.
  private nextKeyFrames(packets: MediaPacket[], frames: (AvcFrame | null)[]): number[] {
    const next = new Array<number>(packets.length).fill(-1);
    let newest = -1;
    for (let i = packets.length - 1; i >= 0; i--) {
      const kind = packets[i].kind;
      if (kind === PacketKind.VideoConfig || kind === PacketKind.Resync || kind === PacketKind.VideoEnded) newest = -1;
      else if (kind === PacketKind.VideoFrame && newest < 0 && frames[i]!.keyAt(this.lengthSize) === true) newest = i;
      next[i] = newest;
    }
    return next;
  }

  // With 12 or more frames in a batch, decoding starts at its last key frame.
  private firstKeptFrame(packets: MediaPacket[], frames: (AvcFrame | null)[]): number {
    let count = 0;
    for (const f of frames) if (f) count += 1;
    if (count < SKIP_RULE_FRAMES) return 0;
    let lengthSize = this.lengthSize;
    let index = -1;
    packets.forEach((p, i) => {
      if (p.kind === PacketKind.VideoConfig) {
        try {
          lengthSize = parseAvcConfig(p.payload).lengthSize;
        } catch {
          // The video pass reports the record.
        }
        index = -1;
      } else if (p.kind === PacketKind.Resync) {
        index = -1;
      } else if (p.kind === PacketKind.VideoFrame) {
        // A malformed frame is passed over here.
        if (frames[i]!.keyAt(lengthSize) === true) index = i;
      }
    });
    if (index < 0) return 0;
    for (let i = 0; i < index; i++) if (packets[i].kind === PacketKind.VideoFrame) this.stats.skippedFrames += 1;
    return index;
  }

  private show(frame: VideoFrame): void {
    try {
      if (this.stopped) return;
      this.canvas!.draw(frame);
      this.skippedSinceDraw = false;
    } catch {
      this.end('failed', Cause.DrawError);
      return;
    } finally {
      frame.close();
    }
    if (!this.live && !this.awaitingSender) {
      this.live = true;
      this.clearPhoneTimer();
      if (this.drawn) this.onSource('live');
      this.drawn = true;
      this.options.onFrame?.();
    }
  }

  private repeatPicture(): void {
    if (this.stopped || !this.drawn) return;
    try {
      this.canvas!.repeat();
    } catch {
      this.end('failed', Cause.DrawError);
    }
  }

  private sourceLost(): void {
    if (this.stopped) return;
    this.awaitingSender = true;
    if (!this.live) return;
    this.live = false;
    this.stats.sourceGaps += 1;
    this.decoder!.gap();
    this.onSource('lost');
    if (this.stats.shared) {
      this.clearPhoneTimer();
      this.phoneTimer = setTimeout(() => this.end('ended', Cause.PhoneStopped), PHONE_STOPPED_MS);
    }
  }

  private clearPhoneTimer(): void {
    if (this.phoneTimer !== null) clearTimeout(this.phoneTimer);
    this.phoneTimer = null;
  }

  private endWith(failure: unknown): void {
    const cause = endCause(failure);
    // The native side ends an HEVC stream with the reason "hevc"; it is the same codec refusal.
    if (cause === ENDED_CAUSE_PREFIX + EndReason.Hevc) this.end('codec', Cause.HevcUnsupported);
    else this.end(cause === Cause.CodecUnsupported ? 'codec' : 'failed', cause);
  }

  private end(kind: EndKind, cause: string): void {
    if (this.ended || this.stopped) return;
    this.ended = true;
    this.stats.cause = cause;
    this.stop();
    const line = this.report();
    this.env.console.warn(`[airplay] ${line}`);
    this.onEnded(kind, line);
  }

  stop(): void {
    if (this.stopped) return;
    this.stopped = true;
    for (const t of this.timers) clearInterval(t);
    this.timers = [];
    this.clearPhoneTimer();
    for (const remove of this.removers) remove();
    this.removers = [];
    this.decoder?.close();
    this.pacer?.close();
    this.audio?.close();
    for (const t of this.canvas?.stream.getTracks() ?? []) t.stop();
    void this.stopNative();
  }

  // Called once per source; while start_native_airplay is still out it waits for its answer, so
  // the session it made is the one stopped.
  private stopNative(): Promise<void> {
    this.nativeStop ??= (this.startCall ?? Promise.resolve())
      .catch(() => {})
      .then(() => call(this.env.bridge, 'stop_native_airplay', { sessionId: this.sessionId }))
      .then(
        () => {},
        () => {},
      );
    return this.nativeStop;
  }
}

import { call, failureText, type NativeBridge } from '../platform';
import { AvcFrame, parseAvcConfig } from './avc';
import { parseMediaBatch, type MediaPacket } from './media_batch';
import {
  AirPlayError,
  Cause,
  ENDED_CAUSE_PREFIX,
  EndReason,
  PacketKind,
  PCM_PROCESSOR_NAME,
  type EndKind,
  type PcmProcessorMessage,
  type PcmProcessorReply,
} from './protocol';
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
export interface SourceEnvironment {
  bridge: Pick<NativeBridge, 'invoke'>;
  // The AirPlay client is offered by this desktop shell.
  enabled: boolean;
  video: VideoPlatform | null;
  createCanvas(): HTMLCanvasElement | null;
  createAudioContext(): AudioContext;
  createWorkletNode(context: AudioContext, name: string, options: AudioWorkletNodeOptions): AudioWorkletNode;
  workletUrl: string;
  randomUUID(): string;
  now(): number;
  // Calls back when the page becomes visible or the window gets the focus; returns the remover.
  onPageActive(callback: () => void): () => void;
  console: Pick<Console, 'info' | 'warn'>;
}

export const CANVAS_WIDTH = 1280;
export const CANVAS_HEIGHT = 720;
export const AUDIO_CONTEXT_RATE = 48000;
export const AUDIO_RESUME_LIMIT_MS = 5000;
export const REPORT_INTERVAL_MS = 5000;
export const REDRAW_INTERVAL_MS = 1000;
export const PHONE_STOPPED_MS = 60_000;
export const MAX_AUDIO_IN_FLIGHT_S = 0.35;
export const SKIP_RULE_FRAMES = 12;
const MAX_DRAWN_SIDE = 1920;
const MIN_RATE = 8000;
const MAX_RATE = 192000;

// Tracks made for AirPlay sources; the desktop annotation is never offered for them.
export const airPlayTracks = new WeakSet<MediaStreamTrack>();

type CaptureTrack = MediaStreamTrack & { requestFrame?: () => void };

export async function startNativeAirPlay(options: StartOptions, env: SourceEnvironment): Promise<NativeAirPlaySource> {
  const source = new Source(options, env);
  await source.start();
  return source.handle();
}

class Source {
  readonly stats: AirPlayStats = newStats();
  private onEnded: (kind: EndKind, report: string) => void;
  private onSource: (state: SourceState) => void;
  private readonly startedAt: number;
  private sessionId = '';
  private info: { name: string } = { name: '' };
  private canvas!: HTMLCanvasElement;
  private context2d!: CanvasRenderingContext2D;
  private stream!: MediaStream;
  private track!: CaptureTrack;
  private audio: AudioContext | null = null;
  private destination: MediaStreamAudioDestinationNode | null = null;
  private node: AudioWorkletNode | null = null;
  private decoder: AirPlayVideoDecoder | null = null;
  private rate = AUDIO_CONTEXT_RATE;
  private channels = 2;
  private lengthSize = 4;
  private secondsInFlight = 0;
  private shedFrames = 0;
  private workletDropped = 0;
  private stopped = false;
  private ended = false;
  private live = false;
  // Set by the end marker: frames still in the decoder are drawn, but only the sender's own new
  // configuration or key frame says that it mirrors again.
  private awaitingSender = false;
  private drawn = false;
  private lastDraw = 0;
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
      stream: this.stream,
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
    const canvas = env.createCanvas();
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
    this.canvas = canvas;
    this.context2d = context2d;
    this.stream = stream;
    this.track = track;
    this.decoder = new AirPlayVideoDecoder(env.video, this.stats, {
      onFrame: (frame) => this.draw(frame),
      onFatal: (kind, cause) => this.end(kind, cause),
    });

    let resumed: Promise<void> = Promise.resolve();
    if (this.options.withAudio) {
      const audio = env.createAudioContext();
      this.audio = audio;
      this.destination = audio.createMediaStreamDestination();
      for (const t of this.destination.stream.getAudioTracks()) stream.addTrack(t);
      resumed = audio.resume();
    }

    this.sessionId = env.randomUUID();
    this.timers.push(setInterval(() => env.console.info(`[airplay] ${this.report()}`), REPORT_INTERVAL_MS));
    this.timers.push(setInterval(() => this.repeatPicture(), REDRAW_INTERVAL_MS));
    this.removers.push(
      env.onPageActive(() => {
        if (this.audio?.state === 'suspended') this.audio.resume().catch(() => {});
      }),
    );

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
      await this.waitForAudio(resumed);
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

  private async waitForAudio(resumed: Promise<void>): Promise<void> {
    const audio = this.audio;
    if (!audio) return;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const limit = new Promise<never>((_, reject) => {
      timer = setTimeout(() => reject(new AirPlayError(Cause.AudioResumeTimeout)), AUDIO_RESUME_LIMIT_MS);
    });
    try {
      await Promise.race([resumed, limit]);
    } finally {
      clearTimeout(timer);
    }
    await audio.audioWorklet.addModule(this.env.workletUrl);
    if (this.stopped) throw new AirPlayError(Cause.Cancelled);
    const node = this.env.createWorkletNode(audio, PCM_PROCESSOR_NAME, {
      numberOfInputs: 0,
      numberOfOutputs: 1,
      outputChannelCount: [2],
    });
    this.node = node;
    node.connect(this.destination!);
    if (this.options.monitorAudio) node.connect(audio.destination);
    node.port.onmessage = (event: MessageEvent<PcmProcessorReply>) => this.fromWorklet(event.data);
    node.onprocessorerror = () => this.end('failed', Cause.AudioProcessorError);
  }

  private fromWorklet(message: PcmProcessorReply): void {
    if ('acceptedSeconds' in message) {
      this.secondsInFlight = Math.max(0, this.secondsInFlight - message.acceptedSeconds);
      return;
    }
    this.workletDropped = message.dropped;
    this.stats.shedAudio = this.shedFrames + this.workletDropped;
    this.stats.audioUnderruns = message.underruns;
    this.stats.audioBufferedMs = message.bufferedMs;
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
      if (packet.kind === PacketKind.AudioParams) this.audioParams(packet.payload);
      else if (packet.kind === PacketKind.AudioPcm) this.audioPcm(packet.payload, packet.timestamp);
    }
    // Each frame is walked once, for the skip rule, the sender's return and the decoder alike.
    const frames = packets.map((p) => (p.kind === PacketKind.VideoFrame ? new AvcFrame(p.payload) : null));
    const firstKept = this.firstKeptFrame(packets, frames);
    for (let i = 0; i < packets.length && !this.stopped; i++) {
      const packet = packets[i];
      const frame = frames[i];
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

  private audioParams(payload: Uint8Array): void {
    if (payload.length !== 5) throw new AirPlayError(Cause.InvalidAudio);
    const rate = new DataView(payload.buffer, payload.byteOffset, 5).getUint32(0, true);
    const channels = payload[4];
    if (rate < MIN_RATE || rate > MAX_RATE || channels < 1 || channels > 2) throw new AirPlayError(Cause.InvalidAudio);
    this.rate = rate;
    this.channels = channels;
    this.post({ type: 'format', rate });
  }

  // `dropped`: the PCM frames the native side could not queue so far in this session.
  private audioPcm(payload: Uint8Array, dropped: bigint): void {
    this.stats.queueDropped = Number(dropped);
    if (!this.node || this.audio?.state !== 'running') return;
    const frameBytes = 4 * this.channels;
    if (payload.length === 0 || payload.length % frameBytes !== 0) throw new AirPlayError(Cause.InvalidAudio);
    this.stats.audioPackets += 1;
    const frames = payload.length / frameBytes;
    const seconds = frames / this.rate;
    if (this.secondsInFlight + seconds > MAX_AUDIO_IN_FLIGHT_S) {
      this.shedFrames += frames;
      this.stats.shedAudio = this.shedFrames + this.workletDropped;
      return;
    }
    this.secondsInFlight += seconds;
    const samples = toSamples(payload);
    this.post({ type: 'pcm', samples, channels: this.channels }, [samples.buffer]);
  }

  private post(message: PcmProcessorMessage, transfer: Transferable[] = []): void {
    this.node?.port.postMessage(message, transfer);
  }

  private draw(frame: VideoFrame): void {
    try {
      if (this.stopped) return;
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
      this.lastDraw = this.env.now();
      this.stats.framesDrawn += 1;
      this.stats.frameWidth = width;
      this.stats.frameHeight = height;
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
    if (this.stopped || !this.drawn || this.track.readyState !== 'live') return;
    if (this.env.now() - this.lastDraw < REDRAW_INTERVAL_MS) return;
    try {
      this.context2d.drawImage(this.canvas, 0, 0);
      this.track.requestFrame!();
      this.lastDraw = this.env.now();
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
    if (this.node) {
      this.node.disconnect();
      this.node.port.postMessage({ type: 'stop' } satisfies PcmProcessorMessage);
      this.node.port.close();
    }
    for (const t of this.stream?.getTracks() ?? []) t.stop();
    this.audio?.close().catch(() => {});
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

function evenSize(value: number): number {
  return Math.max(2, Math.round(value / 2) * 2);
}

// Little-endian 32-bit floats, each finite one clamped to -1..1 and every other made 0.
function toSamples(payload: Uint8Array): Float32Array {
  const count = payload.length / 4;
  const samples = new Float32Array(count);
  const view = new DataView(payload.buffer, payload.byteOffset, payload.length);
  for (let i = 0; i < count; i++) {
    const v = view.getFloat32(i * 4, true);
    samples[i] = Number.isFinite(v) ? Math.min(1, Math.max(-1, v)) : 0;
  }
  return samples;
}

import {
  AirPlayError,
  Cause,
  PCM_PROCESSOR_NAME,
  type EndKind,
  type PcmProcessorMessage,
  type PcmProcessorReply,
} from './protocol';
import type { AirPlayStats } from './stats';

// What the audio output needs of the page; browserSourceEnvironment gives the real one.
export interface AudioPlatform {
  createAudioContext(): AudioContext;
  createWorkletNode(context: AudioContext, name: string, options: AudioWorkletNodeOptions): AudioWorkletNode;
  workletUrl: string;
}

export interface AudioFormat {
  rate: number;
  channels: number;
}

export interface AudioOutputOptions {
  // The sound also goes to the context's own output, for the user to listen.
  monitor: boolean;
  // A failure that ends the source.
  onFatal(kind: EndKind, cause: string): void;
}

export const AUDIO_CONTEXT_RATE = 48000;
export const AUDIO_RESUME_LIMIT_MS = 5000;
export const MAX_AUDIO_IN_FLIGHT_S = 0.35;
const MIN_RATE = 8000;
const MAX_RATE = 192000;

// The format an AudioParams payload announces; checked whether the source plays sound or not.
export function parseAudioParams(payload: Uint8Array): AudioFormat {
  if (payload.length !== 5) throw new AirPlayError(Cause.InvalidAudio);
  const rate = new DataView(payload.buffer, payload.byteOffset, 5).getUint32(0, true);
  const channels = payload[4];
  if (rate < MIN_RATE || rate > MAX_RATE || channels < 1 || channels > 2) throw new AirPlayError(Cause.InvalidAudio);
  return { rate, channels };
}

// The source's sound: an audio context whose media-stream destination gives the source's audio
// track, fed through the "airplay-pcm" worklet with at most 0.35 s in flight; PCM beyond that is
// shed here rather than piled up behind a stalled audio thread.
export class AudioOutput {
  private readonly context: AudioContext;
  private readonly destination: MediaStreamAudioDestinationNode;
  private readonly resumed: Promise<void>;
  private node: AudioWorkletNode | null = null;
  private format: AudioFormat = { rate: AUDIO_CONTEXT_RATE, channels: 2 };
  private secondsInFlight = 0;
  private shedFrames = 0;
  private workletDropped = 0;
  private closed = false;

  constructor(
    private readonly platform: AudioPlatform,
    private readonly stats: AirPlayStats,
    private readonly options: AudioOutputOptions,
  ) {
    this.context = platform.createAudioContext();
    this.destination = this.context.createMediaStreamDestination();
    this.resumed = this.context.resume();
  }

  get tracks(): MediaStreamTrack[] {
    return this.destination.stream.getAudioTracks();
  }

  // Waits at most 5 s for the context to resume, then loads the worklet and connects its node.
  async open(): Promise<void> {
    let timer: ReturnType<typeof setTimeout> | undefined;
    const limit = new Promise<never>((_, reject) => {
      timer = setTimeout(() => reject(new AirPlayError(Cause.AudioResumeTimeout)), AUDIO_RESUME_LIMIT_MS);
    });
    try {
      await Promise.race([this.resumed, limit]);
    } finally {
      clearTimeout(timer);
    }
    await this.context.audioWorklet.addModule(this.platform.workletUrl);
    if (this.closed) throw new AirPlayError(Cause.Cancelled);
    const node = this.platform.createWorkletNode(this.context, PCM_PROCESSOR_NAME, {
      numberOfInputs: 0,
      numberOfOutputs: 1,
      outputChannelCount: [2],
    });
    this.node = node;
    node.connect(this.destination);
    if (this.options.monitor) node.connect(this.context.destination);
    node.port.onmessage = (event: MessageEvent<PcmProcessorReply>) => this.fromWorklet(event.data);
    node.onprocessorerror = () => this.options.onFatal('failed', Cause.AudioProcessorError);
  }

  resumeIfSuspended(): void {
    if (this.context.state === 'suspended') this.context.resume().catch(() => {});
  }

  setFormat(format: AudioFormat): void {
    this.format = format;
    this.post({ type: 'format', rate: format.rate });
  }

  // Until the worklet is there and the context runs, PCM is dropped unchecked.
  play(payload: Uint8Array): void {
    if (!this.node || this.context.state !== 'running') return;
    const { rate, channels } = this.format;
    const frameBytes = 4 * channels;
    if (payload.length === 0 || payload.length % frameBytes !== 0) throw new AirPlayError(Cause.InvalidAudio);
    this.stats.audioPackets += 1;
    const frames = payload.length / frameBytes;
    const seconds = frames / rate;
    if (this.secondsInFlight + seconds > MAX_AUDIO_IN_FLIGHT_S) {
      this.shedFrames += frames;
      this.stats.shedAudio = this.shedFrames + this.workletDropped;
      return;
    }
    this.secondsInFlight += seconds;
    const samples = toSamples(payload);
    this.post({ type: 'pcm', samples, channels }, [samples.buffer]);
  }

  close(): void {
    if (this.closed) return;
    this.closed = true;
    if (this.node) {
      this.node.disconnect();
      this.node.port.postMessage({ type: 'stop' } satisfies PcmProcessorMessage);
      this.node.port.close();
    }
    this.context.close().catch(() => {});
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

  private post(message: PcmProcessorMessage, transfer: Transferable[] = []): void {
    this.node?.port.postMessage(message, transfer);
  }
}

// Little-endian 32-bit floats, each finite one clamped to -1..1 and every other made 0. The
// samples get a buffer of their own: the payload is a view into the batch, at any alignment, and
// the worklet is handed the samples' buffer whole.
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

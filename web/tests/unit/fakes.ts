// Fakes at the edges of the AirPlay source: the page bridge, the canvas and its track, the
// audio context and worklet node, the platform video decoder. Time comes from fake timers.
import type { SourceEnvironment } from '../../src/airplay/native_source';
import type { VideoDecoderLike, VideoPlatform } from '../../src/airplay/video_decoder';

export interface Entry {
  kind: number;
  timestamp?: bigint;
  payload?: Uint8Array | number[];
}

export function batch(entries: Entry[]): ArrayBuffer {
  const parts = entries.map((e) => {
    const payload = e.payload instanceof Uint8Array ? e.payload : new Uint8Array(e.payload ?? []);
    const out = new Uint8Array(4 + 9 + payload.length);
    const view = new DataView(out.buffer);
    view.setUint32(0, 9 + payload.length, true);
    out[4] = e.kind;
    view.setBigUint64(5, e.timestamp ?? 0n, true);
    out.set(payload, 13);
    return out;
  });
  const total = parts.reduce((n, p) => n + p.length, 0);
  const all = new Uint8Array(total);
  let at = 0;
  for (const p of parts) {
    all.set(p, at);
    at += p.length;
  }
  return all.buffer;
}

// An AVC decoder configuration record (High, level 4.0) with the given length size.
export function avcRecord(lengthSize = 4, profile = 0x64): Uint8Array {
  return new Uint8Array([1, profile, 0, 0x28, 0xfc | (lengthSize - 1), 0xe1, 0, 4, 0x67, 0x64, 0, 0x28, 1, 0, 2, 0x68, 0xee]);
}

// A frame of one NAL unit: an IDR slice (type 5) or a non-IDR slice (type 1).
export function frame(key: boolean, lengthSize = 4): Uint8Array {
  const unit = [key ? 0x65 : 0x41, 0x88, 0x84];
  const prefix = lengthSize === 4 ? [0, 0, 0, unit.length] : lengthSize === 2 ? [0, unit.length] : [unit.length];
  return new Uint8Array([...prefix, ...unit]);
}

export function params(rate: number, channels: number): number[] {
  return [rate & 255, (rate >> 8) & 255, (rate >> 16) & 255, rate >>> 24, channels];
}

export function pcm(values: number[]): Uint8Array {
  const out = new Uint8Array(values.length * 4);
  const view = new DataView(out.buffer);
  values.forEach((v, i) => view.setFloat32(i * 4, v, true));
  return out;
}

type Answer = { ok: unknown } | { error: string };

export class FakeBridge {
  calls: { command: string; args: unknown }[] = [];
  reads: Answer[] = [];
  startAnswer: () => Promise<unknown> = async () => ({ name: 'Orbelune-ABCDEF' });

  count(command: string): number {
    return this.calls.filter((c) => c.command === command).length;
  }

  invoke = (command: string, args?: unknown): Promise<unknown> => {
    this.calls.push({ command, args });
    if (command === 'start_native_airplay') return this.startAnswer();
    if (command === 'stop_native_airplay') return Promise.resolve(null);
    if (command === 'read_native_airplay') {
      const next = this.reads.shift();
      // With nothing queued the native read answers an empty batch after its one-second wait.
      if (!next) return new Promise((resolve) => setTimeout(() => resolve(new ArrayBuffer(0)), 1000));
      return 'ok' in next ? Promise.resolve(next.ok) : Promise.reject(next.error);
    }
    return Promise.reject(`command ${command} not found`);
  };
}

export class FakeDecoder implements VideoDecoderLike {
  state = 'unconfigured';
  decodeQueueSize = 0;
  ondequeue: ((this: unknown, event: Event) => unknown) | null = null;
  configs: VideoDecoderConfig[] = [];
  chunks: { type: string; timestamp: number }[] = [];
  resets = 0;
  constructor(readonly init: { output: (frame: VideoFrame) => void; error: (error: unknown) => void }) {}
  configure(config: VideoDecoderConfig) {
    this.configs.push(config);
    this.state = 'configured';
  }
  decode(chunk: EncodedVideoChunk) {
    this.chunks.push(chunk as unknown as { type: string; timestamp: number });
  }
  reset() {
    this.resets += 1;
    this.state = 'unconfigured';
  }
  close() {
    this.state = 'closed';
  }
  // The decoder hands out a frame of the given size for the chunk's timestamp.
  emit(timestamp: number, width = 640, height = 360): { closed: boolean } {
    const frame = { timestamp, displayWidth: width, displayHeight: height, closed: false, close() { this.closed = true; } };
    this.init.output(frame as unknown as VideoFrame);
    return frame;
  }
}

export const PAINT_MS = 16;

export class FakeVideoPlatform implements VideoPlatform {
  decoders: FakeDecoder[] = [];
  supported = (_config: VideoDecoderConfig) => true;
  supportQueries: VideoDecoderConfig[] = [];
  createDecoder(init: { output: (frame: VideoFrame) => void; error: (error: unknown) => void }) {
    const d = new FakeDecoder(init);
    this.decoders.push(d);
    return d;
  }
  async isConfigSupported(config: VideoDecoderConfig) {
    this.supportQueries.push(config);
    return this.supported(config);
  }
  createChunk(init: EncodedVideoChunkInit) {
    return { type: init.type, timestamp: init.timestamp } as unknown as EncodedVideoChunk;
  }
  now() {
    return Date.now();
  }
  // The display paints every 16 ms of the fake clock.
  nextPaint(callback: () => void) {
    const timer = setTimeout(callback, PAINT_MS);
    return () => clearTimeout(timer);
  }
  get current(): FakeDecoder {
    return this.decoders[this.decoders.length - 1];
  }
}

export class FakeTrack {
  readyState = 'live';
  frames = 0;
  constructor(readonly kind: string) {}
  requestFrame() {
    this.frames += 1;
  }
  stop() {
    this.readyState = 'ended';
  }
}

export class FakeAudio {
  state: AudioContextState = 'suspended';
  resumeNever = false;
  closed = false;
  // What the worklet received, cloned as a message port clones it, and the buffers handed over.
  posted: unknown[] = [];
  transferred: ArrayBuffer[] = [];
  node: { port: { onmessage: ((e: MessageEvent) => void) | null } } | null = null;
  context() {
    const self = this;
    return {
      get state() {
        return self.state;
      },
      destination: {},
      resume() {
        if (self.resumeNever) return new Promise<void>(() => {});
        self.state = 'running';
        return Promise.resolve();
      },
      close() {
        self.closed = true;
        self.state = 'closed';
        return Promise.resolve();
      },
      createMediaStreamDestination() {
        return { stream: { getAudioTracks: () => [new FakeTrack('audio')] } };
      },
      audioWorklet: { addModule: () => Promise.resolve() },
    } as unknown as AudioContext;
  }
  workletNode() {
    const self = this;
    const node = {
      port: {
        onmessage: null as ((e: MessageEvent) => void) | null,
        postMessage(message: unknown, transfer: Transferable[] = []) {
          self.posted.push(structuredClone(message, { transfer }));
          self.transferred.push(...(transfer as ArrayBuffer[]));
        },
        close() {},
      },
      onprocessorerror: null,
      connect() {},
      disconnect() {},
    };
    this.node = node;
    return node as unknown as AudioWorkletNode;
  }
  // The worklet's acknowledgement of everything posted so far.
  reply(message: unknown) {
    this.node?.port.onmessage?.({ data: message } as MessageEvent);
  }
}

export interface Fakes {
  env: SourceEnvironment;
  bridge: FakeBridge;
  video: FakeVideoPlatform;
  audio: FakeAudio;
  track: FakeTrack;
  drawn: number[][];
  log: { info: string[]; warn: string[] };
}

export function fakeEnvironment(): Fakes {
  const bridge = new FakeBridge();
  const video = new FakeVideoPlatform();
  const audio = new FakeAudio();
  const track = new FakeTrack('video');
  const tracks: FakeTrack[] = [track];
  const drawn: number[][] = [];
  const log = { info: [] as string[], warn: [] as string[] };
  const canvas = {
    width: 300,
    height: 150,
    getContext: () => ({
      fillStyle: '',
      fillRect() {},
      drawImage(_image: unknown, _x: number, _y: number, w?: number, h?: number) {
        if (w !== undefined && h !== undefined) drawn.push([w, h]);
      },
    }),
    captureStream: () => ({
      getVideoTracks: () => [track],
      getTracks: () => tracks,
      addTrack: (t: FakeTrack) => tracks.push(t),
    }),
  };
  let ids = 0;
  const env: SourceEnvironment = {
    bridge,
    enabled: true,
    video,
    createCanvas: () => canvas as unknown as HTMLCanvasElement,
    createAudioContext: () => audio.context(),
    createWorkletNode: () => audio.workletNode(),
    workletUrl: '/worklet.js',
    randomUUID: () => `00000000-0000-4000-8000-${String(++ids).padStart(12, '0')}`,
    now: () => Date.now(),
    onPageActive: () => () => {},
    console: { info: (m: string) => log.info.push(m), warn: (m: string) => log.warn.push(m) },
  };
  return { env, bridge, video, audio, track, drawn, log };
}

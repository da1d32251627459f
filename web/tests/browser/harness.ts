// The AirPlay source and its worklet in a real browser, under the page's security policy. The
// test puts beside this page a real x264 clip made by ffmpeg ("clip.h264", Annex B), ffmpeg's
// own picture of one of its frames ("reference.png") and "clip.json" (which frames to send, which
// one is the reference). The clip goes to the source as media batches from a fake bridge,
// starting at a delta frame. Results go to window.__result, and through "probe_report" when the
// desktop shell's bridge is there.
import { browserSourceEnvironment, workletUrl } from '../../src/airplay/browser_environment';
import { startNativeAirPlay } from '../../src/airplay/native_source';
import { PacketKind, PCM_PROCESSOR_NAME } from '../../src/airplay/protocol';

interface ClipPlan {
  firstFrame: number;
  lastFrame: number;
  referenceFrame: number;
  fps: number;
}

interface Bridge {
  invoke(command: string, args?: unknown): Promise<unknown>;
}

const violations: string[] = [];
document.addEventListener('securitypolicyviolation', (e) => violations.push(`${e.violatedDirective} ${e.blockedURI}`));

function nalUnits(stream: Uint8Array): Uint8Array[] {
  const units: Uint8Array[] = [];
  let start = -1;
  for (let i = 0; i + 2 < stream.length; i++) {
    if (stream[i] === 0 && stream[i + 1] === 0 && stream[i + 2] === 1) {
      if (start >= 0) {
        let end = i;
        while (end > start && stream[end - 1] === 0) end--;
        units.push(stream.subarray(start, end));
      }
      start = i + 3;
      i += 2;
    }
  }
  if (start >= 0) units.push(stream.subarray(start));
  return units;
}

// The AVC decoder configuration record and the frames as length-prefixed NAL units.
function toAvc(stream: Uint8Array): { record: Uint8Array; frames: Uint8Array[] } {
  let sps: Uint8Array | null = null;
  let pps: Uint8Array | null = null;
  const frames: Uint8Array[][] = [];
  let pending: Uint8Array[] = [];
  for (const unit of nalUnits(stream)) {
    const type = unit[0] & 31;
    if (type === 7) sps ??= unit;
    else if (type === 8) pps ??= unit;
    else if (type === 9) continue;
    else if (type === 1 || type === 5) {
      if (unit[1] & 0x80) {
        frames.push([...pending, unit]);
      } else {
        frames[frames.length - 1].push(unit);
      }
      pending = [];
    } else pending.push(unit);
  }
  if (!sps || !pps) throw new Error('no parameter sets in the clip');
  const record = new Uint8Array([
    1, sps[1], sps[2], sps[3], 0xff, 0xe1, sps.length >> 8, sps.length & 255, ...sps,
    1, pps.length >> 8, pps.length & 255, ...pps, 0xfd, 0xf8, 0xf8, 0,
  ]);
  return {
    record,
    frames: frames.map((units) => {
      const out = new Uint8Array(units.reduce((n, u) => n + 4 + u.length, 0));
      let at = 0;
      for (const u of units) {
        new DataView(out.buffer).setUint32(at, u.length);
        out.set(u, at + 4);
        at += 4 + u.length;
      }
      return out;
    }),
  };
}

function batch(entries: { kind: number; timestamp: bigint; payload: Uint8Array }[]): ArrayBuffer {
  const out = new Uint8Array(entries.reduce((n, e) => n + 13 + e.payload.length, 0));
  const view = new DataView(out.buffer);
  let at = 0;
  for (const e of entries) {
    view.setUint32(at, 9 + e.payload.length, true);
    out[at + 4] = e.kind;
    view.setBigUint64(at + 5, e.timestamp, true);
    out.set(e.payload, at + 13);
    at += 13 + e.payload.length;
  }
  return out.buffer;
}

function pixels(source: CanvasImageSource, width: number, height: number): Uint8ClampedArray {
  const canvas = document.createElement('canvas');
  canvas.width = width;
  canvas.height = height;
  const context = canvas.getContext('2d', { willReadFrequently: true })!;
  context.drawImage(source, 0, 0, width, height);
  return context.getImageData(0, 0, width, height).data;
}

function meanDifference(a: Uint8ClampedArray, b: Uint8ClampedArray): number {
  let sum = 0;
  let count = 0;
  for (let i = 0; i < a.length; i += 4) {
    for (let c = 0; c < 3; c++) sum += Math.abs(a[i + c] - b[i + c]);
    count += 3;
  }
  return sum / count;
}

async function decodeClip() {
  const plan = (await (await fetch('clip.json')).json()) as ClipPlan;
  const clip = new Uint8Array(await (await fetch('clip.h264')).arrayBuffer());
  const reference = new Image();
  reference.src = 'reference.png';
  await reference.decode();
  const { record, frames } = toAvc(clip);
  const timestamp = (n: number) => BigInt(Math.round((n * 2 ** 32) / plan.fps)) + (5000n << 32n);
  const sent = [];
  for (let n = plan.firstFrame; n <= plan.lastFrame; n++)
    sent.push({ kind: PacketKind.VideoFrame, timestamp: timestamp(n), payload: frames[n] });
  // The stream joins at a delta frame: the first batch holds the configuration and the frames
  // up to the key frame, the second the key frame and those after it.
  const split = plan.referenceFrame - plan.firstFrame;
  const answers: ArrayBuffer[] = [
    batch([{ kind: PacketKind.VideoConfig, timestamp: timestamp(plan.firstFrame), payload: record }, ...sent.slice(0, split)]),
    batch(sent.slice(split)),
  ];
  const calls: string[] = [];
  const bridge: Bridge = {
    invoke: (command) => {
      calls.push(command);
      if (command === 'start_native_airplay') return Promise.resolve({ name: 'Orbelune-C0FFEE' });
      if (command === 'read_native_airplay') {
        const next = answers.shift();
        return next ? Promise.resolve(next) : new Promise((resolve) => setTimeout(() => resolve(new ArrayBuffer(0)), 200));
      }
      return Promise.resolve(null);
    },
  };
  let canvas: HTMLCanvasElement | null = null;
  const env = browserSourceEnvironment(bridge, true);
  const createCanvas = env.createCanvas;
  env.createCanvas = () => (canvas = createCanvas());
  let first: Uint8ClampedArray | null = null;
  const ends: string[] = [];
  const drawn = new Promise<void>((resolve) => {
    void startNativeAirPlay(
      {
        onFrame: () => {
          first = pixels(canvas!, canvas!.width, canvas!.height);
          resolve();
        },
        onEnded: (kind, line) => ends.push(`${kind}: ${line}`),
      },
      env,
    ).then((source) => {
      (window as unknown as { __source: unknown }).__source = source;
    }, (e: unknown) => ends.push(`start: ${String(e)}`));
  });
  const outcome = await Promise.race([drawn.then(() => 'drawn'), new Promise((r) => setTimeout(() => r('timeout'), 45000))]);
  const source = (window as unknown as { __source?: { report(): string; stop(): void } }).__source;
  // Give the frames after the key frame their time to be decoded and drawn too.
  await new Promise((r) => setTimeout(r, 1000));
  const report = source?.report() ?? '';
  source?.stop();
  const width = canvas ? (canvas as HTMLCanvasElement).width : 0;
  const height = canvas ? (canvas as HTMLCanvasElement).height : 0;
  const expected = pixels(reference, reference.naturalWidth, reference.naturalHeight);
  return {
    outcome,
    report,
    ends,
    calls: [...new Set(calls)],
    size: [width, height],
    referenceSize: [reference.naturalWidth, reference.naturalHeight],
    difference: first && width === reference.naturalWidth ? meanDifference(first, expected) : -1,
  };
}

// The worklet in an offline context: a 1 kHz sine at 44.1 kHz in 352-frame messages.
async function renderSine() {
  const rate = 48000;
  const context = new OfflineAudioContext(2, rate, rate);
  await context.audioWorklet.addModule(workletUrl);
  const node = new AudioWorkletNode(context, PCM_PROCESSOR_NAME, {
    numberOfInputs: 0,
    numberOfOutputs: 1,
    outputChannelCount: [2],
  });
  node.connect(context.destination);
  const sourceRate = 44100;
  const block = 352;
  const messages = Math.floor((0.3 * sourceRate) / block);
  let accepted = 0;
  const allAccepted = new Promise<void>((resolve) => {
    node.port.onmessage = (e: MessageEvent<{ acceptedSeconds?: number }>) => {
      if (e.data.acceptedSeconds !== undefined && ++accepted === messages) resolve();
    };
  });
  node.port.postMessage({ type: 'format', rate: sourceRate });
  let phase = 0;
  for (let m = 0; m < messages; m++) {
    const samples = new Float32Array(block * 2);
    for (let i = 0; i < block; i++) {
      samples[2 * i] = samples[2 * i + 1] = 0.5 * Math.sin(phase);
      phase += (2 * Math.PI * 1000) / sourceRate;
    }
    node.port.postMessage({ type: 'pcm', samples, channels: 2 }, [samples.buffer]);
  }
  await Promise.race([allAccepted, new Promise((r) => setTimeout(r, 10000))]);
  const rendered = await context.startRendering();
  const left = rendered.getChannelData(0);
  const right = rendered.getChannelData(1);
  // The middle 0.2 s: after the fade-in, before the buffer runs out.
  const from = Math.round(0.02 * rate);
  const to = Math.round(0.22 * rate);
  let crossings = 0;
  let peak = 0;
  let channelsDiffer = false;
  for (let i = from + 1; i < to; i++) {
    if (left[i - 1] < 0 && left[i] >= 0) crossings++;
    peak = Math.max(peak, Math.abs(left[i]));
    if (left[i] !== right[i]) channelsDiffer = true;
  }
  return { accepted, messages, frequency: crossings / ((to - from) / rate), peak, channelsDiffer };
}

async function main() {
  const bridge = (window as unknown as { __ORBELUNE__?: Bridge }).__ORBELUNE__;
  // In the desktop shell the window is shown, so the page is not a hidden one.
  await bridge?.invoke('close_splashscreen').catch(() => null);
  const result: Record<string, unknown> = {};
  try {
    result.decode = await decodeClip();
  } catch (e) {
    result.decode = { error: String(e) };
  }
  try {
    result.sine = await renderSine();
  } catch (e) {
    result.sine = { error: String(e) };
  }
  result.violations = violations;
  (window as unknown as { __result: unknown }).__result = result;
  document.getElementById('state')!.textContent = 'done';
  await bridge?.invoke('probe_report', { stage: 'playback', result }).catch(() => null);
}

void main();

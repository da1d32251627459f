// The "airplay-pcm" audio worklet processor: a short ring buffer of the source's PCM, played
// at the context's rate through a band-limited interpolator, with a slow drift correction that
// follows the two clocks and holds the buffer near its aim.
// It runs on the audio rendering thread: process() allocates nothing and posts only the
// once-a-second report.

import { PCM_PROCESSOR_NAME, type PcmProcessorMessage } from './protocol';

declare const sampleRate: number;
declare class AudioWorkletProcessor {
  readonly port: MessagePort;
}
declare function registerProcessor(name: string, processor: new () => AudioWorkletProcessor): void;

const CAPACITY_SECONDS = 0.35;
const TARGET_SECONDS = 0.08;
const MAX_DRIFT = 0.002;
const FADE_SECONDS = 0.005;
// A buffer that ran dry counts as an underrun only when the source's PCM comes back within this
// time: a stream that ended, or paused, starved nothing.
const UNDERRUN_SECONDS = 1;
const MIN_RATE = 8000;
const MAX_RATE = 192000;

// The interpolator: a Kaiser-windowed sinc of 48 taps at the source's rate (more when the source
// is faster than the context, whose band it must then fit), tabulated at 256 phases and blended
// linearly between them. At 48 kHz it is flat to 20 kHz and what it adds stays below -95 dB.
const HALF_TAPS = 24;
const PHASES = 256;
const KAISER_BETA = 10;

// The rate follows the arrival of the source's audio, estimated by a least-squares line through
// (context time, audio received) that forgets over two minutes: batches land in bunches, and a
// level read at any moment would make the rate dance to their rhythm.
const ARRIVAL_MEMORY_SECONDS = 120;
// No estimate before the arrivals span this long.
const ARRIVAL_WARMUP_SECONDS = 2;
// Audio lost or paused upstream moves the line instead of tilting it.
const ARRIVAL_JUMP_SECONDS = 0.05;
// On top, the level the buffer has whenever a batch has landed is steered to the aim: slowly
// near it, and never faster than it can be stopped at the rate's slew.
const LEVEL_SMOOTHING_SECONDS = 15;
const LEVEL_GAIN = 0.03;
// How fast the playback rate may change, per second: pitch glides of a few ppm are inaudible,
// and the sound stays clean over any tenth of a second.
const MAX_SLEW = 8e-6;
// The rate aimed at is smoothed first, so that the estimates' small steps become glides.
const WANTED_SMOOTHING_SECONDS = 4;
// How far from running dry or over a level that runs there is stopped, faster if need be.
const GUARD_SECONDS = 0.02;
const MIN_ROOM_SECONDS = 0.01;
// The aim rises at once so that the deepest recent dip between batches leaves this much
// buffered, up to MAX_AIM_SECONDS, and comes back to TARGET_SECONDS once such dips have not
// recurred for one to two DIP_MEMORY_SECONDS. Playing starts, and starts again after running
// dry, only once the buffer holds the aim.
const JITTER_MARGIN_SECONDS = 0.05;
const MAX_AIM_SECONDS = 0.2;
const DIP_MEMORY_SECONDS = 30;

function besselI0(x: number): number {
  let sum = 1;
  let term = 1;
  for (let k = 1; k < 64 && term > 1e-21 * sum; k++) {
    term *= (x / (2 * k)) ** 2;
    sum += term;
  }
  return sum;
}

interface Kernel {
  taps: number;
  // Frames read before and after the one at the read position.
  history: number;
  lookahead: number;
  // Per phase and tap: the coefficient and its step to the next phase.
  table: Float32Array;
}

// `scale` < 1 narrows the band to the context's when the source is faster.
function makeKernel(scale: number): Kernel {
  const half = Math.ceil(HALF_TAPS / scale);
  const taps = 2 * half;
  const history = half - 1;
  const norm = besselI0(KAISER_BETA);
  const tap = (x: number) => {
    const r = x / half;
    if (r <= -1 || r >= 1) return 0;
    const arg = Math.PI * scale * x;
    return ((arg === 0 ? 1 : Math.sin(arg) / arg) * besselI0(KAISER_BETA * Math.sqrt(1 - r * r))) / norm;
  };
  const rows = new Float64Array((PHASES + 1) * taps);
  for (let p = 0; p <= PHASES; p++) {
    let sum = 0;
    for (let k = 0; k < taps; k++) {
      // Distance from the output instant to tap k, in source frames.
      const x = k - history - p / PHASES;
      // At whole frames, in the source's own band, the sinc is exactly that frame: a step of 1
      // plays the samples as they are.
      const h = scale === 1 && (p === 0 || p === PHASES) ? (x === 0 ? 1 : 0) : tap(x);
      rows[p * taps + k] = h;
      sum += h;
    }
    for (let k = 0; k < taps; k++) rows[p * taps + k] /= sum;
  }
  const table = new Float32Array(PHASES * taps * 2);
  for (let i = 0; i < PHASES * taps; i++) {
    table[2 * i] = rows[i];
    table[2 * i + 1] = rows[i + taps] - rows[i];
  }
  return { taps, history, lookahead: half, table };
}

// A least-squares line through (context time, seconds of audio received minus that time), a
// point per batch, whose old points fade over ARRIVAL_MEMORY_SECONDS. Its slope is how much
// faster the source's clock runs than the context's.
class ArrivalLine {
  drift = 0;
  // The slope's standard error.
  driftError = Infinity;
  private first = -1;
  private last = 0;
  // Weighted sums, with times counted back from the latest point.
  private w = 0;
  private t = 0;
  private tt = 0;
  private z = 0;
  private zz = 0;
  private tz = 0;

  // Seconds since the first point.
  span(now: number): number {
    return this.first < 0 ? 0 : now - this.first;
  }

  add(now: number, z: number): void {
    if (this.first < 0) this.first = now;
    const dt = now - this.last;
    this.last = now;
    this.tt += dt * (dt * this.w - 2 * this.t);
    this.tz -= dt * this.z;
    this.t -= dt * this.w;
    const fade = Math.exp(-dt / ARRIVAL_MEMORY_SECONDS);
    this.w *= fade;
    this.t *= fade;
    this.tt *= fade;
    this.z *= fade;
    this.zz *= fade;
    this.tz *= fade;
    const warm = this.span(now) >= ARRIVAL_WARMUP_SECONDS;
    if (warm) {
      const jump = z - this.value();
      if (Math.abs(jump) > ARRIVAL_JUMP_SECONDS) {
        this.zz += jump * (2 * this.z + jump * this.w);
        this.z += jump * this.w;
        this.tz += jump * this.t;
      }
    }
    this.w += 1;
    this.z += z;
    this.zz += z * z;
    const spread = this.w * this.tt - this.t * this.t;
    if (!warm || !(spread > 0) || this.w <= 2) return;
    const slope = this.slope();
    this.drift = Math.min(MAX_DRIFT, Math.max(-MAX_DRIFT, slope));
    const residual = this.zz - (this.z * this.z) / this.w - slope * (this.tz - (this.t * this.z) / this.w);
    this.driftError = Math.sqrt((Math.max(0, residual) / (this.w - 2)) * (this.w / spread));
  }

  private slope(): number {
    const spread = this.w * this.tt - this.t * this.t;
    return spread > 0 ? (this.w * this.tz - this.t * this.z) / spread : 0;
  }

  // The line's value at the latest point.
  private value(): number {
    return this.w > 0 ? (this.z - this.slope() * this.t) / this.w : 0;
  }
}

class AirPlayPcmProcessor extends AudioWorkletProcessor {
  private rate = sampleRate;
  private capacity = 0;
  // The ring holds capacity frames ahead of `read` and the kernel's history behind it; its
  // first `taps` frames are repeated past its end, so the kernel reads without wrapping.
  private ringLength = 0;
  private left = new Float32Array(0);
  private right = new Float32Array(0);
  private kernel: Kernel = { taps: 0, history: 0, lookahead: 0, table: new Float32Array(0) };
  private target = 0;
  private read = 0;
  private size = 0;
  private phase = 0;
  private gain = 0;
  private started = false;
  private closed = false;
  private underruns = 0;
  // Frames played dry since the buffer ran out, while that may still turn out to be an underrun.
  private dryFrames = -1;
  private dropped = 0;
  private reportFrames = 0;

  // Context frames rendered since "format", and source frames received.
  private clock = 0;
  private received = 0;
  private arrived = false;
  private line = new ArrivalLine();
  // The level right after the latest batch landed, and right before it.
  private landed = 0;
  private beforeBatch = 0;
  private hasLanded = false;
  private receivedBefore = 0;
  // The deepest dips between batches in this and the previous DIP_MEMORY_SECONDS.
  private dipNow = 0;
  private dipBefore = 0;
  private dipClock = 0;
  private aim = 0;
  private smoothedLanded = -1;
  private correction = 0;
  private smoothedWanted = 0;

  constructor() {
    super();
    this.resize(sampleRate);
    this.port.onmessage = (event: MessageEvent<PcmProcessorMessage>) => this.receive(event.data);
  }

  private resize(rate: number): void {
    this.rate = rate;
    this.capacity = Math.ceil(rate * CAPACITY_SECONDS);
    this.kernel = makeKernel(Math.min(1, sampleRate / rate));
    this.ringLength = this.capacity + this.kernel.taps;
    this.left = new Float32Array(this.ringLength + this.kernel.taps);
    this.right = new Float32Array(this.ringLength + this.kernel.taps);
    this.target = Math.ceil(rate * TARGET_SECONDS);
    this.read = 0;
    this.size = 0;
    this.phase = 0;
    this.gain = 0;
    this.started = false;
    this.dryFrames = -1;
    this.clock = 0;
    this.received = 0;
    this.arrived = false;
    this.line = new ArrivalLine();
    this.landed = this.beforeBatch = 0;
    this.hasLanded = false;
    this.receivedBefore = 0;
    this.dipNow = this.dipBefore = 0;
    this.dipClock = 0;
    this.aim = this.target;
    this.smoothedLanded = -1;
    this.correction = 0;
    this.smoothedWanted = 0;
  }

  private receive(message: PcmProcessorMessage): void {
    if (!message || typeof message !== 'object') return;
    if (message.type === 'stop') {
      this.closed = true;
    } else if (message.type === 'format') {
      const rate = message.rate;
      if (typeof rate === 'number' && Number.isFinite(rate) && rate >= MIN_RATE && rate <= MAX_RATE) this.resize(rate);
    } else if (message.type === 'pcm') {
      const { samples, channels } = message;
      if (samples instanceof Float32Array && (channels === 1 || channels === 2)) this.append(samples, channels);
    }
  }

  private append(samples: Float32Array, channels: number): void {
    const frames = Math.floor(samples.length / channels);
    if (this.dryFrames >= 0) {
      this.underruns += 1;
      // The wait that ran the buffer dry is a dip as deep as the level it had, and more.
      this.noteDip(this.landed + this.dryFrames * (this.rate / sampleRate));
      this.dryFrames = -1;
    }
    this.port.postMessage({ acceptedSeconds: frames / this.rate });
    if (frames === 0) return;
    this.received += frames;
    this.arrived = true;
    const capacity = this.capacity;
    const ringLength = this.ringLength;
    const skip = Math.max(0, frames - capacity);
    const discard = Math.max(0, this.size + frames - skip - capacity);
    if (skip > 0 || discard > 0) {
      this.read = (this.read + discard) % ringLength;
      this.size -= discard;
      this.dropped += discard + skip;
      this.gain = 0;
    }
    let write = (this.read + this.size) % ringLength;
    const last = channels - 1;
    const taps = this.kernel.taps;
    for (let f = skip; f < frames; f++) {
      const l = samples[f * channels];
      const r = samples[f * channels + last];
      this.left[write] = l;
      this.right[write] = r;
      if (write < taps) {
        this.left[write + ringLength] = l;
        this.right[write + ringLength] = r;
      }
      write = write + 1 === ringLength ? 0 : write + 1;
    }
    this.size += frames - skip;
  }

  private noteDip(frames: number): void {
    if (frames > this.dipNow) this.dipNow = frames;
  }

  // Once per quantum, playing or not: the aim also decides when playing starts.
  private updateAim(): void {
    if (this.clock - this.dipClock >= sampleRate * DIP_MEMORY_SECONDS) {
      this.dipClock = this.clock;
      this.dipBefore = this.dipNow;
      this.dipNow = 0;
    }
    const dip = Math.max(this.dipNow, this.dipBefore);
    const maxAim = Math.ceil(this.rate * MAX_AIM_SECONDS);
    this.aim = Math.min(maxAim, Math.max(this.target, dip + this.rate * JITTER_MARGIN_SECONDS));
  }

  // Once per quantum while playing: where the level stands against the aim, and the rate.
  private steer(n: number): void {
    if (this.line.span(this.clock / sampleRate) < ARRIVAL_WARMUP_SECONDS) return;
    const dip = Math.max(this.dipNow, this.dipBefore);
    const seconds = n / sampleRate;
    if (this.smoothedLanded < 0) this.smoothedLanded = this.landed;
    this.smoothedLanded += (this.landed - this.smoothedLanded) * (seconds / LEVEL_SMOOTHING_SECONDS);
    const error = (this.smoothedLanded - this.aim) / this.rate;
    const distance = Math.abs(error);
    // Far from the aim, the fastest approach that half the slew can still bring to a stop there.
    const push = Math.min(LEVEL_GAIN * distance, Math.sqrt(MAX_SLEW * distance));
    const drift = this.line.drift;
    const wanted = Math.min(MAX_DRIFT, Math.max(-MAX_DRIFT, drift + (error < 0 ? -push : push)));
    // A level surely running toward the dips' floor or the ring's end is stopped GUARD_SECONDS
    // short of it, however fast the rate must then change: clocks can be much further apart
    // than usual.
    let slewPerSecond = MAX_SLEW;
    const velocity = drift - this.correction;
    const sure = Math.max(0, Math.abs(velocity) - 2 * this.line.driftError);
    if (sure > 0) {
      const room = (velocity < 0 ? this.landed - dip : this.capacity - this.landed) / this.rate - GUARD_SECONDS;
      slewPerSecond = Math.max(slewPerSecond, (sure * sure) / (2 * Math.max(MIN_ROOM_SECONDS, room)));
    }
    this.smoothedWanted += (wanted - this.smoothedWanted) * Math.min(1, seconds / WANTED_SMOOTHING_SECONDS);
    const slew = slewPerSecond * seconds;
    this.correction += Math.min(slew, Math.max(-slew, this.smoothedWanted - this.correction));
  }

  process(_inputs: Float32Array[][], outputs: Float32Array[][]): boolean {
    if (this.closed) return false;
    const output = outputs[0];
    if (!output || output.length === 0) return true;
    for (let c = 0; c < output.length; c++) output[c].fill(0);
    const out0 = output[0];
    const out1 = output.length > 1 ? output[1] : null;
    const n = out0.length;
    if (this.arrived) {
      this.arrived = false;
      this.line.add(this.clock / sampleRate, this.received / this.rate - this.clock / sampleRate);
      if (this.started && this.hasLanded) this.noteDip(this.landed - this.beforeBatch);
      // A sender that sends in lumps sends the next about a lump later: what landed at once is a
      // wait the buffer must ride out, known before the first such wait has been seen.
      this.noteDip(this.received - this.receivedBefore);
      this.receivedBefore = this.received;
      this.landed = this.size;
      this.hasLanded = true;
    }
    this.updateAim();
    if (!this.started && this.size >= this.aim) this.started = true;
    const rate = this.rate;
    if (this.started) this.steer(n);
    const step = (rate / sampleRate) * (1 + this.correction);
    if (this.started) {
      const { taps, history, lookahead, table } = this.kernel;
      const needed = Math.max(lookahead + 1, Math.ceil(step));
      const fadeIn = 1 / (sampleRate * FADE_SECONDS);
      const fadeFrames = rate * FADE_SECONDS;
      const ringLength = this.ringLength;
      const left = this.left;
      const right = this.right;
      for (let i = 0; i < n; i++) {
        if (this.size < needed) {
          this.started = false;
          this.gain = 0;
          this.dryFrames = 0;
          break;
        }
        // The fade-out counts only what is left to play, not the kernel's lookahead.
        this.gain = Math.min(1, this.gain + fadeIn, (this.size - lookahead) / fadeFrames);
        const at = this.phase * PHASES;
        const row = Math.floor(at);
        const blend = at - row;
        let from = this.read - history;
        if (from < 0) from += ringLength;
        let k = row * taps * 2;
        let sumLeft = 0;
        let sumRight = 0;
        const end = from + taps;
        for (let j = from; j < end; j++, k += 2) {
          const c = table[k] + blend * table[k + 1];
          sumLeft += left[j] * c;
          sumRight += right[j] * c;
        }
        out0[i] = sumLeft * this.gain;
        if (out1) out1[i] = sumRight * this.gain;
        const next = this.phase + step;
        const whole = Math.floor(next);
        this.phase = next - whole;
        if (whole > 0) {
          this.read = (this.read + whole) % ringLength;
          this.size -= whole;
        }
      }
    }
    this.beforeBatch = this.size;
    this.clock += n;
    if (this.dryFrames >= 0) {
      this.dryFrames += n;
      if (this.dryFrames > sampleRate * UNDERRUN_SECONDS) this.dryFrames = -1;
    }
    this.reportFrames += n;
    if (this.reportFrames >= sampleRate) {
      this.reportFrames = 0;
      this.port.postMessage({ underruns: this.underruns, dropped: this.dropped, bufferedMs: (this.size / rate) * 1000 });
    }
    return true;
  }
}

registerProcessor(PCM_PROCESSOR_NAME, AirPlayPcmProcessor);

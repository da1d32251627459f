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
const MAX_DRIFT = 0.002;
const FADE_SECONDS = 0.005;
// A buffer that ran dry counts as an underrun only when the source's PCM comes back within this
// time: a stream that ended, or paused, starved nothing.
const UNDERRUN_SECONDS = 1;
const MIN_RATE = 8000;
const MAX_RATE = 192000;

// The interpolator: a Kaiser-windowed sinc of 48 taps at the source's rate (more when the source
// is faster than the context, whose band it must then fit), tabulated at 256 phases and blended
// linearly between them. At 48 kHz it is flat to 20 kHz, and what it adds to 1 and 3 kHz stays
// below -95 dB once the rate has settled. High tones show the rate's glide as well: a 16 kHz tone
// from 44.1 kHz stays below -85 dB over every tenth of a second at the settled slew (-88 dB).
const HALF_TAPS = 24;
const PHASES = 256;
const KAISER_BETA = 10;

// The rate follows the arrival of the source's audio, estimated by a least-squares line through
// (context time, audio received) that forgets over two minutes. Each point is the most audio
// received, against the context's clock, within one ARRIVAL_BUCKET_SECONDS: a batch can only be
// late, never early, so the upper edge is where the sender's clock shows, and the reads' rhythm
// and a sender's stalls fall away below it.
const ARRIVAL_MEMORY_SECONDS = 120;
const ARRIVAL_BUCKET_SECONDS = 1;
// No estimate before the arrivals span this long.
const ARRIVAL_WARMUP_SECONDS = 2;
// Audio lost or paused upstream moves the line instead of tilting it.
const ARRIVAL_JUMP_SECONDS = 0.05;
// On top, the level the buffer has whenever a batch has landed is steered to the aim: gently
// within LEVEL_BAND_SECONDS of it, where the rate stays where the clocks are, and faster beyond,
// where a buffer that ran dry or the clocks' first difference is made good.
const LEVEL_SMOOTHING_SECONDS = 5;
const LEVEL_GAIN = 0.002;
const LEVEL_BAND_SECONDS = 0.02;
const RECOVERY_GAIN = 0.02;
// How fast the playback rate may change, per second. Settled, a glide of 1 ppm a second keeps a
// 16 kHz tone clean to -88 dB over any tenth of a second; a rate more than SETTLED_SPAN from the
// one wanted glides at RECOVERY_SLEW, still far below what is heard as a change of pitch.
const SETTLED_SLEW = 1e-6;
const RECOVERY_SLEW = 8e-6;
const SETTLED_SPAN = 60e-6;
// How far from running dry or over a level that runs there is stopped, faster if need be.
const GUARD_SECONDS = 0.02;
const MIN_ROOM_SECONDS = 0.01;
// From the start the aim covers the longest wait an honest stream makes the page sit through: a
// sender that stalls for up to STALL_SECONDS, and a packet lost on the way, whose resend is asked
// for when the next packet shows the hole and asked for again a quarter of the receiver's
// 32-packet window later (62 ms at 44.1 kHz) if the first answer was lost too.
const STALL_SECONDS = 0.06;
const RESEND_SECONDS = 0.075;
const AIM_MARGIN_SECONDS = 0.015;
// Waits longer than those (a sender that sends in lumps, a worse network) raise the aim at once
// so that the deepest recent dip between batches leaves JITTER_MARGIN_SECONDS buffered, up to
// MAX_AIM_SECONDS. Once such dips have not recurred for one to two DIP_MEMORY_SECONDS the aim
// comes back, at AIM_FALL_RATE: a level that follows it slowly keeps the rate where the clocks are.
const JITTER_MARGIN_SECONDS = 0.05;
const MAX_AIM_SECONDS = 0.25;
const DIP_MEMORY_SECONDS = 30;
const AIM_FALL_RATE = 20e-6;
// Playing starts once the buffer holds the aim. After running dry it starts again as soon as the
// buffer holds what the loop can keep from running dry at the usual spacing of batches: the
// largest lump a batch has brought lately and a guard, at least RESUME_SECONDS; the loop then
// fills up to the aim by playing slower.
const RESUME_SECONDS = 0.04;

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
  // The aim the buffer starts with and comes back to.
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
  // Ran dry, and not yet playing again.
  private resuming = false;
  private dropped = 0;
  private reportFrames = 0;

  // Context frames rendered since "format", and source frames received.
  private clock = 0;
  private received = 0;
  private arrived = false;
  private line = new ArrivalLine();
  // The arrival bucket that ends at context frame `bucketEnd`: its highest point so far.
  private bucketEnd = 0;
  private bucketAt = -1;
  private bucketMax = 0;
  // The level right after the latest batch landed, and right before it.
  private landed = 0;
  private beforeBatch = 0;
  private hasLanded = false;
  private receivedBefore = 0;
  // The deepest dips between batches in this and the previous DIP_MEMORY_SECONDS.
  private dipNow = 0;
  private dipBefore = 0;
  private dipClock = 0;
  // The largest lumps a batch brought, over the same spans as the dips.
  private lumpNow = 0;
  private lumpBefore = 0;
  private aim = 0;
  private smoothedLanded = -1;
  private correction = 0;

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
    this.target = Math.ceil(rate * (STALL_SECONDS + RESEND_SECONDS + AIM_MARGIN_SECONDS));
    this.read = 0;
    this.size = 0;
    this.phase = 0;
    this.gain = 0;
    this.started = false;
    this.dryFrames = -1;
    this.resuming = false;
    this.clock = 0;
    this.received = 0;
    this.arrived = false;
    this.line = new ArrivalLine();
    this.bucketEnd = 0;
    this.bucketAt = -1;
    this.bucketMax = 0;
    this.landed = this.beforeBatch = 0;
    this.hasLanded = false;
    this.receivedBefore = 0;
    this.dipNow = this.dipBefore = 0;
    this.dipClock = 0;
    this.lumpNow = this.lumpBefore = 0;
    this.aim = this.target;
    this.smoothedLanded = -1;
    this.correction = 0;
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
  private updateAim(n: number): void {
    if (this.clock - this.dipClock >= sampleRate * DIP_MEMORY_SECONDS) {
      this.dipClock = this.clock;
      this.dipBefore = this.dipNow;
      this.dipNow = 0;
      this.lumpBefore = this.lumpNow;
      this.lumpNow = 0;
    }
    const dip = Math.max(this.dipNow, this.dipBefore);
    const maxAim = Math.ceil(this.rate * MAX_AIM_SECONDS);
    const aim = Math.min(maxAim, Math.max(this.target, dip + this.rate * JITTER_MARGIN_SECONDS));
    const fall = this.started ? this.rate * AIM_FALL_RATE * (n / sampleRate) : Infinity;
    this.aim = Math.max(aim, this.aim - fall);
  }

  // What the buffer must hold to start playing: the aim at first, less after running dry.
  private startLevel(): number {
    if (!this.resuming) return this.aim;
    const lump = Math.max(this.lumpNow, this.lumpBefore);
    const resume = Math.max(this.rate * RESUME_SECONDS, lump + this.rate * GUARD_SECONDS);
    return Math.min(this.aim, Math.ceil(resume));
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
    // Far from the aim, no faster an approach than half the recovery slew can bring to a stop there.
    const push = Math.min(
      LEVEL_GAIN * Math.min(distance, LEVEL_BAND_SECONDS) + RECOVERY_GAIN * Math.max(0, distance - LEVEL_BAND_SECONDS),
      Math.sqrt(RECOVERY_SLEW * distance),
    );
    // An estimate hardly surer than its own error counts for little: on one clock the rate stays
    // put while the line is young.
    const estimate = this.line.drift;
    const doubt = 3 * this.line.driftError;
    const trust = estimate === 0 ? 0 : (estimate * estimate) / (estimate * estimate + doubt * doubt);
    const wanted = Math.min(MAX_DRIFT, Math.max(-MAX_DRIFT, estimate * trust + (error < 0 ? -push : push)));
    let slewPerSecond = Math.abs(wanted - this.correction) > SETTLED_SPAN ? RECOVERY_SLEW : SETTLED_SLEW;
    // A level surely running toward the dips' floor or the ring's end is stopped GUARD_SECONDS
    // short of it, however fast the rate must then change: clocks can be much further apart
    // than usual.
    const velocity = estimate - this.correction;
    const sure = Math.max(0, Math.abs(velocity) - doubt);
    if (sure > 0) {
      const room = (velocity < 0 ? this.landed - dip : this.capacity - this.landed) / this.rate - GUARD_SECONDS;
      slewPerSecond = Math.max(slewPerSecond, (sure * sure) / (2 * Math.max(MIN_ROOM_SECONDS, room)));
    }
    const slew = slewPerSecond * seconds;
    this.correction += Math.min(slew, Math.max(-slew, wanted - this.correction));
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
      const now = this.clock / sampleRate;
      const ahead = this.received / this.rate - now;
      if (this.bucketAt < 0 || ahead > this.bucketMax) {
        this.bucketAt = now;
        this.bucketMax = ahead;
      }
      if (this.started && this.hasLanded) this.noteDip(this.landed - this.beforeBatch);
      // A sender that sends in lumps sends the next about a lump later: what landed at once is a
      // wait the buffer must ride out, known before the first such wait has been seen.
      const lump = this.received - this.receivedBefore;
      this.noteDip(lump);
      // What piled up before playing started is no lump the sender makes.
      if (this.started && lump > this.lumpNow) this.lumpNow = lump;
      this.receivedBefore = this.received;
      this.landed = this.size;
      this.hasLanded = true;
    }
    if (this.clock >= this.bucketEnd) {
      if (this.bucketAt >= 0) this.line.add(this.bucketAt, this.bucketMax);
      this.bucketAt = -1;
      this.bucketEnd = this.clock + sampleRate * ARRIVAL_BUCKET_SECONDS;
    }
    this.updateAim(n);
    if (!this.started && this.size >= this.startLevel()) {
      this.started = true;
      this.resuming = false;
    }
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
          this.resuming = true;
          this.smoothedLanded = -1;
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
      if (this.dryFrames > sampleRate * UNDERRUN_SECONDS) {
        this.dryFrames = -1;
        this.resuming = false;
      }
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

// The "airplay-pcm" audio worklet processor: a short ring buffer of the source's PCM, played
// at the context's rate with a bounded drift correction that holds the buffer near 80 ms.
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
const DRIFT_GAIN = 0.02;
const MAX_DRIFT = 0.002;
const FADE_SECONDS = 0.005;
// A buffer that ran dry counts as an underrun only when the source's PCM comes back within this
// time: a stream that ended, or paused, starved nothing.
const UNDERRUN_SECONDS = 1;
const MIN_RATE = 8000;
const MAX_RATE = 192000;

class AirPlayPcmProcessor extends AudioWorkletProcessor {
  private rate = sampleRate;
  private capacity = 0;
  private left = new Float32Array(0);
  private right = new Float32Array(0);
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

  constructor() {
    super();
    this.resize(sampleRate);
    this.port.onmessage = (event: MessageEvent<PcmProcessorMessage>) => this.receive(event.data);
  }

  private resize(rate: number): void {
    this.rate = rate;
    this.capacity = Math.ceil(rate * CAPACITY_SECONDS);
    this.left = new Float32Array(this.capacity);
    this.right = new Float32Array(this.capacity);
    this.target = Math.ceil(rate * TARGET_SECONDS);
    this.read = 0;
    this.size = 0;
    this.phase = 0;
    this.gain = 0;
    this.started = false;
    this.dryFrames = -1;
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
      this.dryFrames = -1;
    }
    this.port.postMessage({ acceptedSeconds: frames / this.rate });
    const capacity = this.capacity;
    const skip = Math.max(0, frames - capacity);
    const discard = Math.max(0, this.size + frames - skip - capacity);
    if (skip > 0 || discard > 0) {
      this.read = (this.read + discard) % capacity;
      this.size -= discard;
      this.dropped += discard + skip;
      this.gain = 0;
    }
    let write = (this.read + this.size) % capacity;
    const last = channels - 1;
    for (let f = skip; f < frames; f++) {
      this.left[write] = samples[f * channels];
      this.right[write] = samples[f * channels + last];
      write = write + 1 === capacity ? 0 : write + 1;
    }
    this.size += frames - skip;
  }

  process(_inputs: Float32Array[][], outputs: Float32Array[][]): boolean {
    if (this.closed) return false;
    const output = outputs[0];
    if (!output || output.length === 0) return true;
    for (let c = 0; c < output.length; c++) output[c].fill(0);
    const out0 = output[0];
    const out1 = output.length > 1 ? output[1] : null;
    const n = out0.length;
    if (!this.started && this.size >= this.target) this.started = true;
    const rate = this.rate;
    const drift = Math.min(MAX_DRIFT, Math.max(-MAX_DRIFT, ((this.size - this.target) / rate) * DRIFT_GAIN));
    const step = (rate / sampleRate) * (1 + drift);
    if (this.started) {
      const needed = Math.max(2, Math.ceil(step));
      const fadeIn = 1 / (sampleRate * FADE_SECONDS);
      const fadeFrames = rate * FADE_SECONDS;
      const capacity = this.capacity;
      const left = this.left;
      const right = this.right;
      for (let i = 0; i < n; i++) {
        if (this.size < needed) {
          this.started = false;
          this.gain = 0;
          this.dryFrames = 0;
          break;
        }
        this.gain = Math.min(1, this.gain + fadeIn, this.size / fadeFrames);
        const a = this.read;
        const b = a + 1 === capacity ? 0 : a + 1;
        const p = this.phase;
        out0[i] = (left[a] * (1 - p) + left[b] * p) * this.gain;
        if (out1) out1[i] = (right[a] * (1 - p) + right[b] * p) * this.gain;
        this.phase = p + step;
        const whole = Math.floor(this.phase);
        if (whole > 0) {
          this.read = (a + whole) % capacity;
          this.size -= whole;
          this.phase -= whole;
        }
      }
    }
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

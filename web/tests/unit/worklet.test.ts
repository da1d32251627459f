// The "airplay-pcm" processor in Node, with the audio worklet scope shimmed: sampleRate,
// AudioWorkletProcessor with a message port, registerProcessor.
import { beforeAll, describe, expect, test } from 'vitest';
import { dB, fitTone, seeded } from './tone_fit';

const CONTEXT_RATE = 48000;
const QUANTUM = 128;

interface Port {
  onmessage: ((event: { data: unknown }) => void) | null;
  sent: unknown[];
  postMessage(message: unknown): void;
}
interface Processor {
  port: Port;
  process(inputs: Float32Array[][], outputs: Float32Array[][]): boolean;
}

let Processor: new () => Processor;

beforeAll(async () => {
  const scope = globalThis as Record<string, unknown>;
  scope.sampleRate = CONTEXT_RATE;
  scope.AudioWorkletProcessor = class {
    port: Port = {
      onmessage: null,
      sent: [],
      postMessage(message: unknown) {
        this.sent.push(message);
      },
    };
  };
  scope.registerProcessor = (name: string, ctor: new () => Processor) => {
    if (name === 'airplay-pcm') Processor = ctor;
  };
  await import('../../src/airplay/airPlayPcm.worklet');
});

function send(p: Processor, message: unknown) {
  p.port.onmessage?.({ data: message });
}

function reports(p: Processor) {
  return p.port.sent.filter((m) => (m as { bufferedMs?: number }).bufferedMs !== undefined) as {
    underruns: number;
    dropped: number;
    bufferedMs: number;
  }[];
}

// AirPlay 1's packets: 352 frames at 44.1 kHz, as long at other rates.
const packetFrames = (rate: number) => Math.round((352 * rate) / 44100);
const AMPLITUDE = 0.5;

interface Feed {
  // The audio context's rate, 48 kHz unless said.
  context?: number;
  rate: number;
  // The sender's clock against the context's: +300e-6 makes 300 ppm more audio than due.
  clockError: number;
  seconds: number;
  hz: [number, number];
  // From then on a batch every 8 ms, without stalls.
  steadyAfter?: number;
  // A sender that sends on a cycle of its own: every cycle, the whole packets of this many
  // frames it has made by then, in one batch.
  cycle?: { seconds: number; packet: number };
}

interface Played {
  channels: [Float32Array, Float32Array];
  // Source frames handed over before each quantum was rendered.
  delivered: Float64Array;
  reports: ReturnType<typeof reports>;
}

function gcd(a: number, b: number): number {
  return b === 0 ? a : gcd(b, a % b);
}

// One period of a -6 dBFS tone at the source's rate (every tone here has a short one).
function tonePeriod(hz: number, rate: number): Float32Array {
  const period = rate / gcd(hz, rate);
  return Float32Array.from({ length: period }, (_, n) => AMPLITUDE * Math.sin((2 * Math.PI * ((hz * n) % rate)) / rate));
}

const contextOf = (feed: Feed) => feed.context ?? CONTEXT_RATE;

// The page hands the worklet what each read of the native side brought: whole packets of the
// sender's PCM, made at the sender's clock, in batches 8 to 40 ms apart with a 60 ms stall every
// 2 to 5 s. The scope's sampleRate is the context's while it plays.
function playFed(feed: Feed): Played {
  const scope = globalThis as Record<string, unknown>;
  const context = contextOf(feed);
  scope.sampleRate = context;
  try {
    return playAtContext(feed, context);
  } finally {
    scope.sampleRate = CONTEXT_RATE;
  }
}

function playAtContext(feed: Feed, context: number): Played {
  const p = new Processor();
  send(p, { type: 'format', rate: feed.rate });
  const tones = feed.hz.map((hz) => tonePeriod(hz, feed.rate));
  const random = seeded(1);
  const quanta = Math.round((feed.seconds * context) / QUANTUM);
  const channels: [Float32Array, Float32Array] = [new Float32Array(quanta * QUANTUM), new Float32Array(quanta * QUANTUM)];
  const delivered = new Float64Array(quanta);
  const outputs = [[new Float32Array(QUANTUM), new Float32Array(QUANTUM)]];
  const packet = feed.cycle?.packet ?? packetFrames(feed.rate);
  let packets = 0;
  let nextBatch = 0;
  let nextStall = 2 + 3 * random();
  for (let q = 0; q < quanta; q++) {
    const now = (q * QUANTUM) / context;
    // A read's answer holds what the sender had made by then; it lands between two quanta.
    while (now >= nextBatch) {
      const made = Math.floor((nextBatch * feed.rate * (1 + feed.clockError)) / packet);
      for (; packets < made; packets++) {
        const samples = new Float32Array(packet * 2);
        for (let i = 0; i < packet; i++) {
          const n = packets * packet + i;
          samples[2 * i] = tones[0][n % tones[0].length];
          samples[2 * i + 1] = tones[1][n % tones[1].length];
        }
        send(p, { type: 'pcm', samples, channels: 2 });
      }
      if (feed.cycle) {
        nextBatch += feed.cycle.seconds;
      } else if (nextBatch >= (feed.steadyAfter ?? Infinity)) {
        nextBatch += 0.008;
      } else if (nextBatch >= nextStall) {
        nextBatch += 0.06;
        nextStall = nextBatch + 2 + 3 * random();
      } else {
        nextBatch += 0.008 + 0.032 * random();
      }
    }
    delivered[q] = packets * packet;
    p.process([], outputs);
    channels[0].set(outputs[0][0], q * QUANTUM);
    channels[1].set(outputs[0][1], q * QUANTUM);
  }
  return { channels, delivered, reports: reports(p) };
}

interface Window {
  start: number;
  thdnDb: number;
  levelDb: number;
  // Source frames played per output frame.
  step: number;
}

// Consecutive windows of one channel, from the end of the fade-in (the first output frame of the
// quantum that started playing is the source's first frame).
function analyse(played: Played, feed: Feed, channel: number, size: number): Window[] {
  const context = contextOf(feed);
  const y = played.channels[channel];
  const first = y.findIndex((v) => v !== 0);
  const begin = Math.floor(first / QUANTUM) * QUANTUM + Math.ceil(context * 0.005);
  const hz = feed.hz[channel];
  let omega = (2 * Math.PI * hz) / context;
  const windows: Window[] = [];
  for (let start = begin; start + size <= y.length; start += size) {
    const fit = fitTone(y, start, size, omega);
    omega = fit.omega;
    windows.push({
      start,
      thdnDb: 10 * Math.log10(fit.thdn),
      levelDb: dB(fit.amplitude / AMPLITUDE),
      step: ((omega * context) / (2 * Math.PI * hz)) * (feed.rate / context),
    });
  }
  return windows;
}

const after = (windows: Window[], seconds: number, context = CONTEXT_RATE) =>
  windows.filter((w) => w.start >= seconds * context);

// What is buffered, in ms, as a listener would find it: the audio handed over minus the source
// position that is playing, found from the tone's phase advance window by window.
function bufferedMs(played: Played, feed: Feed, windows: Window[], fromSeconds: number, toSeconds = Infinity) {
  const context = contextOf(feed);
  const begin = windows[0].start;
  const size = windows[1].start - begin;
  let position = (begin - Math.floor(begin / QUANTUM) * QUANTUM) * windows[0].step;
  const positions = windows.map((w) => {
    const at = position;
    position += size * w.step;
    return at;
  });
  let min = Infinity;
  let max = -Infinity;
  const end = Math.min(played.delivered.length, (toSeconds * context) / QUANTUM);
  for (let q = Math.ceil((fromSeconds * context) / QUANTUM); q < end; q++) {
    const w = Math.floor((q * QUANTUM - begin) / size);
    if (w < 0 || w >= windows.length) continue;
    const playing = positions[w] + (q * QUANTUM - windows[w].start) * windows[w].step;
    const ms = ((played.delivered[q] - playing) / feed.rate) * 1000;
    min = Math.min(min, ms);
    max = Math.max(max, ms);
  }
  return { min, max };
}

// The playback rate against the source's, in ppm, per second.
function ratePerSecond(windows: Window[], feed: Feed): number[] {
  const context = contextOf(feed);
  const per = Math.round(context / (windows[1].start - windows[0].start));
  const rates: number[] = [];
  for (let i = 0; i + per <= windows.length; i += per) {
    const mean = windows.slice(i, i + per).reduce((sum, w) => sum + w.step, 0) / per;
    rates.push((mean * (context / feed.rate) - 1) * 1e6);
  }
  return rates;
}

function largestChange(values: number[]): number {
  let largest = 0;
  for (let i = 1; i < values.length; i++) largest = Math.max(largest, Math.abs(values[i] - values[i - 1]));
  return largest;
}

describe('airplay-pcm', () => {
  // The sender's clock 300 ppm off, both ways. The rate settles within a few minutes however the
  // aim moved (the stalls raise it), gliding at most 8 ppm a second meanwhile: over every tenth
  // of a second after the first two the tones stay clean, and cleaner still once it has settled.
  test.each([300, -300])('a sender %d ppm off, fed as the page feeds it', { timeout: 60_000 }, (ppm) => {
    const feed: Feed = { rate: 48000, clockError: ppm * 1e-6, seconds: 240, hz: [1000, 3000] };
    const played = playFed(feed);
    expect(played.reports.at(-1)).toMatchObject({ underruns: 0, dropped: 0 });
    const left = analyse(played, feed, 0, 4800);
    const right = analyse(played, feed, 1, 4800);
    for (const windows of [left, right]) {
      expect(Math.max(...after(windows, 2).map((w) => w.thdnDb))).toBeLessThan(-80);
      expect(Math.max(...after(windows, 200).map((w) => w.thdnDb))).toBeLessThan(-95);
      for (const w of after(windows, 2)) expect(Math.abs(w.levelDb)).toBeLessThan(0.01);
    }
    const rates = ratePerSecond(left, feed);
    expect(largestChange(rates.slice(3))).toBeLessThan(8.5);
    const settled = rates.slice(200);
    expect(largestChange(settled)).toBeLessThan(2);
    for (const rate of settled) expect(Math.abs(rate - ppm)).toBeLessThan(25);
    const buffered = bufferedMs(played, feed, left, 200);
    expect(buffered.min).toBeGreaterThan(40);
    expect(buffered.max).toBeLessThan(150);
  });

  // High tones keep their level at every phase of the interpolation (10 ms windows each see
  // about a seventh of its cycle at 300 ppm), and a 44.1 kHz source plays as cleanly.
  test.each([
    { rate: 48000, hz: [16000, 20000], within: [0.1, 0.5] },
    { rate: 44100, hz: [16000, 20000], within: [0.1, 0.5] },
    { rate: 44100, hz: [1000, 3000], within: [0.01, 0.01], thdn: -80 },
  ])('$rate Hz source, $hz.0 and $hz.1 Hz', ({ rate, hz, within, thdn }) => {
    const feed: Feed = { rate, clockError: 300e-6, seconds: 6, hz: [hz[0], hz[1]] };
    const played = playFed(feed);
    expect(played.reports.at(-1)).toMatchObject({ underruns: 0, dropped: 0 });
    for (const channel of [0, 1]) {
      const windows = after(analyse(played, feed, channel, thdn ? 4800 : 480), 2);
      for (const w of windows) expect(Math.abs(w.levelDb)).toBeLessThan(within[channel]);
      if (thdn) expect(Math.max(...windows.map((w) => w.thdnDb))).toBeLessThan(thdn);
    }
  });

  // A source faster than the context is narrowed to the context's band: what lies above it is
  // not folded back into what is heard.
  test('a 96 kHz source keeps 1 kHz and leaves out 30 kHz', () => {
    const feed: Feed = { rate: 96000, clockError: 300e-6, seconds: 4, hz: [1000, 30000] };
    const played = playFed(feed);
    const windows = after(analyse(played, feed, 0, 4800), 2);
    expect(Math.max(...windows.map((w) => w.thdnDb))).toBeLessThan(-80);
    for (const w of windows) expect(Math.abs(w.levelDb)).toBeLessThan(0.01);
    const folded = played.channels[1].subarray(2 * CONTEXT_RATE);
    const rms = Math.sqrt(folded.reduce((sum, v) => sum + v * v, 0) / folded.length);
    expect(dB(rms / (AMPLITUDE / Math.SQRT2))).toBeLessThan(-80);
  });

  // Clocks much further apart than usual: the rate changes faster than it otherwise would,
  // rather than let the buffer run dry or over.
  test.each([-1000, 1000])('a sender %d ppm off at 44.1 kHz keeps the buffer', { timeout: 60_000 }, (ppm) => {
    const feed: Feed = { rate: 44100, clockError: ppm * 1e-6, seconds: 80, hz: [1000, 3000] };
    const played = playFed(feed);
    expect(played.reports.at(-1)).toMatchObject({ underruns: 0, dropped: 0 });
  });

  // The stalls raise the aim; a minute or so after they end it is back at 80 ms, and the level
  // the buffer returns to with each batch follows. Run at an 8 kHz context, which the loop does
  // not depend on, so that five minutes play fast.
  test('the aim rises with stalls and comes back once the arrival is steady', { timeout: 60_000 }, () => {
    const feed: Feed = { context: 8000, rate: 8000, clockError: 100e-6, seconds: 300, hz: [1000, 3000], steadyAfter: 40 };
    const played = playFed(feed);
    expect(played.reports.at(-1)).toMatchObject({ underruns: 0, dropped: 0 });
    const left = analyse(played, feed, 0, 800);
    expect(bufferedMs(played, feed, left, 60, 120).min).toBeGreaterThan(100);
    expect(bufferedMs(played, feed, left, 270).max).toBeLessThan(90);
  });

  // Senders whose audio comes in units longer than the aim, as measured at the page: PipeWire's
  // RAOP sink over TCP sends packets of 4096 frames at 44.1 kHz (4458 at 48 kHz) on its graph's
  // cycle of 2048 frames at 48 kHz, so 93 ms of audio lands every 85 or 128 ms; node-airtunes2
  // sends a burst of its 352-frame packets every 104.5 ms. Neither runs the buffer dry. The level
  // swings by a lump between landings: it keeps a margin before each and stays below the
  // highest aim plus a lump.
  test.each([
    { sender: "PipeWire's RAOP sink over TCP", cycle: { seconds: 2048 / 48000, packet: 4458 } },
    { sender: 'node-airtunes2', cycle: { seconds: 0.1045, packet: 383 } },
  ])('$sender plays without an underrun', ({ cycle }) => {
    const feed: Feed = { rate: 48000, clockError: 100e-6, seconds: 20, hz: [1000, 3000], cycle };
    const played = playFed(feed);
    expect(played.reports.at(-1)).toMatchObject({ underruns: 0, dropped: 0 });
    const buffered = bufferedMs(played, feed, analyse(played, feed, 0, 4800), 0);
    expect(buffered.min).toBeGreaterThan(40);
    expect(buffered.max).toBeLessThan(200 + 100);
  });

  test('at the context rate, before any correction, the samples play as they are', () => {
    const p = new Processor();
    send(p, { type: 'format', rate: CONTEXT_RATE });
    const random = seeded(7);
    const sent = Float32Array.from({ length: 1.5 * CONTEXT_RATE * 2 }, () => random() * 2 - 1);
    const heard: number[][] = [[], []];
    const outputs = [[new Float32Array(QUANTUM), new Float32Array(QUANTUM)]];
    const packet = 480;
    for (let at = 0, q = 0; at < sent.length / 2; q++) {
      while (at < Math.min(sent.length / 2, (q + 40) * QUANTUM)) {
        send(p, { type: 'pcm', samples: sent.slice(2 * at, 2 * (at + packet)), channels: 2 });
        at += packet;
      }
      p.process([], outputs);
      heard[0].push(...outputs[0][0]);
      heard[1].push(...outputs[0][1]);
    }
    const first = heard[0].findIndex((v) => v !== 0);
    const fade = Math.ceil(CONTEXT_RATE * 0.005);
    for (const channel of [0, 1]) {
      const played = Float32Array.from(heard[channel].slice(first + fade, first + CONTEXT_RATE));
      const expected = Float32Array.from({ length: played.length }, (_, i) => sent[2 * (i + fade) + channel]);
      expect(played).toEqual(expected);
    }
  });

  test('a mono stream plays on both channels; every pcm message is acknowledged', () => {
    const p = new Processor();
    send(p, { type: 'format', rate: CONTEXT_RATE });
    // A lump this long starts playing at once: it is the highest aim.
    const frames = CONTEXT_RATE * 0.2;
    send(p, { type: 'pcm', samples: new Float32Array(frames).fill(0.25), channels: 1 });
    expect(p.port.sent).toEqual([{ acceptedSeconds: frames / CONTEXT_RATE }]);
    const outputs = [[new Float32Array(QUANTUM), new Float32Array(QUANTUM)]];
    for (let i = 0; i < 10; i++) p.process([], outputs);
    expect(outputs[0][0][QUANTUM - 1]).toBeCloseTo(0.25, 5);
    expect([...outputs[0][1]]).toEqual([...outputs[0][0]]);
  });

  test('a message larger than the ring keeps its last capacity frames and counts the rest', () => {
    const p = new Processor();
    send(p, { type: 'format', rate: CONTEXT_RATE });
    const capacity = Math.ceil(CONTEXT_RATE * 0.35);
    send(p, { type: 'pcm', samples: new Float32Array(1000).fill(-0.5), channels: 1 });
    // Frame f of the large message carries f / 100000: what plays tells which frames were kept.
    const frames = capacity + 500;
    const big = new Float32Array(frames * 2);
    for (let f = 0; f < frames; f++) big[2 * f] = big[2 * f + 1] = f / 100_000;
    send(p, { type: 'pcm', samples: big, channels: 2 });
    const outputs = [[new Float32Array(QUANTUM)]];
    const heard: number[] = [];
    for (let q = 0; q < CONTEXT_RATE / QUANTUM; q++) {
      p.process([], outputs);
      heard.push(...outputs[0][0]);
    }
    expect(reports(p)[0].dropped).toBe(500 + 1000);
    expect(Math.min(...heard)).toBeGreaterThanOrEqual(0);
    // Past the fade-in, output i is frame 500 + i, give or take the drift correction.
    const fade = Math.ceil(CONTEXT_RATE * 0.005);
    for (const i of [fade, 1000, 5000, 10_000, capacity - 1000])
      expect(Math.abs(heard[i] * 100_000 - (500 + i))).toBeLessThan(1 + i * 0.0025);
  });

  test('bad messages are ignored; stop ends the processor', () => {
    const p = new Processor();
    for (const bad of [
      { type: 'format', rate: 7999 },
      { type: 'format', rate: Number.NaN },
      { type: 'pcm', samples: [0.1, 0.2], channels: 1 },
      { type: 'pcm', samples: new Float32Array(4), channels: 3 },
      null,
      'pcm',
    ])
      send(p, bad);
    expect(p.port.sent).toEqual([]);
    const outputs = [[new Float32Array(QUANTUM)]];
    expect(p.process([], outputs)).toBe(true);
    expect(p.process([], [[]])).toBe(true);
    send(p, { type: 'stop' });
    expect(p.process([], outputs)).toBe(false);
  });

  // Plays the processor for the given seconds and returns what the first channel heard.
  function play(p: Processor, seconds: number): number[] {
    const outputs = [[new Float32Array(QUANTUM)]];
    const heard: number[] = [];
    for (let q = 0; q < Math.round((seconds * CONTEXT_RATE) / QUANTUM); q++) {
      p.process([], outputs);
      heard.push(...outputs[0][0]);
    }
    return heard;
  }

  test('an underrun fades out, is counted when the PCM comes back, and the buffer refills to the aim before playing again', () => {
    const p = new Processor();
    send(p, { type: 'format', rate: CONTEXT_RATE });
    const target = Math.ceil(CONTEXT_RATE * 0.08);
    // The highest aim: a lump this long, and the wait that runs it dry, raise the aim no further.
    const aim = CONTEXT_RATE * 0.2;
    send(p, { type: 'pcm', samples: new Float32Array(aim).fill(1), channels: 1 });
    const heard = play(p, 0.5);
    const played = heard.filter((v) => v > 0).length;
    expect(played).toBeGreaterThan(aim - 2 * QUANTUM);
    // The last frames fade out rather than stop at full level.
    let lastPlayed = heard.length - 1;
    while (lastPlayed > 0 && !(heard[lastPlayed] > 0)) lastPlayed -= 1;
    expect(heard[lastPlayed]).toBeLessThan(0.05);
    // The target is not enough to play again.
    send(p, { type: 'pcm', samples: new Float32Array(target).fill(1), channels: 1 });
    expect(play(p, 0.25).some((v) => v !== 0)).toBe(false);
    send(p, { type: 'pcm', samples: new Float32Array(aim - target).fill(1), channels: 1 });
    expect(play(p, 0.25).filter((v) => v > 0).length).toBeGreaterThan(aim - 2 * QUANTUM);
    play(p, 0.5);
    expect(reports(p).at(-1)).toMatchObject({ underruns: 1 });
  });

  test('a stream that ends, or pauses longer than a second, is not an underrun', () => {
    const p = new Processor();
    send(p, { type: 'format', rate: CONTEXT_RATE });
    send(p, { type: 'pcm', samples: new Float32Array(CONTEXT_RATE / 2).fill(0.5), channels: 1 });
    play(p, 3);
    expect(reports(p).map((r) => r.underruns)).toEqual([0, 0, 0]);
    send(p, { type: 'pcm', samples: new Float32Array(CONTEXT_RATE / 2).fill(0.5), channels: 1 });
    play(p, 2);
    expect(reports(p).at(-1)).toMatchObject({ underruns: 0 });
  });
});

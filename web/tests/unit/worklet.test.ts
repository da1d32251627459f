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
  // How long each stall lasts, 60 ms unless said.
  stall?: number;
  // A sender that sends on a cycle of its own: every cycle, the whole packets of this many
  // frames it has made by then, in one batch.
  cycle?: { seconds: number; packet: number };
  // A sender and a network as measured at the page instead: see `networkArrival`.
  network?: Network;
}

interface Network {
  // The sender stalls this share of the time, each stall up to 60 ms with a median of 20 ms,
  // and then sends what it made meanwhile at once.
  stalled: number;
  // Packets lost on the way. The receiver sees the hole when the next packet comes, asks for it
  // again and holds what follows until the answer, which a millisecond later fills the hole; the
  // answer is lost as often, and the second ask goes out 62 ms after the first.
  loss: number;
}

// When each packet is there to be read by the page: made at the sender's clock, held by its
// stalls, and released in order behind a hole until its resend has come.
function networkArrival(feed: Feed, network: Network, packet: number, random: () => number): Float64Array {
  const made = (i: number) => ((i + 1) * packet) / (feed.rate * (1 + feed.clockError));
  const count = Math.ceil((feed.seconds * feed.rate * (1 + feed.clockError)) / packet) + 1;
  const sent = new Float64Array(count);
  const meanStall = 0.06 / (Math.log(3) / Math.log(2) + 1);
  let stallStart = network.stalled > 0 ? (meanStall / network.stalled) * random() : Infinity;
  let stallEnd = stallStart;
  for (let i = 0; i < count; i++) {
    const at = made(i);
    while (at >= stallEnd) {
      stallStart = stallEnd - Math.log(1 - random()) * (meanStall / network.stalled - meanStall);
      stallEnd = stallStart + 0.06 * random() ** (Math.log(3) / Math.log(2));
    }
    sent[i] = at >= stallStart ? stallEnd : at;
  }
  const ready = new Float64Array(count);
  let held = 0;
  for (let i = 0; i < count; i++) {
    let at = sent[i];
    if (random() < network.loss) {
      const seen = sent[Math.min(count - 1, i + 1)];
      at = seen + 0.001;
      if (random() < network.loss) at = seen + 0.0625 + 0.001;
    }
    held = Math.max(held, at);
    ready[i] = held;
  }
  return ready;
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
  const ready = feed.network ? networkArrival(feed, feed.network, packet, random) : null;
  for (let q = 0; q < quanta; q++) {
    const now = (q * QUANTUM) / context;
    // A read's answer holds what the sender had made by then; it lands between two quanta.
    while (now >= nextBatch) {
      let made = Math.floor((nextBatch * feed.rate * (1 + feed.clockError)) / packet);
      if (ready) for (made = packets; made < ready.length && ready[made] <= nextBatch; made++);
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
      } else if (ready) {
        // The page reads again as soon as a read's answer is in: every few milliseconds.
        nextBatch += 0.002 + 0.01 * random();
      } else if (nextBatch >= (feed.steadyAfter ?? Infinity)) {
        nextBatch += 0.008;
      } else if (nextBatch >= nextStall) {
        nextBatch += feed.stall ?? 0.06;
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
  const positions = playingPositions(windows);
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

// The source frame playing at the start of each window.
function playingPositions(windows: Window[]): number[] {
  const begin = windows[0].start;
  const size = windows[1].start - begin;
  let position = (begin - Math.floor(begin / QUANTUM) * QUANTUM) * windows[0].step;
  return windows.map((w) => {
    const at = position;
    position += size * w.step;
    return at;
  });
}

// From the sound's making at the sender to its playing, in ms, at the start of each window.
function delaysMs(feed: Feed, windows: Window[]): number[] {
  const context = contextOf(feed);
  const positions = playingPositions(windows);
  return windows.map((w, i) => ((w.start / context) * (1 + feed.clockError) - positions[i] / feed.rate) * 1000);
}

// The most the delay moves within any minute from `fromSeconds` on.
function delayDriftPerMinute(feed: Feed, windows: Window[], fromSeconds: number): number {
  const context = contextOf(feed);
  const delays = delaysMs(feed, windows);
  const size = windows[1].start - windows[0].start;
  const minute = Math.round((60 * context) / size);
  let largest = 0;
  for (let i = 0; i < windows.length; i++) {
    if (windows[i].start < fromSeconds * context) continue;
    const span = delays.slice(i, i + minute + 1);
    largest = Math.max(largest, Math.max(...span) - Math.min(...span));
  }
  return largest;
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
    expect(buffered.max).toBeLessThan(150 + 60);
  });

  // Minutes of what the page gets from a sender that stalls a fifth of the time and from a
  // network that loses 3 % of the packets, with the sender on the context's clock or 300 ppm
  // off it: the buffer never runs dry, the rate settles where the clocks are and stays there,
  // and the delay from the sender to the output holds still.
  test.each([
    { name: 'a stalling sender on one clock', ppm: 0, network: { stalled: 0.22, loss: 0 }, settle: 10 },
    { name: '3 % loss on one clock', ppm: 0, network: { stalled: 0, loss: 0.03 }, settle: 10 },
    { name: 'stalls and loss, the sender 300 ppm fast', ppm: 300, network: { stalled: 0.22, loss: 0.03 }, settle: 60 },
    { name: 'stalls and loss, the sender 300 ppm slow', ppm: -300, network: { stalled: 0.22, loss: 0.03 }, settle: 60 },
  ])('$name: no underrun, a settled rate, a steady delay', { timeout: 120_000 }, ({ name, ppm, network, settle }) => {
    const feed: Feed = { rate: 44100, clockError: ppm * 1e-6, seconds: 180, hz: [1000, 3000], network };
    const played = playFed(feed);
    const left = analyse(played, feed, 0, 4800);
    const rates = ratePerSecond(left, feed).slice(settle);
    const drift = delayDriftPerMinute(feed, left, settle);
    const buffered = bufferedMs(played, feed, left, settle);
    console.log(
      `${name}: ${JSON.stringify(played.reports.at(-1))}, rate ${Math.min(...rates).toFixed(1)} to ` +
        `${Math.max(...rates).toFixed(1)} ppm after ${settle} s, delay drift ${drift.toFixed(2)} ms a minute, ` +
        `buffered ${buffered.min.toFixed(1)} to ${buffered.max.toFixed(1)} ms`,
    );
    expect(played.reports.at(-1)).toMatchObject({ underruns: 0, dropped: 0 });
    for (const rate of rates) expect(Math.abs(rate - ppm)).toBeLessThan(50);
    expect(drift).toBeLessThan(2);
  });

  // A settled rate glides so slowly that high tones stay clean over every tenth of a second.
  test.each([0, 300])('16 and 19 kHz from a 44.1 kHz sender %d ppm off, each tenth', { timeout: 60_000 }, (ppm) => {
    const network = { stalled: 0.22, loss: 0.03 };
    const feed: Feed = { rate: 44100, clockError: ppm * 1e-6, seconds: 60, hz: [16000, 19000], network };
    const played = playFed(feed);
    expect(played.reports.at(-1)).toMatchObject({ underruns: 0, dropped: 0 });
    const from = ppm === 0 ? 1 : 30;
    for (const channel of [0, 1]) {
      const ws = after(analyse(played, feed, channel, 4800), from);
      const worst = Math.max(...ws.map((w) => w.thdnDb));
      console.log(`${feed.hz[channel]} Hz, ${ppm} ppm: worst residual ${worst.toFixed(1)} dB`);
      expect(worst).toBeLessThan(-85);
    }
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

  // The aim covers 60 ms stalls from the start. Stalls of 120 ms raise it at once, and the level
  // follows it up so that none of them runs the buffer dry; once the level has come up, the
  // delay moves less than 2 ms in any minute. Run at an 8 kHz context, which the loop does not
  // depend on, so that five minutes play fast.
  test('stalls longer than the aim covers raise it, without an underrun', { timeout: 60_000 }, () => {
    const feed: Feed = {
      context: 8000,
      rate: 8000,
      clockError: 100e-6,
      seconds: 300,
      hz: [1000, 3000],
      stall: 0.12,
      steadyAfter: 40,
    };
    const played = playFed(feed);
    expect(played.reports.at(-1)).toMatchObject({ underruns: 0, dropped: 0 });
    const left = analyse(played, feed, 0, 800);
    expect(bufferedMs(played, feed, left, 20, 40).max).toBeGreaterThan(150 + 5);
    expect(delayDriftPerMinute(feed, left, 200)).toBeLessThan(2);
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
    const frames = CONTEXT_RATE * 0.25;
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

  // After running dry the buffer does not wait for the whole aim: with the sender's audio coming
  // back at its own pace, playing starts again once 40 ms are in.
  test('an underrun fades out, is counted when the PCM comes back, and playing resumes at 40 ms', () => {
    const p = new Processor();
    send(p, { type: 'format', rate: CONTEXT_RATE });
    const aim = CONTEXT_RATE * 0.15;
    const piece = CONTEXT_RATE / 100;
    const feedPiece = () => send(p, { type: 'pcm', samples: new Float32Array(piece).fill(1), channels: 1 });
    for (let at = 0; at < aim; at += piece) feedPiece();
    // 10 ms of audio every 10 ms for a second, then nothing for 0.4 s, then again.
    const heard: number[] = [];
    const outputs = [[new Float32Array(QUANTUM)]];
    let fed = 0;
    const pause = [1, 1.4];
    for (let q = 0; q < (2 * CONTEXT_RATE) / QUANTUM; q++) {
      const now = (q * QUANTUM) / CONTEXT_RATE;
      if (now >= pause[0] && now < pause[1]) fed = now;
      while (fed + 0.01 <= now) {
        feedPiece();
        fed += 0.01;
      }
      p.process([], outputs);
      heard.push(...outputs[0][0]);
    }
    const dry = heard.findIndex((v, i) => i > CONTEXT_RATE && v === 0);
    // The last frames fade out rather than stop at full level.
    expect(heard[dry - 1]).toBeLessThan(0.05);
    expect(dry / CONTEXT_RATE).toBeGreaterThan(pause[0] + 0.12);
    const again = heard.findIndex((v, i) => i > pause[1] * CONTEXT_RATE && v !== 0) / CONTEXT_RATE;
    expect(again - pause[1]).toBeGreaterThan(0.03);
    expect(again - pause[1]).toBeLessThan(0.06);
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

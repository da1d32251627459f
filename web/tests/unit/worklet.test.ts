// The "airplay-pcm" processor in Node, with the audio worklet scope shimmed: sampleRate,
// AudioWorkletProcessor with a message port, registerProcessor.
import { beforeAll, describe, expect, test } from 'vitest';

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

describe('airplay-pcm', () => {
  // The producer's clock runs fast or slow by the error; it sends 1 kHz at 44.1 kHz in blocks of
  // 352 frames. The buffer settles where the correction matches the error: 80 ms + 50 ms per 0.1 %.
  test.each([-0.001, 0, 0.001])('clock error %d over 120 s', { timeout: 60_000 }, (error) => {
    const p = new Processor();
    const rate = 44100;
    send(p, { type: 'format', rate });
    const block = 352;
    const outputs = [[new Float32Array(QUANTUM), new Float32Array(QUANTUM)]];
    let produced = 0;
    let phase = 0;
    let crossings = 0;
    let last = 0;
    let countedFrames = 0;
    const seconds = 120;
    const quanta = (seconds * CONTEXT_RATE) / QUANTUM;
    let buffered: number[];
    for (let q = 0; q < quanta; q++) {
      const due = ((q + 1) * QUANTUM / CONTEXT_RATE) * rate * (1 + error);
      while (produced + block <= due) {
        const samples = new Float32Array(block * 2);
        for (let i = 0; i < block; i++) {
          const v = 0.5 * Math.sin(phase);
          phase += (2 * Math.PI * 1000) / rate;
          samples[2 * i] = v;
          samples[2 * i + 1] = v;
        }
        send(p, { type: 'pcm', samples, channels: 2 });
        produced += block;
      }
      p.process([], outputs);
      if (q * QUANTUM >= 60 * CONTEXT_RATE) {
        for (const v of outputs[0][0]) {
          if (last < 0 && v >= 0) crossings += 1;
          last = v;
        }
        countedFrames += QUANTUM;
      }
    }
    // The correction's time constant is 50 s: the level moves from 80 ms toward its resting
    // point and stays between the two.
    buffered = reports(p).slice(1).map((r) => r.bufferedMs);
    const expected = 80 + error * 50_000;
    expect(Math.min(...buffered)).toBeGreaterThan(Math.min(80, expected) - 15);
    expect(Math.max(...buffered)).toBeLessThan(Math.max(80, expected) + 15);
    const tail = buffered.slice(-10);
    expect(Math.abs(tail.reduce((a, b) => a + b, 0) / tail.length - expected)).toBeLessThan(10);
    expect(reports(p).at(-1)).toMatchObject({ underruns: 0, dropped: 0 });
    const pitch = crossings / (countedFrames / CONTEXT_RATE);
    expect(Math.abs(pitch / 1000 - 1)).toBeLessThan(0.002);
  });

  test('a mono stream plays on both channels; every pcm message is acknowledged', () => {
    const p = new Processor();
    send(p, { type: 'format', rate: CONTEXT_RATE });
    send(p, { type: 'pcm', samples: new Float32Array(4000).fill(0.25), channels: 1 });
    expect(p.port.sent).toEqual([{ acceptedSeconds: 4000 / CONTEXT_RATE }]);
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

  test('an underrun fades out, is counted when the PCM comes back, and the buffer refills to the target before playing again', () => {
    const p = new Processor();
    send(p, { type: 'format', rate: CONTEXT_RATE });
    const target = Math.ceil(CONTEXT_RATE * 0.08);
    send(p, { type: 'pcm', samples: new Float32Array(target).fill(1), channels: 1 });
    const heard = play(p, 0.25);
    const played = heard.filter((v) => v > 0).length;
    expect(played).toBeGreaterThan(target - 2 * QUANTUM);
    // The last frames fade out rather than stop at full level.
    let lastPlayed = heard.length - 1;
    while (lastPlayed > 0 && !(heard[lastPlayed] > 0)) lastPlayed -= 1;
    expect(heard[lastPlayed]).toBeLessThan(0.05);
    // Half the target is not enough to play again.
    send(p, { type: 'pcm', samples: new Float32Array(target / 2).fill(1), channels: 1 });
    expect(play(p, 0.25).some((v) => v !== 0)).toBe(false);
    send(p, { type: 'pcm', samples: new Float32Array(target / 2).fill(1), channels: 1 });
    expect(play(p, 0.25).filter((v) => v > 0).length).toBeGreaterThan(target - 2 * QUANTUM);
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

// The "airplay-pcm" processor's process() per 128-frame quantum, resampling 44.1 kHz to 48 kHz
// through its interpolator with the rate loop at work. One "pcm" message of 100 quanta's worth
// is appended every 100 quanta, so its cost is shared out. 375 quanta are a second of audio.
import { bench } from 'vitest';

const scope = globalThis as Record<string, unknown>;
scope.sampleRate = 48000;
scope.AudioWorkletProcessor = class {
  port = { onmessage: null as ((e: { data: unknown }) => void) | null, postMessage() {} };
};
let Processor: new () => { port: { onmessage: (e: { data: unknown }) => void }; process(i: unknown, o: Float32Array[][]): boolean } =
  null!;
scope.registerProcessor = (_name: string, ctor: typeof Processor) => {
  Processor = ctor;
};
await import('../../src/airplay/airPlayPcm.worklet');

const processor = new Processor();
processor.port.onmessage({ data: { type: 'format', rate: 44100 } });
const refill = new Float32Array(Math.ceil((100 * 128 * 44100) / 48000) * 2).map((_, i) => Math.sin(i / 7) * 0.5);
const outputs = [[new Float32Array(128), new Float32Array(128)]];
// About 200 ms buffered, above the aim.
for (let i = 0; i < 9; i++) processor.port.onmessage({ data: { type: 'pcm', samples: refill.slice(), channels: 2 } });
let quanta = 0;

bench('process, one 128-frame quantum', () => {
  processor.process([], outputs);
  if (++quanta % 100 === 0) processor.port.onmessage({ data: { type: 'pcm', samples: refill, channels: 2 } });
});

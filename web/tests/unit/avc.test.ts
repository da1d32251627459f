import { expect, test } from 'vitest';
import { AvcFrame, parseAvcConfig, scanNalUnits } from '../../src/airplay/avc';
import { avcRecord } from './fakes';

test.each([
  ['High 4.0, length 4', avcRecord(4), { codec: 'avc1.640028', lengthSize: 4 }],
  ['Baseline, length 2', avcRecord(2, 0x42), { codec: 'avc1.420028', lengthSize: 2 }],
  ['length 1', avcRecord(1), { codec: 'avc1.640028', lengthSize: 1 }],
  ['length 3', avcRecord(3), 'invalid_avcc'],
  ['too short', new Uint8Array([1, 0x64, 0, 0x28, 0xff, 0xe1]), 'unsupported_codec'],
  ['version 0', new Uint8Array([0, 0x64, 0, 0x28, 0xff, 0xe1, 0]), 'unsupported_codec'],
])('parseAvcConfig: %s', (_name, record, expected) => {
  if (typeof expected === 'string') expect(() => parseAvcConfig(record)).toThrow(expected);
  else expect(parseAvcConfig(record)).toEqual(expected);
});

const frames: [string, number[], number, boolean | string][] = [
  ['one IDR slice', [0, 0, 0, 2, 0x65, 1], 4, true],
  ['SEI then a non-IDR slice', [0, 0, 0, 1, 0x06, 0, 0, 0, 2, 0x41, 0], 4, false],
  ['IDR first, the rest still walked', [0, 0, 0, 1, 0x65, 0, 0, 0, 1, 0x41], 4, true],
  ['two-byte prefixes', [0, 1, 0x25, 0, 1, 0x01], 2, true],
  ['an empty frame', [], 4, false],
  ['a zero length', [0, 0, 0, 0, 0x65], 4, 'invalid_nal'],
  ['a unit past the end', [0, 0, 0, 3, 0x65, 1], 4, 'invalid_nal'],
  ['a prefix cut off', [0, 0, 0, 1, 0x65, 0, 0], 4, 'invalid_nal'],
  ['an IDR before a broken prefix', [0, 0, 0, 1, 0x65, 0, 0, 0, 9, 1], 4, 'invalid_nal'],
];

test.each(frames)('scanNalUnits: %s', (_name, bytes, lengthSize, expected) => {
  const frame = new Uint8Array(bytes as number[]);
  if (typeof expected === 'string') expect(() => scanNalUnits(frame, lengthSize as number)).toThrow(expected);
  else expect(scanNalUnits(frame, lengthSize as number)).toBe(expected);
});

test.each(frames)('AvcFrame: %s', (_name, bytes, lengthSize, expected) => {
  const frame = new AvcFrame(new Uint8Array(bytes));
  const answer = typeof expected === 'string' ? null : expected;
  expect(frame.keyAt(lengthSize)).toBe(answer);
  expect(frame.keyAt(lengthSize)).toBe(answer);
});

test('AvcFrame: a frame asked at another length size is walked again', () => {
  const frame = new AvcFrame(new Uint8Array([0, 1, 0x25, 0, 1, 0x01]));
  expect([frame.keyAt(2), frame.keyAt(4), frame.keyAt(2)]).toEqual([true, null, true]);
});

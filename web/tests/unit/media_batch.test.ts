import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, test } from 'vitest';
import { parseMediaBatch } from '../../src/airplay/media_batch';
import { batch } from './fakes';

function entry(length: number, available = length): Uint8Array {
  const out = new Uint8Array(4 + available);
  new DataView(out.buffer).setUint32(0, length, true);
  if (available > 0) out[4] = 2;
  return out;
}

describe('parseMediaBatch', () => {
  test.each([
    ['the shortest packet', entry(9), 1],
    ['the longest packet', entry(2_097_161), 1],
    ['an empty answer', new Uint8Array(0), 0],
    ['a packet one byte too short', entry(8), 'invalid_packet'],
    ['a packet one byte too long', entry(2_097_162), 'invalid_packet'],
    ['an entry cut off', entry(20, 19), 'invalid_packet'],
    ['a length cut off', new Uint8Array([9, 0, 0]), 'invalid_packet'],
  ])('%s', (_name, bytes, expected) => {
    if (typeof expected === 'number') expect(parseMediaBatch(bytes)).toHaveLength(expected);
    else expect(() => parseMediaBatch(bytes)).toThrow(expected);
  });

  test('a broken last entry rejects the good ones before it too', () => {
    const good = new Uint8Array(batch([{ kind: 5 }, { kind: 2, payload: [1, 2, 3] }]));
    for (const tail of [[1], [9, 0, 0, 0], [10, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0]]) {
      const bytes = new Uint8Array([...good, ...tail]);
      expect(() => parseMediaBatch(bytes), tail.join()).toThrow('invalid_packet');
    }
  });

  // The decoder keeps the configuration record, so it alone is a copy; every other payload is
  // a view into the batch, read before the next batch arrives.
  test('fields: kind, the exact 64-bit timestamp, the payload (a copy for the configuration, else a view)', () => {
    const bytes = new Uint8Array(
      batch([
        { kind: 1, timestamp: 2n ** 64n - 1n, payload: [1, 2, 3] },
        { kind: 5 },
        { kind: 2, timestamp: 0x0123456789abcdefn, payload: [9] },
      ]),
    );
    const packets = parseMediaBatch(bytes);
    expect(packets.map((p) => [p.kind, p.timestamp, [...p.payload]])).toEqual([
      [1, 18446744073709551615n, [1, 2, 3]],
      [5, 0n, []],
      [2, 0x0123456789abcdefn, [9]],
    ]);
    bytes[13] = 99;
    expect(packets[0].payload[0]).toBe(1);
    bytes[bytes.length - 1] = 42;
    expect(packets[2].payload[0]).toBe(42);
    expect(packets[2].payload.buffer).toBe(bytes.buffer);
  });

  // The native side's drain_media_batch writes this batch and the packets it holds.
  const fixture = process.env.ORBELUNE_BATCH_FIXTURE;
  test.skipIf(!fixture || !existsSync(join(fixture, 'batch.bin')))('a batch drained by the native side', () => {
    const bytes = readFileSync(join(fixture!, 'batch.bin'));
    const expected = JSON.parse(readFileSync(join(fixture!, 'packets.json'), 'utf8')) as {
      kind: number;
      value: string;
      payload_hex: string;
    }[];
    const packets = parseMediaBatch(new Uint8Array(bytes));
    expect(packets.length).toBe(expected.length);
    expect(expected.length).toBeGreaterThan(3);
    packets.forEach((p, i) => {
      expect(p.kind).toBe(expected[i].kind);
      expect(p.timestamp).toBe(BigInt(expected[i].value));
      expect(Buffer.from(p.payload).toString('hex')).toBe(expected[i].payload_hex);
    });
  });
});

// parseMediaBatch on a 4 MiB batch beside a plain copy of the same bytes.
import { bench, describe } from 'vitest';
import { parseMediaBatch } from '../../src/airplay/media_batch';

const BATCH_BYTES = 4 * 1024 * 1024;
const PAYLOAD = 64 * 1024 - 13;

function makeBatch(): Uint8Array {
  const entries = Math.floor(BATCH_BYTES / (PAYLOAD + 13));
  const out = new Uint8Array(BATCH_BYTES);
  const view = new DataView(out.buffer);
  let at = 0;
  for (let i = 0; i < entries; i++) {
    view.setUint32(at, 9 + PAYLOAD, true);
    out[at + 4] = 2;
    view.setBigUint64(at + 5, BigInt(i) << 28n, true);
    at += 13 + PAYLOAD;
  }
  return out.subarray(0, at);
}

const batch = makeBatch();
let _sink = 0;

describe(`4 MiB batch of ${Math.floor(BATCH_BYTES / (PAYLOAD + 13))} frames`, () => {
  bench('parseMediaBatch', () => {
    _sink += parseMediaBatch(batch).length;
  });
  bench('plain copy', () => {
    _sink += batch.slice().length;
  });
});

import { AirPlayError, Cause } from './protocol';

export interface AvcConfig {
  codec: string;
  lengthSize: number;
}

const IDR_SLICE = 5;

// The codec text and NAL length size of an AVC decoder configuration record.
export function parseAvcConfig(record: Uint8Array): AvcConfig {
  if (record.length < 7 || record[0] !== 1) throw new AirPlayError(Cause.UnsupportedCodec);
  const lengthSize = (record[4] & 3) + 1;
  if (lengthSize === 3) throw new AirPlayError(Cause.InvalidAvcc);
  const hex = (b: number) => b.toString(16).padStart(2, '0');
  return { codec: `avc1.${hex(record[1])}${hex(record[2])}${hex(record[3])}`, lengthSize };
}

// Whether a frame of length-prefixed NAL units holds an IDR slice. The whole frame is walked,
// so a frame whose prefixes do not add up exactly is refused even after a key unit.
export function scanNalUnits(frame: Uint8Array, lengthSize: number): boolean {
  const key = walkNalUnits(frame, lengthSize);
  if (key === null) throw new AirPlayError(Cause.InvalidNal);
  return key;
}

// A VideoFrame's bytes with the outcome of their walk, so that the source's skip rule, its check
// for the sender's return and the decoder share one walk. A walk is kept with its length size: a
// frame asked at another one is walked again.
export class AvcFrame {
  private walkedWith = 0;
  private key: boolean | null = null;

  constructor(readonly data: Uint8Array) {}

  // Null for a frame whose prefixes do not walk it exactly.
  keyAt(lengthSize: number): boolean | null {
    if (lengthSize !== this.walkedWith) {
      this.key = walkNalUnits(this.data, lengthSize);
      this.walkedWith = lengthSize;
    }
    return this.key;
  }
}

function walkNalUnits(frame: Uint8Array, lengthSize: number): boolean | null {
  let key = false;
  let at = 0;
  while (at < frame.length) {
    if (frame.length - at < lengthSize) return null;
    let length = 0;
    for (let i = 0; i < lengthSize; i++) length = length * 256 + frame[at + i];
    at += lengthSize;
    if (length === 0 || length > frame.length - at) return null;
    if ((frame[at] & 31) === IDR_SLICE) key = true;
    at += length;
  }
  return key;
}

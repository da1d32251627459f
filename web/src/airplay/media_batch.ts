import { AirPlayError, Cause, ENTRY_LENGTH_BYTES, MAX_PACKET_BYTES, PACKET_HEADER_BYTES, PacketKind } from './protocol';

export interface MediaPacket {
  kind: number;
  // The 64-bit value, exact: for video kinds the sender's 32.32 fixed-point seconds.
  timestamp: bigint;
  // A view into the batch, which a kept view would hold whole; the configuration record, which
  // the decoder keeps, is a copy of its own.
  payload: Uint8Array;
}

// One answer of read_native_airplay. A broken entry rejects the whole batch, so no packet of
// it is used.
export function parseMediaBatch(bytes: ArrayBuffer | Uint8Array): MediaPacket[] {
  const data = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
  const view = new DataView(data.buffer, data.byteOffset, data.byteLength);
  const packets: MediaPacket[] = [];
  let at = 0;
  while (at < data.byteLength) {
    if (data.byteLength - at < ENTRY_LENGTH_BYTES) throw new AirPlayError(Cause.InvalidPacket);
    const length = view.getUint32(at, true);
    const start = at + ENTRY_LENGTH_BYTES;
    if (length < PACKET_HEADER_BYTES || length > MAX_PACKET_BYTES || length > data.byteLength - start)
      throw new AirPlayError(Cause.InvalidPacket);
    const kind = data[start];
    const from = start + PACKET_HEADER_BYTES;
    const to = start + length;
    packets.push({
      kind,
      timestamp: view.getBigUint64(start + 1, true),
      payload: kind === PacketKind.VideoConfig ? data.slice(from, to) : data.subarray(from, to),
    });
    at = start + length;
  }
  return packets;
}

// What the native side and the web client agree on: packet kinds, the batch framing, the
// command error texts and end reasons, and the client's own end causes.

export const PacketKind = {
  VideoConfig: 1,
  VideoFrame: 2,
  AudioParams: 3,
  AudioPcm: 4,
  VideoEnded: 5,
  ReceiverError: 6,
  HevcUnsupported: 7,
  Resync: 8,
} as const;
export type PacketKind = (typeof PacketKind)[keyof typeof PacketKind];

// A packet: kind byte, 64-bit little-endian value, payload. A batch entry: a 32-bit
// little-endian length, then the packet.
export const PACKET_HEADER_BYTES = 9;
export const MAX_PAYLOAD_BYTES = 0x200000;
export const MAX_PACKET_BYTES = PACKET_HEADER_BYTES + MAX_PAYLOAD_BYTES;
export const ENTRY_LENGTH_BYTES = 4;

// Error texts of the native commands.
export const AIRPLAY_UNAVAILABLE = 'airplay_unavailable';
export const AIRPLAY_BUSY = 'airplay_busy';
export const AIRPLAY_ENDED_PREFIX = 'airplay_ended:';

// The native session's end reasons, as they follow AIRPLAY_ENDED_PREFIX.
export const EndReason = {
  ClientStop: 'client_stop',
  Watchdog: 'watchdog',
  Hevc: 'hevc',
  PacketTooLarge: 'packet_too_large',
  ConfigurationOverflow: 'configuration_overflow',
  VideoQueueStalled: 'video_queue_stalled',
  VideoEnd: 'video_end',
} as const;

// The AirPlay source's end causes.
export const Cause = {
  UnsupportedCodec: 'unsupported_codec',
  Cancelled: 'airplay_cancelled',
  AudioResumeTimeout: 'audio_resume_timeout',
  InvalidPacket: 'invalid_packet',
  InvalidAudio: 'invalid_audio',
  InvalidAvcc: 'invalid_avcc',
  InvalidNal: 'invalid_nal',
  CodecUnsupported: 'codec_unsupported',
  KeyframeTimeout: 'keyframe_timeout',
  DecoderStalled: 'decoder_stalled',
  DecoderError: 'decoder_error',
  ReceiverError: 'receiver_error',
  HevcUnsupported: 'hevc_unsupported',
  PhoneStopped: 'phone_stopped',
  DrawError: 'draw_error',
  AudioProcessorError: 'audio_processor_error',
} as const;
export const ENDED_CAUSE_PREFIX = 'ended:';

export type EndKind = 'ended' | 'failed' | 'codec';

// A failure whose message is one of the causes above.
export class AirPlayError extends Error {
  constructor(cause: string) {
    super(cause);
    this.name = 'AirPlayError';
  }
}

// The audio worklet: its registered name and the messages it exchanges with the page.
export const PCM_PROCESSOR_NAME = 'airplay-pcm';
export type PcmProcessorMessage =
  | { type: 'stop' }
  | { type: 'format'; rate: number }
  | { type: 'pcm'; samples: Float32Array; channels: number };
export type PcmProcessorReply = { acceptedSeconds: number } | { underruns: number; dropped: number; bufferedMs: number };

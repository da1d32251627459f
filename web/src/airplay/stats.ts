import { AIRPLAY_ENDED_PREFIX, ENDED_CAUSE_PREFIX } from './protocol';
import { failureText } from '../platform';

export interface AirPlayStats {
  cause: string;
  elapsedMs: number;
  batches: number;
  maxBatch: number;
  videoPackets: number;
  audioPackets: number;
  framesDrawn: number;
  shedVideo: number;
  maxDecodeQueue: number;
  frameWidth: number;
  frameHeight: number;
  skippedFrames: number;
  shedAudio: number;
  audioUnderruns: number;
  audioBufferedMs: number;
  heldForKey: number;
  unconfigured: number;
  sourceGaps: number;
  // PCM frames the native side dropped because its media queue was full.
  queueDropped: number;
  // How far the last drawn frame was behind the newest frame received.
  videoLagMs: number;
  shared: boolean;
}

export function newStats(): AirPlayStats {
  return {
    cause: '',
    elapsedMs: 0,
    batches: 0,
    maxBatch: 0,
    videoPackets: 0,
    audioPackets: 0,
    framesDrawn: 0,
    shedVideo: 0,
    maxDecodeQueue: 0,
    frameWidth: 0,
    frameHeight: 0,
    skippedFrames: 0,
    shedAudio: 0,
    audioUnderruns: 0,
    audioBufferedMs: 0,
    heldForKey: 0,
    unconfigured: 0,
    sourceGaps: 0,
    queueDropped: 0,
    videoLagMs: 0,
    shared: false,
  };
}

// One line a user can paste into a report: what ended the source and what it handled.
export function reportLine(s: AirPlayStats): string {
  return [
    s.cause || 'unknown',
    `${(s.elapsedMs / 1000).toFixed(1)}s`,
    `v${s.videoPackets}`,
    `a${s.audioPackets}`,
    `f${s.framesDrawn}`,
    `${s.frameWidth}x${s.frameHeight}`,
    `b${s.batches}/${s.maxBatch}`,
    `dq${s.maxDecodeQueue}`,
    `skip${s.skippedFrames}`,
    `shed${s.shedAudio}`,
    `underrun${s.audioUnderruns}`,
    `abuf${Math.round(s.audioBufferedMs)}ms`,
    `qdrop${s.queueDropped}`,
    `renderSkip${s.shedVideo}`,
    `lag${s.videoLagMs}ms`,
    `held${s.heldForKey}`,
    `unconf${s.unconfigured}`,
    `gaps${s.sourceGaps}`,
    s.shared ? 'shared' : 'preview',
  ].join(' ');
}

const MAX_CAUSE_LENGTH = 64;

// The end cause of a failure: its message, with the native "airplay_ended:" reasons renamed.
export function endCause(failure: unknown): string {
  const message = failureText(failure).trim();
  if (message === '') return 'unknown';
  if (message.startsWith(AIRPLAY_ENDED_PREFIX))
    return ENDED_CAUSE_PREFIX + message.slice(AIRPLAY_ENDED_PREFIX.length).trim();
  return message.slice(0, MAX_CAUSE_LENGTH);
}

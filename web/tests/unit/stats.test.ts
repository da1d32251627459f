import { expect, test } from 'vitest';
import { endCause, newStats, reportLine } from '../../src/airplay/stats';

test('the report line', () => {
  const s = newStats();
  expect(reportLine(s)).toBe(
    'unknown 0.0s v0 a0 f0 0x0 b0/0 dq0 skip0 shed0 underrun0 abuf0ms qdrop0 renderSkip0 lag0ms held0 unconf0 gaps0 preview',
  );
  Object.assign(s, {
    cause: 'ended:watchdog',
    elapsedMs: 12_345,
    batches: 40,
    maxBatch: 17,
    videoPackets: 300,
    audioPackets: 812,
    framesDrawn: 290,
    shedVideo: 3,
    maxDecodeQueue: 5,
    frameWidth: 1920,
    frameHeight: 886,
    skippedFrames: 7,
    shedAudio: 480,
    audioUnderruns: 2,
    audioBufferedMs: 81.6,
    heldForKey: 4,
    unconfigured: 1,
    sourceGaps: 2,
    queueDropped: 960,
    videoLagMs: 120,
    shared: true,
  });
  expect(reportLine(s)).toBe(
    'ended:watchdog 12.3s v300 a812 f290 1920x886 b40/17 dq5 skip7 shed480 underrun2 abuf82ms qdrop960 renderSkip3 lag120ms held4 unconf1 gaps2 shared',
  );
});

test.each([
  ['airplay_ended:watchdog', 'ended:watchdog'],
  ['airplay_ended: hevc ', 'ended:hevc'],
  ['airplay_busy', 'airplay_busy'],
  ['  invalid_packet\n', 'invalid_packet'],
  ['', 'unknown'],
  ['   ', 'unknown'],
  ['x'.repeat(80), 'x'.repeat(64)],
  [new Error('decoder_stalled'), 'decoder_stalled'],
  [{ message: 'keyframe_timeout' }, 'keyframe_timeout'],
])('end cause of %j', (failure, cause) => {
  expect(endCause(failure)).toBe(cause);
});

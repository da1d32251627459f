import { expect, test } from 'vitest';
import { newStats } from '../../src/airplay/stats';
import { AirPlayError, Cause } from '../../src/airplay/protocol';
import { RECEIVING_AUDIO_TEXT, WAITING_TEXT, endNotice, refreshedStatus, startFailureNotice } from '../../src/airplay_panel';

test('an audio-only sender shows as receiving while its packets arrive', () => {
  const stats = (audioPackets: number, framesDrawn = 0) => Object.assign(newStats(), { audioPackets, framesDrawn });
  const cases: [string, ReturnType<typeof stats>, number, string][] = [
    [WAITING_TEXT, stats(0), 0, WAITING_TEXT],
    [WAITING_TEXT, stats(40), 0, RECEIVING_AUDIO_TEXT],
    [RECEIVING_AUDIO_TEXT, stats(80), 40, RECEIVING_AUDIO_TEXT],
    // The sender stopped playing: no packet since the last refresh.
    [RECEIVING_AUDIO_TEXT, stats(80), 80, WAITING_TEXT],
    // Frames drawn say more than audio does, and so do the source's own states.
    ['Receiving.', stats(80, 3), 40, 'Receiving.'],
    [RECEIVING_AUDIO_TEXT, stats(80, 1), 80, RECEIVING_AUDIO_TEXT],
    ['The sender stopped mirroring; waiting for it to come back…', stats(90), 80,
      'The sender stopped mirroring; waiting for it to come back…'],
  ];
  for (const [current, s, before, expected] of cases) expect(refreshedStatus(current, s, before)).toBe(expected);
});

test('the user\'s own stop is a plain status; failures are errors', () => {
  expect(startFailureNotice(new AirPlayError(Cause.Cancelled))).toEqual({ text: 'Stopped.', plain: true });
  expect(startFailureNotice(new AirPlayError(Cause.UnsupportedCodec)).plain).toBeUndefined();
  expect(startFailureNotice('airplay_busy')).toEqual({ text: 'AirPlay could not start (airplay_busy).' });
  expect(endNotice('failed', 'watchdog 1.0s').plain).toBeUndefined();
});

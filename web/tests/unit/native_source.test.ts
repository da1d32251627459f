import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { startNativeAirPlay, type StartOptions } from '../../src/airplay/native_source';
import { avcRecord, batch, fakeEnvironment, frame, params, pcm, PAINT_MS, type Entry, type Fakes } from './fakes';

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

const settle = () => vi.advanceTimersByTimeAsync(0);
// Decoded frames are drawn at the display's next paint.
const paint = () => vi.advanceTimersByTimeAsync(PAINT_MS);

async function started(f: Fakes, options: StartOptions = {}) {
  const ends: string[] = [];
  const source = await startNativeAirPlay({ onEnded: (kind, line) => ends.push(`${kind} ${line.split(' ')[0]}`), ...options }, f.env);
  return { source, ends };
}

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((a, b) => {
    resolve = a;
    reject = b;
  });
  return { promise, resolve, reject };
}

describe('start and stop', () => {
  test('started, read, stopped: stop_native_airplay once with the same session id', async () => {
    const f = fakeEnvironment();
    const { source, ends } = await started(f);
    expect(source.info.name).toBe('Orbelune-ABCDEF');
    await vi.advanceTimersByTimeAsync(2500);
    expect(f.bridge.count('read_native_airplay')).toBe(3);
    source.stop();
    source.stop();
    await vi.advanceTimersByTimeAsync(3000);
    expect(f.bridge.count('stop_native_airplay')).toBe(1);
    expect(f.bridge.count('read_native_airplay')).toBe(3);
    const ids = new Set(f.bridge.calls.map((c) => (c.args as { sessionId: string }).sessionId));
    expect(ids.size).toBe(1);
    expect([...ids][0]).toMatch(/^[0-9a-f-]{36}$/);
    expect(ends).toEqual([]);
    expect(f.track.readyState).toBe('ended');
  });

  test('a busy receiver fails the start with its own text and stops once', async () => {
    const f = fakeEnvironment();
    f.bridge.startAnswer = () => Promise.reject('airplay_busy');
    await expect(startNativeAirPlay({}, f.env)).rejects.toThrow('airplay_busy');
    await settle();
    expect(f.bridge.count('stop_native_airplay')).toBe(1);
    expect(f.bridge.count('read_native_airplay')).toBe(0);
    expect(f.log.warn[0]).toMatch(/^\[airplay\] airplay_busy /);
  });

  test('a start cancelled while the native start runs stops the session it made, once, after it answered', async () => {
    const f = fakeEnvironment();
    const answer = deferred<unknown>();
    f.bridge.startAnswer = () => answer.promise;
    const abort = new AbortController();
    const result = startNativeAirPlay({ signal: abort.signal }, f.env).catch((e: Error) => e.message);
    await settle();
    abort.abort();
    await settle();
    expect(f.bridge.count('stop_native_airplay')).toBe(0);
    answer.resolve({ name: 'Orbelune-000001' });
    expect(await result).toBe('airplay_cancelled');
    expect(f.bridge.calls.map((c) => c.command)).toEqual(['start_native_airplay', 'stop_native_airplay']);
  });

  test('a signal aborted before the start never starts a session', async () => {
    const f = fakeEnvironment();
    const abort = new AbortController();
    abort.abort();
    await expect(startNativeAirPlay({ signal: abort.signal }, f.env)).rejects.toThrow('airplay_cancelled');
    await settle();
    expect(f.bridge.calls.map((c) => c.command)).toEqual(['stop_native_airplay']);
  });

  test('an audio context that never resumes fails the start after 5 s', async () => {
    const f = fakeEnvironment();
    f.audio.resumeNever = true;
    const result = startNativeAirPlay({ withAudio: true }, f.env).catch((e: Error) => e.message);
    await vi.advanceTimersByTimeAsync(4999);
    expect(f.bridge.calls).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(await result).toBe('audio_resume_timeout');
    expect(f.bridge.calls.map((c) => c.command)).toEqual(['stop_native_airplay']);
    expect(f.audio.closed).toBe(true);
  });

  test('no video decoder: unsupported_codec before anything else', async () => {
    const f = fakeEnvironment();
    f.env.video = null;
    await expect(startNativeAirPlay({}, f.env)).rejects.toThrow('unsupported_codec');
    expect(f.bridge.calls).toEqual([]);
  });
});

describe('end causes', () => {
  const bad: Entry[] = [{ kind: 3, payload: params(48000, 2) }];
  test.each([
    ['a read ended by the watchdog', { error: 'airplay_ended:watchdog' }, 'failed ended:watchdog'],
    ['a session ended for HEVC', { error: 'airplay_ended:hevc' }, 'codec hevc_unsupported'],
    ['a read refused as busy', { error: 'airplay_busy' }, 'failed airplay_busy'],
    ['an HEVC packet', { ok: batch([{ kind: 7 }]) }, 'codec hevc_unsupported'],
    ['a receiver error packet', { ok: batch([{ kind: 6 }]) }, 'failed receiver_error'],
    ['a broken entry', { ok: new Uint8Array([8, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0]).buffer }, 'failed invalid_packet'],
    ['a record of length size 3', { ok: batch([{ kind: 1, payload: avcRecord(3) }]) }, 'failed invalid_avcc'],
    ['a record of version 0', { ok: batch([{ kind: 1, payload: [0, 1, 2, 3, 4, 5, 6] }]) }, 'failed unsupported_codec'],
    ['audio parameters of 7999 Hz', { ok: batch([{ kind: 3, payload: params(7999, 2) }]) }, 'failed invalid_audio'],
    ['audio parameters of 192001 Hz', { ok: batch([{ kind: 3, payload: params(192001, 2) }]) }, 'failed invalid_audio'],
    ['audio parameters of 0 channels', { ok: batch([{ kind: 3, payload: params(48000, 0) }]) }, 'failed invalid_audio'],
    ['audio parameters of 3 channels', { ok: batch([{ kind: 3, payload: params(48000, 3) }]) }, 'failed invalid_audio'],
    ['audio parameters of 4 bytes', { ok: batch([{ kind: 3, payload: [0x80, 0xbb, 0, 0] }]) }, 'failed invalid_audio'],
    ['audio parameters of 6 bytes', { ok: batch([{ kind: 3, payload: [...params(48000, 2), 0] }]) }, 'failed invalid_audio'],
    ['a frame that does not walk', { ok: batch([{ kind: 1, payload: avcRecord() }, { kind: 2, payload: [0, 0, 0, 9, 0x65] }]) }, 'failed invalid_nal'],
    ['a good batch', { ok: batch(bad) }, null],
  ])('%s', async (_name, read, expected) => {
    const f = fakeEnvironment();
    f.bridge.reads.push(read as { ok: unknown } | { error: string });
    const { source, ends } = await started(f);
    await settle();
    expect(ends).toEqual(expected ? [expected] : []);
    if (!expected) source.stop();
    await settle();
    expect(f.bridge.count('stop_native_airplay')).toBe(1);
    if (expected) expect(f.log.warn.at(-1)).toMatch(new RegExp(`^\\[airplay\\] ${expected.split(' ')[1]} `));
  });

  test('a codec the platform cannot decode ends with the codec kind', async () => {
    const f = fakeEnvironment();
    f.video.supported = () => false;
    f.bridge.reads.push({ ok: batch([{ kind: 1, payload: avcRecord() }]) });
    const { ends } = await started(f);
    await settle();
    expect(ends).toEqual(['codec codec_unsupported']);
  });
});

describe('audio pass', () => {
  async function withAudio(entries: Entry[][], running = true) {
    const f = fakeEnvironment();
    const s = await started(f, { withAudio: true });
    if (!running) f.audio.state = 'suspended';
    for (const e of entries) f.bridge.reads.push({ ok: batch(e) });
    await vi.advanceTimersByTimeAsync(1000);
    return { f, ...s };
  }

  test('parameters set the format; samples go over converted, clamped, non-finite made 0', async () => {
    const { f, ends, source } = await withAudio([
      [
        { kind: 3, payload: params(44100, 1) },
        { kind: 4, payload: pcm([0.5, 2, -3, Number.NaN, Number.POSITIVE_INFINITY, -0.25]) },
      ],
    ]);
    expect(ends).toEqual([]);
    expect(f.audio.posted[0]).toEqual({ type: 'format', rate: 44100 });
    const sent = f.audio.posted[1] as { type: string; samples: Float32Array; channels: number };
    expect(sent.type).toBe('pcm');
    expect(sent.channels).toBe(1);
    expect([...sent.samples]).toEqual([0.5, 1, -1, 0, 0, -0.25]);
    expect(source.report()).toContain(' a1 ');
  });

  test('samples are handed over without copying, and the rest of the batch is still read', async () => {
    const { f, ends } = await withAudio([
      [
        { kind: 3, payload: params(48000, 1) },
        { kind: 4, payload: pcm([0.125, 0.25, 0.5]) },
        { kind: 4, payload: pcm([-0.5]) },
        { kind: 1, payload: avcRecord() },
        { kind: 2, payload: frame(true) },
      ],
    ]);
    expect(ends).toEqual([]);
    const sent = f.audio.posted.filter((m) => (m as { type: string }).type === 'pcm') as { samples: Float32Array }[];
    expect(sent.map((m) => [...m.samples])).toEqual([[0.125, 0.25, 0.5], [-0.5]]);
    expect(f.audio.transferred.map((b) => b.byteLength)).toEqual([0, 0]);
    expect(f.video.current.chunks.map((c) => c.type)).toEqual(['key']);
  });

  test('twelve bytes with two channels are invalid', async () => {
    const { ends } = await withAudio([[{ kind: 4, payload: new Uint8Array(12) }]]);
    expect(ends).toEqual(['failed invalid_audio']);
  });

  test("the native side's count of PCM it could not queue reaches the report, audio running or not", async () => {
    const { f, source } = await withAudio(
      [
        [{ kind: 3, payload: params(48000, 2) }, { kind: 4, timestamp: 960n, payload: new Uint8Array(8) }],
        [{ kind: 4, timestamp: 4800n, payload: new Uint8Array(8) }],
      ],
      false,
    );
    expect(f.audio.posted.filter((m) => (m as { type: string }).type === 'pcm')).toEqual([]);
    expect(source.report()).toContain(' qdrop4800 ');
  });

  test('more than 0.35 s in flight is shed until the worklet acknowledges', async () => {
    const tenth = new Uint8Array(4800 * 8);
    const { f, source } = await withAudio([[1, 2, 3, 4].map(() => ({ kind: 4, payload: tenth }))]);
    expect(f.audio.posted.filter((m) => (m as { type: string }).type === 'pcm')).toHaveLength(3);
    f.audio.reply({ acceptedSeconds: 0.3 });
    f.audio.reply({ underruns: 2, dropped: 100, bufferedMs: 79.6 });
    expect(source.report()).toMatch(/ shed4900 underrun2 abuf80ms /);
  });

  test('with the context suspended samples are dropped unchecked, parameters still checked', async () => {
    const first = await withAudio([[{ kind: 4, payload: new Uint8Array(12) }]], false);
    await settle();
    expect(first.ends).toEqual([]);
    expect(first.f.audio.posted).toEqual([]);
    first.source.stop();
    const second = await withAudio([[{ kind: 3, payload: params(7999, 2) }]], false);
    expect(second.ends).toEqual(['failed invalid_audio']);
  });

  test('a broken batch uses none of its packets', async () => {
    const good = new Uint8Array(batch([{ kind: 3, payload: params(44100, 2) }]));
    const { f, ends } = await withAudio([]);
    f.bridge.reads.push({ ok: new Uint8Array([...good, 8, 0, 0, 0]).buffer });
    await vi.advanceTimersByTimeAsync(2000);
    expect(ends).toEqual(['failed invalid_packet']);
    expect(f.audio.posted.filter((m) => (m as { type: string }).type === 'format')).toEqual([]);
  });
});

describe('video pass', () => {
  test('a batch of 20 frames whose last key frame is the 15th decodes frames 15 to 20', async () => {
    const f = fakeEnvironment();
    const frames: Entry[] = Array.from({ length: 20 }, (_, i) => ({
      kind: 2,
      timestamp: BigInt(i) << 28n,
      payload: frame(i === 2 || i === 14),
    }));
    f.bridge.reads.push({ ok: batch([{ kind: 1, payload: avcRecord() }, ...frames]) });
    const { source } = await started(f);
    await settle();
    expect(f.video.current.chunks.map((c) => c.type)).toEqual(['key', 'delta', 'delta', 'delta', 'delta', 'delta']);
    expect(source.report()).toMatch(/ v6 .* skip14 /);
  });

  test('the skip rule forgets a key frame before a Resync, and eleven frames skip nothing', async () => {
    const f = fakeEnvironment();
    const run = (n: number, key: number) =>
      Array.from({ length: n }, (_, i): Entry => ({ kind: 2, payload: frame(i === key) }));
    f.bridge.reads.push({ ok: batch([{ kind: 1, payload: avcRecord() }, ...run(6, 1), { kind: 8 }, ...run(6, -1)]) });
    f.bridge.reads.push({ ok: batch(run(11, 5)) });
    const { source } = await started(f);
    await settle();
    expect(source.report()).toMatch(/ v23 .* skip0 /);
    expect(source.report()).toMatch(/ held12 /);
  });

  test('a picture further behind the newest frame received than the bound skips ahead to the newest key frame held', async () => {
    const tenth = (1n << 32n) / 10n;
    for (const { spacing, decoded, skipped, resets } of [
      // The three frames still in the decoder are dropped with the three ahead of the key frame.
      { spacing: tenth, decoded: ['key', 'delta', 'delta'], skipped: 6, resets: 1 },
      { spacing: tenth / 10n, decoded: ['delta', 'delta', 'delta', 'key', 'delta', 'delta'], skipped: 0, resets: 0 },
    ]) {
      const f = fakeEnvironment();
      f.bridge.reads.push({ ok: batch([{ kind: 1, payload: avcRecord() }, { kind: 2, timestamp: 0n, payload: frame(true) }]) });
      const { source } = await started(f);
      await settle();
      f.video.current.emit(0);
      await paint();
      const later = Array.from({ length: 6 }, (_, i): Entry => ({ kind: 2, timestamp: BigInt(i + 1) * spacing, payload: frame(i === 3) }));
      f.video.current.decodeQueueSize = 3;
      const resetsBefore = f.video.current.resets;
      f.bridge.reads.push({ ok: batch(later) });
      await vi.advanceTimersByTimeAsync(1000);
      expect(f.video.current.chunks.slice(1).map((c) => c.type), `${spacing}`).toEqual(decoded);
      expect(source.readStats().skippedFrames).toBe(skipped);
      expect(f.video.current.resets - resetsBefore).toBe(resets);
      source.stop();
    }
  });

  test('a picture behind a full decoder lets frames go instead of waiting, and reads on', async () => {
    const tenth = (1n << 32n) / 10n;
    const f = fakeEnvironment();
    f.bridge.reads.push({ ok: batch([{ kind: 1, payload: avcRecord() }, { kind: 2, timestamp: 0n, payload: frame(true) }]) });
    const { source, ends } = await started(f);
    await settle();
    f.video.current.emit(0);
    await paint();
    // The decoder holds all it may and hands nothing out.
    f.video.current.decodeQueueSize = 12;
    const later = Array.from({ length: 6 }, (_, i): Entry => ({ kind: 2, timestamp: BigInt(i + 1) * tenth, payload: frame(false) }));
    f.bridge.reads.push({ ok: batch(later) }, { ok: batch([{ kind: 2, timestamp: 7n * tenth, payload: frame(false) }]) });
    const reads = f.bridge.count('read_native_airplay');
    // The read out when they were queued answers empty after its second; both batches follow
    // at once, without a wait for room.
    await vi.advanceTimersByTimeAsync(1000);
    expect(f.bridge.count('read_native_airplay')).toBe(reads + 3);
    expect(source.readStats().videoPackets).toBe(8);
    expect(source.readStats().skippedFrames).toBe(7);
    expect(f.video.current.chunks).toHaveLength(1);
    // Once it has room, the next key frame is decoded.
    f.video.current.decodeQueueSize = 0;
    f.bridge.reads.push({ ok: batch([{ kind: 2, timestamp: 8n * tenth, payload: frame(true) }]) });
    await vi.advanceTimersByTimeAsync(2000);
    expect(f.video.current.chunks.map((c) => c.type)).toEqual(['key', 'key']);
    expect(ends).toEqual([]);
    source.stop();
  });

  test('frames before any configuration count as unconfigured; an empty answer is read again at once', async () => {
    const f = fakeEnvironment();
    f.bridge.reads.push({ ok: new ArrayBuffer(0) }, { ok: new ArrayBuffer(0) }, { ok: batch([{ kind: 2, payload: frame(true) }]) });
    const { source } = await started(f);
    await settle();
    expect(f.bridge.count('read_native_airplay')).toBe(4);
    expect(source.report()).toMatch(/ b1\/1 .* unconf1 /);
  });

  test('drawn frames are scaled to 1920 at most; a lost source while shared ends after 60 s', async () => {
    const f = fakeEnvironment();
    const sources: string[] = [];
    let frames = 0;
    f.bridge.reads.push({ ok: batch([{ kind: 1, payload: avcRecord() }, { kind: 2, payload: frame(true) }]) });
    const { source, ends } = await started(f, { onSource: (s) => sources.push(s), onFrame: () => (frames += 1) });
    await settle();
    f.video.current.emit(0, 2560, 1181);
    await paint();
    expect(f.drawn.at(-1)).toEqual([1920, 886]);
    expect(f.track.frames).toBe(1);
    source.markShared();
    f.bridge.reads.push({ ok: batch([{ kind: 5 }]) });
    await vi.advanceTimersByTimeAsync(1000);
    expect(sources).toEqual(['lost']);
    await vi.advanceTimersByTimeAsync(59_000);
    expect(ends).toEqual([]);
    await vi.advanceTimersByTimeAsync(1000);
    expect(ends).toEqual(['ended phone_stopped']);
    expect(frames).toBe(1);
    expect(source.report()).toMatch(/ gaps1 shared$/);
  });

  test('frames decoded after the end marker leave the source lost; the sender\'s next key frame brings it back', async () => {
    const f = fakeEnvironment();
    const sources: string[] = [];
    f.bridge.reads.push({ ok: batch([{ kind: 1, payload: avcRecord() }, { kind: 2, payload: frame(true) }, { kind: 2, payload: frame(false) }]) });
    const { source } = await started(f, { onSource: (s) => sources.push(s) });
    await settle();
    f.video.current.emit(0);
    f.bridge.reads.push({ ok: batch([{ kind: 5 }]) });
    await vi.advanceTimersByTimeAsync(1000);
    expect(sources).toEqual(['lost']);
    // The delta frame was still in the decoder when the marker came.
    f.video.current.emit(1);
    f.bridge.reads.push({ ok: batch([{ kind: 2, payload: frame(false) }]) });
    await vi.advanceTimersByTimeAsync(1000);
    expect(sources).toEqual(['lost']);
    expect(source.readStats().framesDrawn).toBe(2);
    f.bridge.reads.push({ ok: batch([{ kind: 2, payload: frame(true) }]) });
    await vi.advanceTimersByTimeAsync(1000);
    f.video.current.emit(2);
    await paint();
    expect(sources).toEqual(['lost', 'live']);
    source.stop();
  });

  test('an idle live picture is repeated once a second, and not while frames arrive', async () => {
    const f = fakeEnvironment();
    f.bridge.reads.push({ ok: batch([{ kind: 1, payload: avcRecord() }, { kind: 2, payload: frame(true) }]) });
    const { source } = await started(f);
    await settle();
    f.video.current.emit(0);
    // A frame every 500 ms: each is drawn once and nothing is repeated between them.
    for (let i = 1; i <= 6; i++) {
      await vi.advanceTimersByTimeAsync(500);
      f.video.current.emit(i);
    }
    await paint();
    expect(f.track.frames).toBe(7);
    // The first tick of the redraw timer comes less than a second after the last paint.
    await vi.advanceTimersByTimeAsync(4000);
    expect(f.track.frames - 7).toBe(3);
    source.stop();
  });
});

test('the report line goes to the console every 5 s', async () => {
  const f = fakeEnvironment();
  const { source } = await started(f);
  await vi.advanceTimersByTimeAsync(10_000);
  expect(f.log.info).toHaveLength(2);
  expect(f.log.info[1]).toMatch(/^\[airplay\] unknown 10\.0s v0 /);
  source.stop();
});

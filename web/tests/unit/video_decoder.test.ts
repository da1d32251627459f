import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { AirPlayVideoDecoder } from '../../src/airplay/video_decoder';
import { newStats } from '../../src/airplay/stats';
import { avcRecord, FakeVideoPlatform, frame } from './fakes';

function setup() {
  const platform = new FakeVideoPlatform();
  const stats = newStats();
  const shown: VideoFrame[] = [];
  const fatal: string[] = [];
  const decoder = new AirPlayVideoDecoder(platform, stats, {
    onFrame: (f) => shown.push(f),
    onFatal: (kind, cause) => fatal.push(`${kind} ${cause}`),
  });
  return { platform, stats, shown, fatal, decoder };
}

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe('AirPlayVideoDecoder', () => {
  test('a frame before any configuration is unconfigured', async () => {
    const { decoder, platform } = setup();
    expect(await decoder.decode(frame(true), 0n)).toBe('unconfigured');
    expect(platform.current.chunks).toEqual([]);
  });

  test('the same record twice keeps the decoder; another one resets it and waits for a key frame', async () => {
    const { decoder, platform, stats } = setup();
    await decoder.configure(avcRecord());
    expect(platform.current.configs[0]).toMatchObject({
      codec: 'avc1.640028',
      optimizeForLatency: true,
      hardwareAcceleration: 'prefer-hardware',
    });
    expect(await decoder.decode(frame(false), 0n)).toBe('held');
    expect(await decoder.decode(frame(true), 0n)).toBe('decoded');
    await decoder.configure(avcRecord());
    expect(platform.current.resets).toBe(1);
    expect(await decoder.decode(frame(false), 1n << 30n)).toBe('decoded');
    await decoder.configure(avcRecord(2));
    expect(platform.current.resets).toBe(2);
    expect(await decoder.decode(frame(false, 2), 1n << 31n)).toBe('held');
    expect(await decoder.decode(frame(true, 2), 1n << 31n)).toBe('decoded');
    expect(stats.heldForKey).toBe(2);
    expect(platform.current.chunks.map((c) => c.type)).toEqual(['key', 'delta', 'key']);
  });

  test('unsupported with hardware, supported without a preference; never supported fails', async () => {
    const first = setup();
    first.platform.supported = (c) => c.hardwareAcceleration === 'no-preference';
    await first.decoder.configure(avcRecord());
    expect(first.platform.current.configs[0].hardwareAcceleration).toBe('no-preference');
    const second = setup();
    second.platform.supported = () => false;
    await expect(second.decoder.configure(avcRecord())).rejects.toThrow('codec_unsupported');
    expect(second.platform.supportQueries).toHaveLength(2);
  });

  test('timestamps: 32.32 seconds from the first decoded frame, never below 0', async () => {
    const { decoder, platform } = setup();
    await decoder.configure(avcRecord());
    const base = 1000n << 32n;
    await decoder.decode(frame(true), base);
    await decoder.decode(frame(false), base + (1n << 32n));
    await decoder.decode(frame(false), base - 5n);
    await decoder.decode(frame(false), base + (1n << 31n));
    expect(platform.current.chunks.map((c) => c.timestamp)).toEqual([0, 1_000_000, 0, 500_000]);
  });

  test("another sender's timeline far below the first goes on after its last frame", async () => {
    const { decoder, platform } = setup();
    await decoder.configure(avcRecord());
    const first = 5000n << 32n;
    await decoder.decode(frame(true), first);
    await decoder.decode(frame(false), first + (3n << 32n));
    // The next stream's clock starts at 2 s.
    await decoder.configure(avcRecord(2));
    await decoder.decode(frame(true, 2), 2n << 32n);
    await decoder.decode(frame(false, 2), (2n << 32n) + (1n << 31n));
    // A frame a little out of order is no new timeline.
    await decoder.decode(frame(false, 2), (2n << 32n) + (1n << 30n));
    expect(platform.current.chunks.map((c) => c.timestamp)).toEqual([0, 3_000_000, 3_001_000, 3_501_000, 3_251_000]);
    expect(decoder.micros((2n << 32n) + (1n << 32n))).toBe(4_001_000);
  });

  test('after a gap, deltas are held; video without a key frame for 5 s ends it, a pause does not count', async () => {
    const { decoder } = setup();
    await decoder.configure(avcRecord());
    await decoder.decode(frame(true), 0n);
    decoder.gap();
    expect(await decoder.decode(frame(false), 0n)).toBe('held');
    vi.advanceTimersByTime(4000);
    decoder.pauseRecovery(3000);
    vi.advanceTimersByTime(3000);
    expect(await decoder.decode(frame(false), 0n)).toBe('held');
    vi.advanceTimersByTime(1001);
    await expect(decoder.decode(frame(false), 0n)).rejects.toThrow('keyframe_timeout');
  });

  test('a full decoder queue waits for room, and fails after 5 s', async () => {
    const { decoder, platform } = setup();
    await decoder.configure(avcRecord());
    platform.current.decodeQueueSize = 12;
    let answer: string | undefined;
    void decoder.decode(frame(true), 0n).then((a) => (answer = a));
    await vi.advanceTimersByTimeAsync(1000);
    expect(answer).toBeUndefined();
    platform.current.decodeQueueSize = 11;
    platform.current.ondequeue?.call(null, new Event('dequeue'));
    await vi.advanceTimersByTimeAsync(0);
    expect(answer).toBe('decoded');

    platform.current.decodeQueueSize = 12;
    const stalled = decoder.decode(frame(false), 0n);
    const check = expect(stalled).rejects.toThrow('decoder_stalled');
    await vi.advanceTimersByTimeAsync(5001);
    await check;
  });

  test('late frames give way to a fresher one; frames of a replaced decoder are dropped', async () => {
    const { decoder, platform, shown, stats } = setup();
    await decoder.configure(avcRecord());
    for (let i = 0; i < 5; i++) await decoder.decode(frame(i === 0), BigInt(i) << 30n);
    const d = platform.current;
    d.decodeQueueSize = 2;
    d.emit(0);
    const late = d.emit(250_000);
    vi.advanceTimersByTime(150);
    d.emit(500_000);
    expect(shown.map((f) => f.timestamp)).toEqual([0, 500_000]);
    expect(late.closed).toBe(true);
    expect(stats.shedVideo).toBe(1);
  });

  test('the first decoder error switches to software decoding, the second ends the source', async () => {
    const { decoder, platform, fatal } = setup();
    await decoder.configure(avcRecord());
    await decoder.decode(frame(true), 0n);
    const hardware = platform.current;
    hardware.init.error(new Error('boom'));
    expect(platform.decoders).toHaveLength(2);
    expect(platform.current.configs[0].hardwareAcceleration).toBe('prefer-software');
    const stale = hardware.emit(0);
    expect(stale.closed).toBe(true);
    hardware.init.error(new Error('stale'));
    expect(fatal).toEqual([]);
    expect(await decoder.decode(frame(false), 0n)).toBe('held');
    expect(await decoder.decode(frame(true), 0n)).toBe('decoded');
    platform.current.init.error(new Error('again'));
    expect(fatal).toEqual(['codec decoder_error']);
  });
});

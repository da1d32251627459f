import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { FramePacer, LAG_BOUND_MS, MAX_PENDING_FRAMES, type PaintPlatform } from '../../src/airplay/frame_pacer';
import { newStats } from '../../src/airplay/stats';

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

interface FakeFrame {
  timestamp: number;
  closed: boolean;
  close(): void;
}

// A display that paints every `interval` ms of the fake clock; each draw is noted with the time
// of its paint.
function pacer(interval = 16) {
  const stats = newStats();
  const draws: { at: number; timestamp: number }[] = [];
  const pending = new Set<ReturnType<typeof setTimeout>>();
  const platform: PaintPlatform = {
    now: () => Date.now(),
    nextPaint: (callback) => {
      // Paints come at the display's own rhythm, not when asked for.
      const wait = interval - (Date.now() % interval) || interval;
      const timer = setTimeout(() => {
        pending.delete(timer);
        callback();
      }, wait);
      pending.add(timer);
      return () => {
        pending.delete(timer);
        clearTimeout(timer);
      };
    },
  };
  const p = new FramePacer(platform, stats, (frame) => {
    draws.push({ at: Date.now(), timestamp: frame.timestamp });
    frame.close();
  });
  const frames: FakeFrame[] = [];
  const push = (timestampMs: number) => {
    const f: FakeFrame = { timestamp: timestampMs * 1000, closed: false, close() { this.closed = true; } };
    frames.push(f);
    p.push(f as unknown as VideoFrame);
  };
  return { p, stats, draws, frames, push, pending };
}

describe('pacing', () => {
  test('a burst of frames is drawn one per paint, each at its own distance from the last', async () => {
    vi.setSystemTime(0);
    const { draws, stats, push } = pacer(16);
    // Eight frames of a 30 fps stream decoded in one task.
    for (let i = 0; i < 8; i++) push(i * 33);
    await vi.advanceTimersByTimeAsync(1000);
    expect(draws.map((d) => d.timestamp / 1000)).toEqual([0, 33, 66, 99, 132, 165, 198, 231]);
    const paints = draws.map((d) => d.at);
    expect(new Set(paints).size).toBe(paints.length);
    for (let i = 1; i < paints.length; i++) {
      expect(paints[i] - paints[i - 1]).toBeGreaterThanOrEqual(16);
      expect(paints[i] - paints[i - 1]).toBeLessThanOrEqual(48);
    }
    expect(stats.shedVideo).toBe(0);
    expect(stats.framesDrawn).toBe(0);
  });

  test('frames arriving at their own rate are each drawn once, at the paint after they arrive', async () => {
    vi.setSystemTime(0);
    const { draws, stats, push } = pacer(16);
    for (let i = 0; i < 30; i++) {
      push(i * 33);
      await vi.advanceTimersByTimeAsync(33);
    }
    expect(draws).toHaveLength(30);
    draws.forEach((d, i) => expect(d.at - i * 33).toBeLessThanOrEqual(16));
    expect(stats.shedVideo).toBe(0);
  });

  test('with paints further apart than frames, each paint shows the newest frame decoded before it', async () => {
    vi.setSystemTime(0);
    const { draws, push } = pacer(80);
    for (let i = 0; i < 30; i++) {
      push(i * 33);
      await vi.advanceTimersByTimeAsync(33);
    }
    expect(draws.length).toBeGreaterThanOrEqual(12);
    // A draw that came late at its paint does not hold the frames after it back.
    for (const d of draws.slice(1)) expect(d.timestamp / 1000).toBeGreaterThan(d.at - 33);
  });

  test('a frame decoded late sets the time of the burst behind it', async () => {
    vi.setSystemTime(0);
    const { draws, stats, push } = pacer(16);
    push(0);
    await vi.advanceTimersByTimeAsync(500);
    for (let i = 1; i <= 4; i++) push(i * 33);
    await vi.advanceTimersByTimeAsync(500);
    expect(draws.map((d) => d.timestamp / 1000)).toEqual([0, 33, 66, 99, 132]);
    for (let i = 2; i < draws.length; i++) expect(draws[i].at - draws[i - 1].at).toBeGreaterThanOrEqual(16);
    expect(stats.shedVideo).toBe(0);
  });

  test('with fewer paints than frames, each paint shows the newest frame due and the rest are shed', async () => {
    vi.setSystemTime(0);
    const { draws, stats, push } = pacer(50);
    for (let i = 0; i < 60; i++) {
      push(i * 16.7);
      await vi.advanceTimersByTimeAsync(16.7);
    }
    await vi.advanceTimersByTimeAsync(200);
    expect(draws.length).toBeGreaterThanOrEqual(18);
    expect(draws.length).toBeLessThanOrEqual(22);
    expect(draws.length + stats.shedVideo).toBe(60);
    for (let i = 1; i < draws.length; i++) expect(draws[i].timestamp).toBeGreaterThan(draws[i - 1].timestamp);
    expect(draws.at(-1)!.timestamp).toBe(Math.round(59 * 16.7 * 1000));
  });
});

describe('lag', () => {
  test('past the bound the newest decoded frame is drawn and the superseded ones are not', async () => {
    vi.setSystemTime(0);
    const { p, draws, stats, push } = pacer(16);
    push(0);
    await vi.advanceTimersByTimeAsync(16);
    expect(p.lagMs()).toBe(0);
    // The page has received frames up to 400 ms while it still holds frames from 33 ms on.
    p.received(400_000);
    expect(p.lagMs()).toBe(400);
    expect(p.behind()).toBe(true);
    for (let i = 1; i <= 5; i++) push(i * 33);
    await vi.advanceTimersByTimeAsync(16);
    expect(draws.map((d) => d.timestamp / 1000)).toEqual([0, 165]);
    expect(stats.shedVideo).toBe(4);
    expect(stats.videoLagMs).toBe(235);
    expect(p.behind()).toBe(false);
  });

  test('within the bound frames keep their own time', async () => {
    vi.setSystemTime(0);
    const { p, draws, push } = pacer(16);
    push(0);
    await vi.advanceTimersByTimeAsync(16);
    p.received(LAG_BOUND_MS * 1000);
    for (let i = 1; i <= 3; i++) push(i * 33);
    await vi.advanceTimersByTimeAsync(200);
    expect(draws.map((d) => d.timestamp / 1000)).toEqual([0, 33, 66, 99]);
    // Each at its distance from the first, decoded at 0, less the paint's slack.
    for (const d of draws) expect(d.at).toBeGreaterThanOrEqual(d.timestamp / 1000 - 8);
  });

  test('a jump in the timestamps waits no longer than the lag bound', async () => {
    vi.setSystemTime(0);
    const { draws, push } = pacer(16);
    push(0);
    await vi.advanceTimersByTimeAsync(16);
    push(60_000);
    await vi.advanceTimersByTimeAsync(LAG_BOUND_MS + 16);
    expect(draws).toHaveLength(2);
  });
});

test('decoded frames held for want of paints are bounded, and closing lets go of every one', async () => {
  vi.setSystemTime(0);
  const { p, stats, frames, push, pending } = pacer(16);
  const pushed = MAX_PENDING_FRAMES + 4;
  for (let i = 0; i < pushed; i++) push(i * 33);
  expect(frames.filter((f) => f.closed)).toHaveLength(pushed - MAX_PENDING_FRAMES);
  expect(stats.shedVideo).toBe(pushed - MAX_PENDING_FRAMES);
  p.close();
  expect(frames.every((f) => f.closed)).toBe(true);
  expect(pending.size).toBe(0);
  push(400);
  expect(frames.at(-1)!.closed).toBe(true);
});

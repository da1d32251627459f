import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { OverlayActionApplier } from '../../src/annotation/applier';
import {
  drawStroke,
  lineWidth,
  markerColour,
  movedEnough,
  normalisedPoint,
  strokeToErase,
  type DrawingContext,
} from '../../src/annotation/drawing';
import { annotationErrorNotice, DesktopAnnotationHost, HOST_TICK_MS } from '../../src/annotation/host';
import { NativeAnnotationOverlay, type PointerInput } from '../../src/annotation/overlay';
import { ACTION_EVENT, STATE_EVENT, type AnnotationState, type Stroke } from '../../src/annotation/protocol';
import { LocalWhiteboard } from '../../src/annotation/whiteboard';
import { FakeBus, WindowBridge, counter, recordingConsole } from './annotation_fakes';

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

const OWNER = 'owner-1';

function board() {
  return new LocalWhiteboard('host-user', counter('wb'));
}

describe('OverlayActionApplier', () => {
  type Step = Record<string, unknown> & { type: string };
  const begin = (id: string, x = 0.1, y = 0.2): Step => ({ type: 'begin', id, color: '#ff5c5c', size: 4, x, y });
  const append = (id: string, x: number, y: number): Step => ({ type: 'append', id, points: [x, y] });
  const cases: { name: string; steps: Step[]; points: number[][]; open: string | null }[] = [
    { name: 'begin opens a stroke at its point', steps: [begin('a')], points: [[0.1, 0.2]], open: 'a' },
    {
      name: 'append with the open id adds its point',
      steps: [begin('a'), append('a', 0.3, 0.4)],
      points: [[0.1, 0.2, 0.3, 0.4]],
      open: 'a',
    },
    { name: 'append with another id is dropped', steps: [begin('a'), append('b', 0.3, 0.4)], points: [[0.1, 0.2]], open: 'a' },
    {
      name: 'end with another id leaves the stroke open',
      steps: [begin('a'), { type: 'end', id: 'b' }, append('a', 0.5, 0.5)],
      points: [[0.1, 0.2, 0.5, 0.5]],
      open: 'a',
    },
    {
      name: 'end with the open id finishes it; later appends are dropped',
      steps: [begin('a'), { type: 'end', id: 'a' }, append('a', 0.5, 0.5)],
      points: [[0.1, 0.2]],
      open: null,
    },
    {
      name: 'begin while a stroke is open finishes that stroke first',
      steps: [begin('a'), begin('b', 0.6, 0.6), append('a', 0.9, 0.9), append('b', 0.7, 0.7)],
      points: [[0.1, 0.2], [0.6, 0.6, 0.7, 0.7]],
      open: 'b',
    },
    {
      name: 'undo finishes the open stroke and removes the latest',
      steps: [begin('a'), { type: 'end', id: 'a' }, begin('b', 0.5, 0.5), { type: 'undo' }, append('b', 0.6, 0.6)],
      points: [[0.1, 0.2]],
      open: null,
    },
    { name: 'clear removes every stroke', steps: [begin('a'), { type: 'end', id: 'a' }, begin('b'), { type: 'clear' }], points: [], open: null },
    {
      name: 'close finishes the open stroke and keeps it',
      steps: [begin('a'), { type: 'close' }, append('a', 0.5, 0.5)],
      points: [[0.1, 0.2]],
      open: null,
    },
    {
      name: 'erase removes the stroke near the point, whatever its user',
      steps: [begin('a', 0.5, 0.5), { type: 'end', id: 'a' }, { type: 'erase', x: 0.51, y: 0.5 }],
      points: [],
      open: null,
    },
    { name: 'ready and unknown types change nothing', steps: [begin('a'), { type: 'ready' }, { type: 'wave' }], points: [[0.1, 0.2]], open: 'a' },
  ];
  test.each(cases)('$name', ({ steps, points, open }) => {
    const wb = board();
    const applier = new OverlayActionApplier(wb);
    for (const step of steps) applier.apply({ owner: OWNER, ...step } as never);
    expect(wb.strokes.map((s) => s.points)).toEqual(points);
    expect(applier.openStroke?.overlayId ?? null).toBe(open);
  });
});

describe('drawing maths', () => {
  const stroke = (id: string, points: number[]): Stroke => ({ id, userId: 'u', color: '#fff', size: 4, points });

  test('erase takes the most recent stroke within 0.025 of the point, measured to its line', () => {
    const older = stroke('older', [0.1, 0.5, 0.9, 0.5]);
    const newer = stroke('newer', [0.5, 0.1, 0.5, 0.9]);
    expect(strokeToErase([older, newer], 0.5, 0.5)).toBe(1);
    // Beside the middle of the older stroke's segment, far from both its points.
    expect(strokeToErase([older, newer], 0.3, 0.5 + 0.0249)).toBe(0);
    expect(strokeToErase([older, newer], 0.3, 0.5 + 0.0251)).toBe(-1);
    // A single point is a dot; past a segment's end the distance is to that end.
    expect(strokeToErase([stroke('dot', [0.2, 0.2])], 0.2 + 0.02, 0.2 + 0.01)).toBe(0);
    expect(strokeToErase([older], 0.9 + 0.02, 0.5 + 0.02)).toBe(-1);
    expect(strokeToErase([stroke('empty', [])], 0, 0)).toBe(-1);
  });

  test.each([
    [50, 25, 100, 100, [0.5, 0.25]],
    [-2, 0, 100, 100, [0, 0]],
    [102, 101, 100, 100, [1, 1]],
    [-2.1, 50, 100, 100, null],
    [50, 103, 100, 100, null],
    [10, 10, 0, 100, null],
  ])('position (%d, %d) in %d x %d', (x, y, w, h, expected) => {
    expect(normalisedPoint(x, y, w, h)).toEqual(expected);
  });

  test('a move under 1.5 pixels of the width in both directions is not sent', () => {
    expect(movedEnough([0.5, 0.5], [0.5 + 1.4 / 1000, 0.5 + 1.4 / 1000], 1000)).toBe(false);
    expect(movedEnough([0.5, 0.5], [0.5, 0.5 + 1.6 / 1000], 1000)).toBe(true);
    expect(movedEnough([0.5, 0.5], [0.5 - 1.6 / 1000, 0.5], 1000)).toBe(true);
  });

  test.each([
    ['#ff5c5c', 'rgba(255, 92, 92, 0.42)'],
    ['#60A5FA', 'rgba(96, 165, 250, 0.42)'],
    ['#fff', '#fff'],
    ['red', 'red'],
    ['#zzzzzz', '#zzzzzz'],
  ])('marker colour of %s', (colour, expected) => {
    expect(markerColour(colour)).toBe(expected);
  });

  test('line width is the size in thousandths of the width, at least one pixel', () => {
    expect(lineWidth(4, 1600)).toBeCloseTo(6.4);
    expect(lineWidth(2.5, 200)).toBe(1);
  });

  function recorder() {
    const calls: string[] = [];
    const ctx = new Proxy({} as Record<string, unknown>, {
      get: (target, name: string) =>
        name in target ? target[name] : (...args: number[]) => calls.push(`${name}(${args.map((a) => +a.toFixed(3)).join(',')})`),
      set: (target, name: string, value) => {
        target[name] = value;
        return true;
      },
    });
    return { calls, ctx: ctx as unknown as DrawingContext & Record<string, unknown> };
  }

  test('a stroke runs through the midpoints of its points as quadratic curves, over a shadow', () => {
    const { calls, ctx } = recorder();
    drawStroke(ctx, stroke('s', [0, 0, 0.5, 0, 0.5, 0.5, 1, 0.5]), 100, 200);
    expect(calls).toEqual(['save()', 'beginPath()', 'moveTo(0,0)', 'quadraticCurveTo(50,0,50,50)', 'quadraticCurveTo(50,100,75,100)', 'lineTo(100,100)', 'stroke()', 'restore()']);
    expect(ctx).toMatchObject({ lineCap: 'round', lineJoin: 'round', lineWidth: 1, shadowColor: 'rgba(0, 0, 0, 0.45)', shadowBlur: 1.5 });
  });

  test('a single point is a dot of the line width', () => {
    const { calls, ctx } = recorder();
    drawStroke(ctx, stroke('s', [0.5, 0.5]), 1000, 1000);
    expect(calls).toEqual(['save()', 'beginPath()', `arc(500,500,2,0,${+(Math.PI * 2).toFixed(3)})`, 'fill()', 'restore()']);
  });
});

function hostPair() {
  const bus = new FakeBus();
  const main = new WindowBridge('main', bus);
  const overlayWindow = new WindowBridge('annotation', bus);
  const wb = board();
  const log = recordingConsole();
  const host = new DesktopAnnotationHost({ bridge: main, whiteboard: wb, randomUUID: counter('uuid'), console: log }, OWNER);
  const states = () => bus.emits.filter((e) => e.event === STATE_EVENT);
  const act = (payload: Record<string, unknown>) => overlayWindow.event.emit(ACTION_EVENT, { owner: OWNER, ...payload }, 'main');
  return { bus, main, overlayWindow, wb, host, states, act, log };
}

describe('DesktopAnnotationHost', () => {
  test('with the overlay open the state goes out on every 25th unchanged tick and on the tick after a change', async () => {
    const { host, states, wb } = hostPair();
    await host.chooseMonitor(0);
    expect(host.view()).toMatchObject({ overlayOpen: true, busy: false, error: null });
    // The first tick sends: nothing was sent yet.
    await vi.advanceTimersByTimeAsync(HOST_TICK_MS);
    expect(states()).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(HOST_TICK_MS * 24);
    expect(states()).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(HOST_TICK_MS);
    expect(states()).toHaveLength(2);
    wb.beginStroke('#ff5c5c', 4, 0.5, 0.5);
    await vi.advanceTimersByTimeAsync(HOST_TICK_MS);
    expect(states()).toHaveLength(3);
    expect(states()[2]).toMatchObject({ from: 'main', target: 'annotation', payload: { owner: OWNER, status: 'local' } });
    expect((states()[2].payload as AnnotationState).strokes).toHaveLength(1);
    host.dispose();
  });

  test('nothing is sent while the overlay is not open, nor after it closed', async () => {
    const { host, states, act, main } = hostPair();
    await vi.advanceTimersByTimeAsync(2000);
    await act({ type: 'ready' });
    expect(states()).toHaveLength(0);
    await host.chooseMonitor(0);
    await act({ type: 'close' });
    const sent = states().length;
    expect(host.view().overlayOpen).toBe(false);
    await vi.advanceTimersByTimeAsync(2000);
    expect(states()).toHaveLength(sent);
    // A failed open clears it as well, with the error mark.
    main.answers.set('open_annotation', () => Promise.reject('Monitor unavailable'));
    await host.chooseMonitor(3);
    expect(host.view()).toMatchObject({ overlayOpen: false, error: 'Monitor unavailable', busy: false });
    await vi.advanceTimersByTimeAsync(2000);
    expect(states()).toHaveLength(sent);
    // A later open that succeeds clears the mark.
    main.answers.delete('open_annotation');
    await host.chooseMonitor(0);
    expect(host.view()).toMatchObject({ overlayOpen: true, error: null, busy: false });
    host.dispose();
  });

  test('an action is applied and answered with the state at once; actions of other owners are dropped', async () => {
    const { host, states, act, wb, overlayWindow } = hostPair();
    await host.chooseMonitor(0);
    await act({ type: 'begin', id: 'o1', color: '#4ade80', size: 4, x: 0.25, y: 0.5 });
    expect(states()).toHaveLength(1);
    expect((states()[0].payload as AnnotationState).strokes).toMatchObject([{ color: '#4ade80', points: [0.25, 0.5] }]);
    await overlayWindow.event.emit(ACTION_EVENT, { owner: 'stale-owner', type: 'clear' }, 'main');
    await overlayWindow.event.emit(ACTION_EVENT, { type: 'clear' }, 'main');
    expect(wb.strokes).toHaveLength(1);
    expect(states()).toHaveLength(1);
    host.dispose();
  });

  test('actions of the wrong shape are refused with a warning and change nothing', async () => {
    const { host, act, wb, log } = hostPair();
    await host.chooseMonitor(0);
    await act({ type: 'begin', id: 'o1', color: '#fff', size: 'big', x: 0, y: 0 });
    await act({ type: 'begin', id: 'o2', color: '#fff', size: 4, x: 0, y: 0 });
    await act({ type: 'append', id: 'o2', points: [0.5] });
    await act({ type: 'append', id: 'o2', points: [0.5, Number.NaN] });
    await act({ type: 'erase', x: '0.5', y: 0 });
    expect(wb.strokes.map((s) => s.points)).toEqual([[0, 0]]);
    expect(log.warnings).toHaveLength(4);
    host.dispose();
  });

  test('the monitor choice lists what annotation_monitors answers; a failure sets the error mark', async () => {
    const { host, main } = hostPair();
    main.answers.set('annotation_monitors', () => Promise.resolve([{ index: 0, width: 1920, height: 1080 }]));
    await host.offerMonitors();
    expect(host.view()).toMatchObject({ monitors: [{ index: 0, width: 1920, height: 1080 }], error: null });
    await host.chooseMonitor(0);
    expect(main.calls.at(-1)).toEqual({ command: 'open_annotation', args: { monitorIndex: 0, owner: OWNER } });
    expect(host.view().monitors).toBeNull();
    main.answers.set('annotation_monitors', () => Promise.reject('Invalid window'));
    await host.offerMonitors();
    expect(host.view().error).toBe('Invalid window');
    main.answers.set('annotation_monitors', () => Promise.resolve('nonsense'));
    await host.offerMonitors();
    expect(host.view().error).toMatch(/unreadable monitor list/);
    host.dispose();
  });

  test('going away closes the overlay, finishes the open stroke and stops listening and ticking', async () => {
    const { host, states, act, main, bus, wb } = hostPair();
    await host.chooseMonitor(0);
    await act({ type: 'begin', id: 'o1', color: '#fff', size: 4, x: 0.5, y: 0.5 });
    host.dispose();
    expect(main.calls.at(-1)).toEqual({ command: 'close_annotation', args: { owner: OWNER } });
    expect(bus.listenerCount('main', ACTION_EVENT)).toBe(0);
    const sent = states().length;
    await vi.advanceTimersByTimeAsync(2000);
    expect(states()).toHaveLength(sent);
    wb.appendPoints(wb.strokes[0].id, [0.9, 0.9]);
    expect(wb.strokes[0].points).toEqual([0.5, 0.5]);
  });

  test('an overlay opened for a host view that went away meanwhile is closed again', async () => {
    const { host, main } = hostPair();
    let answer: (v: unknown) => void = () => undefined;
    main.answers.set('open_annotation', () => new Promise((resolve) => (answer = resolve)));
    const opening = host.chooseMonitor(0);
    host.dispose();
    const closesBefore = main.count('close_annotation');
    answer(null);
    await opening;
    expect(main.count('close_annotation')).toBe(closesBefore + 1);
  });

  test('a replaced stream closes the overlay and listens again with the same owner', async () => {
    const { host, states, main, bus } = hostPair();
    await host.chooseMonitor(0);
    host.replaceStream();
    expect(main.calls.at(-1)).toEqual({ command: 'close_annotation', args: { owner: OWNER } });
    expect(bus.listenerCount('main', ACTION_EVENT)).toBe(1);
    expect(host.view()).toMatchObject({ owner: OWNER, overlayOpen: false });
    const sent = states().length;
    await vi.advanceTimersByTimeAsync(2000);
    expect(states()).toHaveLength(sent);
    host.dispose();
  });

  test('without event operations the error mark is set', () => {
    const bridge = new WindowBridge('main', new FakeBus());
    bridge.event.listen = () => {
      throw new Error('event|listen not allowed on window main');
    };
    const host = new DesktopAnnotationHost({ bridge, whiteboard: board(), randomUUID: counter('u'), console: recordingConsole() });
    expect(host.view().error).toBe('event|listen not allowed on window main');
    expect(host.owner).toBe('u-1');
  });
});

function overlayOn(bus: FakeBus, owner = OWNER) {
  const bridge = new WindowBridge('annotation', bus);
  const log = recordingConsole();
  const shown: AnnotationState[] = [];
  const overlay = new NativeAnnotationOverlay(
    { bridge, now: () => Date.now(), randomUUID: counter('stroke'), console: log, onState: (s) => shown.push(s) },
    owner,
  );
  return { bridge, overlay, shown, log };
}

const at = (x: number, y: number, extra: Partial<PointerInput> = {}): PointerInput => ({
  offsetX: x,
  offsetY: y,
  width: 1000,
  height: 500,
  button: 0,
  mouse: true,
  ...extra,
});

describe('NativeAnnotationOverlay', () => {
  test('once listening it says ready to main and shows itself; drawing is off before that', () => {
    const bus = new FakeBus();
    const { bridge, overlay } = overlayOn(bus);
    expect(overlay.state).toEqual({ owner: OWNER, strokes: [], status: 'connecting' });
    expect(overlay.press(at(10, 10))).toBe(false);
    overlay.start();
    expect(bus.emits).toEqual([{ from: 'annotation', event: ACTION_EVENT, payload: { owner: OWNER, type: 'ready' }, target: 'main' }]);
    expect(bridge.calls).toEqual([{ command: 'show_annotation', args: undefined }]);
    overlay.dispose();
  });

  test('without state for more than 5000 ms it closes itself, again every second; state of its owner keeps it', async () => {
    const bus = new FakeBus();
    const main = new WindowBridge('main', bus);
    const { bridge, overlay, shown } = overlayOn(bus);
    overlay.start();
    await vi.advanceTimersByTimeAsync(3000);
    await main.event.emit(STATE_EVENT, { owner: OWNER, strokes: [], status: 'local' }, 'annotation');
    await main.event.emit(STATE_EVENT, { owner: 'other', strokes: [], status: 'local' }, 'annotation');
    expect(shown).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(5000);
    expect(bridge.count('close_annotation')).toBe(0);
    await vi.advanceTimersByTimeAsync(1000);
    expect(bridge.calls.at(-1)).toEqual({ command: 'close_annotation', args: { owner: OWNER } });
    await vi.advanceTimersByTimeAsync(2000);
    expect(bridge.count('close_annotation')).toBe(3);
    // Closing after silence says nothing to the main window.
    expect(bus.emits.filter((e) => (e.payload as { type?: string }).type === 'close')).toEqual([]);
    overlay.dispose();
  });

  test('Escape sends "close" to main before it calls close_annotation', async () => {
    const bus = new FakeBus();
    const order: string[] = [];
    bus.listen('main', ACTION_EVENT, (e) => order.push(`action ${(e.payload as { type: string }).type}`));
    const { bridge, overlay } = overlayOn(bus);
    const invoke = bridge.invoke;
    bridge.invoke = (command, args) => {
      order.push(command);
      return invoke(command, args);
    };
    overlay.start();
    await overlay.exit();
    expect(order).toEqual(['action ready', 'show_annotation', 'action close', 'close_annotation']);
    overlay.dispose();
  });

  test('pen and marker strokes: begin, appends past 1.5 pixels, end on release', () => {
    const bus = new FakeBus();
    const { overlay } = overlayOn(bus);
    const actions = () => bus.emits.map((e) => e.payload as Record<string, unknown>).slice(1);
    overlay.start();
    expect(overlay.press(at(500, 250, { button: 2 }))).toBe(false);
    expect(overlay.press(at(-30, 250))).toBe(false);
    expect(overlay.press(at(100, 100))).toBe(true);
    overlay.move(at(101, 100.5));
    overlay.move(at(102, 100));
    overlay.move(at(5000, 100));
    overlay.move(at(1010, 100));
    overlay.release();
    overlay.release();
    overlay.setTool('marker');
    overlay.setColour('#60a5fa');
    overlay.setSize(7);
    overlay.press(at(500, 250, { mouse: false, button: -1 }));
    expect(actions()).toEqual([
      { owner: OWNER, type: 'begin', id: 'stroke-1', color: '#ff5c5c', size: 4, x: 0.1, y: 0.2 },
      { owner: OWNER, type: 'append', id: 'stroke-1', points: [0.102, 0.2] },
      { owner: OWNER, type: 'append', id: 'stroke-1', points: [1, 0.2] },
      { owner: OWNER, type: 'end', id: 'stroke-1' },
      { owner: OWNER, type: 'begin', id: 'stroke-2', color: 'rgba(96, 165, 250, 0.42)', size: 7 * 2.7, x: 0.5, y: 0.5 },
    ]);
    overlay.dispose();
  });

  test('the eraser erases at the press and at every move while pressed', () => {
    const bus = new FakeBus();
    const { overlay } = overlayOn(bus);
    overlay.start();
    overlay.setTool('eraser');
    overlay.press(at(100, 100));
    overlay.move(at(200, 100));
    overlay.release();
    overlay.move(at(300, 100));
    expect(bus.emits.slice(1).map((e) => e.payload)).toEqual([
      { owner: OWNER, type: 'erase', x: 0.1, y: 0.2 },
      { owner: OWNER, type: 'erase', x: 0.2, y: 0.2 },
    ]);
    overlay.dispose();
  });

  test('a state of the wrong shape is refused; unreadable strokes are left out', async () => {
    const bus = new FakeBus();
    const main = new WindowBridge('main', bus);
    const { overlay, shown, log } = overlayOn(bus);
    overlay.start();
    await main.event.emit(STATE_EVENT, { owner: OWNER, strokes: 'all', status: 'local' }, 'annotation');
    await main.event.emit(STATE_EVENT, { owner: OWNER, strokes: [], status: 'sleeping' }, 'annotation');
    const good = { id: 's', userId: 'u', color: '#fff', size: 4, points: [0.1, 0.1] };
    await main.event.emit(STATE_EVENT, { owner: OWNER, strokes: [good, { ...good, points: [0.1] }], status: 'local' }, 'annotation');
    expect(shown).toEqual([{ owner: OWNER, strokes: [good], status: 'local' }]);
    expect(log.warnings).toHaveLength(3);
    overlay.dispose();
  });
});

test('a stroke drawn on the overlay reaches the host whiteboard and comes back as state', async () => {
  const { bus, host, wb } = hostPair();
  await host.chooseMonitor(0);
  const { overlay, shown } = overlayOn(bus);
  overlay.start();
  overlay.press(at(100, 100));
  overlay.move(at(200, 150));
  overlay.release();
  expect(wb.strokes).toMatchObject([{ userId: 'host-user', color: '#ff5c5c', size: 4, points: [0.1, 0.2, 0.2, 0.3] }]);
  expect(shown.at(-1)?.strokes).toEqual(wb.strokes);
  overlay.setTool('eraser');
  overlay.press(at(150, 125));
  overlay.release();
  expect(wb.strokes).toEqual([]);
  expect(shown.at(-1)?.strokes).toEqual([]);
  overlay.dispose();
  host.dispose();
});

test('a refusal for want of a compositor tells the user what to do; other failures show their text', () => {
  // The native refusal as the shell words it.
  const refusal = 'The annotation overlay needs a compositing desktop: without one it would cover the monitor';
  expect(annotationErrorNotice(refusal)).toMatch(/start a compositing window manager or compositor, such as xcompmgr/);
  expect(annotationErrorNotice('Monitor unavailable')).toBe('The drawing overlay is not available (Monitor unavailable).');
});

// The annotation exchange between two real Chromium pages: the program's embedded web client,
// served as the program serves it, once as the main window and once as the overlay page. A fake
// page bridge in each page joins them through this test, which plays the native side: it
// answers the commands, opens the overlay page when asked to and carries the web events from
// one page to the other. Everything stays on the loopback interface.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { startServer } from './asset_server.mjs';

const CHROMIUM = '/usr/bin/chromium';
const SERVER = process.env.ASSET_SERVER;
const SKIP = 77;
const WAIT_MS = 30000;
const OVERLAY = { width: 800, height: 600 };
const PEN = [0xff, 0x5c, 0x5c];

if (!existsSync(CHROMIUM)) {
  console.log(`${CHROMIUM} is missing: browser tests skipped`);
  process.exit(SKIP);
}
if (!SERVER) {
  console.error('ASSET_SERVER must name the asset_http_server program');
  process.exit(2);
}

// The page bridge, as the program's bridge script shapes it: commands and emits leave the page,
// events come in through __busDeliver with the emitting window's label.
function fakeBridge() {
  const listeners = new Map();
  window.__busDeliver = (event, payload, from) => {
    for (const callback of [...(listeners.get(event) ?? [])]) callback({ event, payload, windowLabel: from });
  };
  Object.defineProperty(window, '__ORBELUNE__', {
    value: Object.freeze({
      invoke: (command, args) => window.__busInvoke(command, args ?? null),
      event: Object.freeze({
        emit: (event, payload, target) => window.__busEmit(event, payload ?? null, target ?? null),
        listen: (event, callback) => {
          if (!listeners.has(event)) listeners.set(event, new Set());
          listeners.get(event).add(callback);
          return () => listeners.get(event)?.delete(callback);
        },
      }),
    }),
  });
}

let work;
let server;
let browser;

before(async () => {
  work = mkdtempSync(join(tmpdir(), 'orbelune-annotation-'));
  server = await startServer(SERVER, ['--table', 'app']);
  browser = await chromium.launchPersistentContext(join(work, 'profile'), {
    executablePath: CHROMIUM,
    headless: true,
    viewport: OVERLAY,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
});

after(async () => {
  await browser?.close();
  server?.stop();
  if (work) rmSync(work, { recursive: true, force: true });
});

// The native side of the test: windows by label, the overlay commands and the event bus.
class FakeNative {
  constructor(context) {
    this.context = context;
    this.windows = new Map();
    this.emits = [];
    this.commands = [];
    // Commands and emits in the order they were made.
    this.sequence = [];
    // While set, the main window's states do not reach the overlay.
    this.holdStates = false;
    this.overlayOpened = null;
    this.overlayClosed = null;
  }

  label(page) {
    return new URL(page.url()).searchParams.get('annotation') ? 'annotation' : 'main';
  }

  async install() {
    await this.context.exposeBinding('__busInvoke', ({ page }, command, args) => this.invoke(this.label(page), command, args));
    await this.context.exposeBinding('__busEmit', ({ page }, event, payload, target) =>
      this.emit(this.label(page), event, payload, target));
    await this.context.addInitScript(fakeBridge);
  }

  async invoke(label, command, args) {
    this.commands.push({ label, command, args });
    this.sequence.push(`${label} ${command}`);
    switch (command) {
      case 'desktop_platform':
        return 'linux';
      case 'close_splashscreen':
      case 'show_annotation':
        return null;
      case 'annotation_monitors':
        return [{ index: 0, ...OVERLAY }];
      case 'open_annotation': {
        const page = await this.context.newPage();
        this.windows.set('annotation', page);
        page.on('close', () => this.windows.delete('annotation'));
        await page.goto(`${server.base}/index.html?annotation=${args.owner}`, { waitUntil: 'load' });
        this.overlayOpened?.(page);
        return null;
      }
      case 'close_annotation': {
        const page = this.windows.get('annotation');
        if (page && new URL(page.url()).searchParams.get('annotation') === args.owner) {
          this.windows.delete('annotation');
          await page.close();
          this.overlayClosed?.();
        }
        return null;
      }
      default:
        throw `command ${command} not found`;
    }
  }

  async emit(from, event, payload, target) {
    this.emits.push({ from, event, payload, target });
    if (event === 'screen-annotation-action') this.sequence.push(`${from} action ${payload?.type}`);
    if (this.holdStates && event === 'screen-annotation-state') return null;
    for (const [label, page] of this.windows) {
      if (target !== null && target !== label) continue;
      await page.evaluate(([e, p, f]) => window.__busDeliver?.(e, p, f), [event, payload, from]).catch(() => undefined);
    }
    return null;
  }
}

function waitFor(predicate, what, ms = WAIT_MS) {
  return new Promise((resolve, reject) => {
    const deadline = Date.now() + ms;
    const poll = () => {
      const value = predicate();
      if (value) return resolve(value);
      if (Date.now() > deadline) return reject(new Error(`timed out waiting for ${what}`));
      setTimeout(poll, 25);
    };
    poll();
  });
}

// RGBA of the overlay's canvas at page coordinates.
function canvasPixels(page, points) {
  return page.evaluate((pts) => {
    const canvas = document.querySelector('canvas.annotation-canvas');
    const ratio = canvas.width / canvas.clientWidth;
    const ctx = canvas.getContext('2d');
    return pts.map(([x, y]) => Array.from(ctx.getImageData(Math.round(x * ratio), Math.round(y * ratio), 1, 1).data));
  }, points);
}

test('a stroke drawn on the overlay reaches the host whiteboard and comes back as state, then as pixels', async () => {
  const native = new FakeNative(browser);
  await native.install();
  const main = await browser.newPage();
  const errors = [];
  main.on('pageerror', (e) => errors.push(`main: ${e.message}`));
  native.windows.set('main', main);
  await main.goto(`${server.base}/index.html`, { waitUntil: 'load' });

  await main.getByRole('button', { name: 'Draw on a monitor' }).click();
  const opened = new Promise((resolve) => (native.overlayOpened = resolve));
  await main.getByRole('button', { name: `Monitor 1: ${OVERLAY.width} × ${OVERLAY.height}` }).click();
  const overlay = await opened;
  overlay.on('pageerror', (e) => errors.push(`overlay: ${e.message}`));
  const owner = new URL(overlay.url()).searchParams.get('annotation');
  assert.match(owner, /^[0-9a-f-]{36}$/);
  assert.equal(await overlay.evaluate(() => document.documentElement.classList.contains('native-annotation')), true);
  assert.equal(await overlay.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgba(0, 0, 0, 0)');
  await waitFor(() => native.emits.some((e) => e.from === 'annotation' && e.payload?.type === 'ready'), 'the overlay to be ready');
  await waitFor(() => native.commands.some((c) => c.label === 'annotation' && c.command === 'show_annotation'), 'show_annotation');

  // With the states held back the overlay draws nothing of its own.
  native.holdStates = true;
  await overlay.mouse.move(200, 300);
  await overlay.mouse.down();
  await overlay.mouse.move(600, 300, { steps: 20 });
  await overlay.mouse.up();
  const ended = await waitFor(() => native.emits.find((e) => e.payload?.type === 'end'), 'the stroke to end');
  const actions = native.emits.filter((e) => e.from === 'annotation' && e.payload?.owner === owner && e.target === 'main');
  const begin = actions.find((e) => e.payload.type === 'begin').payload;
  assert.deepEqual([begin.color, begin.size, begin.x, begin.y], ['#ff5c5c', 4, 0.25, 0.5]);
  assert.ok(actions.filter((e) => e.payload.type === 'append').length >= 10);
  assert.equal(ended.payload.id, begin.id);
  await overlay.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  assert.deepEqual((await canvasPixels(overlay, [[400, 300]]))[0][3], 0, 'drawn before any state came back');

  // The host's whiteboard has the stroke; its next state carries it to the overlay.
  const state = await waitFor(
    () => native.emits.findLast((e) => e.from === 'main' && e.event === 'screen-annotation-state' && e.payload.strokes.length === 1),
    'a state with the stroke',
  );
  assert.equal(state.target, 'annotation');
  assert.equal(state.payload.owner, owner);
  assert.equal(state.payload.status, 'local');
  const [stroke] = state.payload.strokes;
  assert.equal(stroke.color, '#ff5c5c');
  assert.deepEqual(stroke.points.slice(0, 2), [0.25, 0.5]);
  assert.ok(Math.abs(stroke.points.at(-2) - 0.75) < 0.01 && Math.abs(stroke.points.at(-1) - 0.5) < 0.01, String(stroke.points));
  native.holdStates = false;
  await overlay.waitForFunction(() => {
    const canvas = document.querySelector('canvas.annotation-canvas');
    const ratio = canvas.width / canvas.clientWidth;
    return canvas.getContext('2d').getImageData(400 * ratio, 300 * ratio, 1, 1).data[3] === 255;
  }, null, { timeout: WAIT_MS });
  const [onLine, nearEnd, above, far] = await canvasPixels(overlay, [[400, 300], [590, 300], [400, 280], [100, 100]]);
  assert.deepEqual(onLine, [...PEN, 255]);
  assert.deepEqual(nearEnd, [...PEN, 255]);
  assert.equal(above[3], 0, `above the line: ${above}`);
  assert.deepEqual(far, [0, 0, 0, 0]);

  // The eraser goes the same way round.
  await overlay.getByRole('button', { name: 'Eraser' }).click();
  await overlay.mouse.click(400, 305);
  await overlay.waitForFunction(() => {
    const canvas = document.querySelector('canvas.annotation-canvas');
    const ratio = canvas.width / canvas.clientWidth;
    return canvas.getContext('2d').getImageData(400 * ratio, 300 * ratio, 1, 1).data[3] === 0;
  }, null, { timeout: WAIT_MS });

  // Escape tells the main window before the overlay asks to be closed.
  const closed = new Promise((resolve) => (native.overlayClosed = resolve));
  await overlay.keyboard.press('Escape');
  await closed;
  const closeAction = native.sequence.indexOf('annotation action close');
  const closeCall = native.sequence.indexOf('annotation close_annotation');
  assert.ok(closeAction >= 0 && closeAction < closeCall, native.sequence.slice(-6).join(', '));
  const sent = native.emits.filter((e) => e.event === 'screen-annotation-state').length;
  await main.waitForTimeout(300);
  assert.equal(native.emits.filter((e) => e.event === 'screen-annotation-state').length, sent, 'states after close');
  assert.deepEqual(errors, []);
  await main.close();
});

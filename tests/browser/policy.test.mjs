// Real Chromium judges the pages that serve_app_request produces: their policy header, script
// hashes, style nonces and content types, and the main page's layout at the main window's size.
// Everything stays on the loopback interface.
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
const WAIT_MS = 15000;
const MAIN_WINDOW = { width: 1280, height: 800 };

if (!existsSync(CHROMIUM)) {
  console.log(`${CHROMIUM} is missing: browser tests skipped`);
  process.exit(SKIP);
}
if (!SERVER) {
  console.error('ASSET_SERVER must name the asset_http_server program');
  process.exit(2);
}

let profile;
let browser;
const servers = {};

before(async () => {
  profile = mkdtempSync(join(tmpdir(), 'orbelune-chromium-'));
  browser = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
  await browser.addInitScript(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (event) => {
      window.__violations.push({ directive: event.violatedDirective, blocked: event.blockedURI });
    });
    window.__calls = [];
    window.__ORBELUNE__ = {
      invoke: (command, args) => {
        window.__calls.push(command);
        return Promise.resolve(args ?? null);
      },
    };
  });
  servers.fixture = await startServer(SERVER, ['--table', 'fixture']);
  servers.mutated = await startServer(SERVER, ['--table', 'fixture', '--mutate', 'inline-ok=inline-mutated']);
  servers.app = await startServer(SERVER, ['--table', 'app']);
});

after(async () => {
  await browser?.close();
  for (const server of Object.values(servers)) server.stop();
  if (profile) rmSync(profile, { recursive: true, force: true });
});

async function open(url, settled) {
  const page = await browser.newPage();
  const response = await page.goto(url, { waitUntil: 'load' });
  assert.equal(response.status(), 200);
  if (settled) await page.waitForFunction(settled, null, { timeout: WAIT_MS });
  return { page, response };
}

const dataset = (page) => page.evaluate(() => ({ ...document.documentElement.dataset }));
const violations = (page) => page.evaluate(() => window.__violations);

test('the fixture page runs its hashed inline script, module, worklet and nonced style', async () => {
  for (const path of ['/index.html?annotation=main', '/servers/1/channels']) {
    const { page, response } = await open(servers.fixture.base + path, () => document.documentElement.dataset.worklet);
    assert.match(response.headers()['content-security-policy'], /script-src 'self' 'unsafe-inline' 'unsafe-eval' 'sha256-/);
    assert.deepEqual(await violations(page), []);
    const marks = await dataset(page);
    assert.equal(marks.inline, 'inline-ok');
    assert.equal(marks.module, 'module-ok');
    assert.equal(marks.worklet, 'worklet-ok');
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).color), 'rgb(1, 2, 3)');
    await page.close();
  }
});

test('an inline script that no longer matches its hash is blocked', async () => {
  const { page } = await open(servers.mutated.base + '/index.html', () => document.documentElement.dataset.worklet);
  const marks = await dataset(page);
  assert.equal(marks.inline, undefined);
  assert.equal(marks.module, 'module-ok');
  const seen = await violations(page);
  assert.equal(seen.length, 1, JSON.stringify(seen));
  assert.match(seen[0].directive, /^script-src/);
  assert.equal(seen[0].blocked, 'inline');
  await page.close();
});

test('the splash page keeps its nonced style without scripts', async () => {
  const { page } = await open(servers.fixture.base + '/splashscreen.html');
  assert.deepEqual(await violations(page), []);
  assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(4, 5, 6)');
  await page.close();
});

test("the program's own pages load cleanly and the main page lets the splash go", async () => {
  const splash = await open(servers.app.base + '/splashscreen.html');
  assert.deepEqual(await violations(splash.page), []);
  await splash.page.close();

  const main = await open(servers.app.base + '/index.html', () => window.__calls.includes('close_splashscreen'));
  assert.deepEqual(await violations(main.page), []);
  assert.equal(await main.page.title(), 'Orbelune');
  await main.page.close();
});

test("the main page with the AirPlay preview fits the main window: no scroll bar, the preview sized to what is left", async () => {
  const { page } = await open(servers.app.base + '/index.html', () => document.querySelector('.airplay h1'));
  await page.setViewportSize(MAIN_WINDOW);
  // The preview as the panel shows it once a frame is drawn: a canvas's stream at a phone's
  // landscape size, taller at the page's width than the window leaves.
  await page.evaluate(() => {
    const canvas = document.createElement('canvas');
    canvas.width = 1920;
    canvas.height = 1080;
    const context = canvas.getContext('2d');
    context.fillStyle = '#d03030';
    context.fillRect(0, 0, 1920, 1080);
    const stream = canvas.captureStream(0);
    const preview = document.querySelector('.airplay-preview');
    preview.srcObject = stream;
    preview.hidden = false;
    stream.getVideoTracks()[0].requestFrame();
    document.querySelector('.airplay-ended').textContent = 'Stopped.';
    document.querySelector('.airplay-stats').textContent = 'unknown 0.0s v0 a0 f0 0x0 b0/0';
  });
  await page.waitForFunction(() => document.querySelector('.airplay-preview').videoWidth === 1920, null, { timeout: WAIT_MS });
  const layout = await page.evaluate(() => {
    const app = document.getElementById('app');
    const box = (selector) => {
      const r = document.querySelector(selector).getBoundingClientRect();
      return { top: r.top, bottom: r.bottom, height: r.height };
    };
    return {
      window: window.innerHeight,
      pageOverflow: document.documentElement.scrollHeight - window.innerHeight,
      appOverflow: app.scrollHeight - app.clientHeight,
      heading: box('.airplay h1'),
      preview: box('.airplay-preview'),
      ended: box('.airplay-ended'),
      annotation: box('.annotation'),
    };
  });
  const text = JSON.stringify(layout);
  assert.ok(layout.pageOverflow <= 0 && layout.appOverflow <= 0, `the page scrolls: ${text}`);
  assert.ok(layout.heading.top >= 0, text);
  assert.ok(layout.preview.height >= 200, `the preview is squeezed away: ${text}`);
  assert.ok(layout.window - layout.annotation.bottom <= 48, `the preview leaves the window's free space unused: ${text}`);
  assert.ok(layout.ended.bottom <= layout.window && layout.annotation.bottom <= layout.window, text);
  await page.close();
});

// Real Chromium plays the web client's AirPlay source: a real x264 clip made by Debian's ffmpeg
// is delivered as media batches, joining at a delta frame; the worklet renders a sine. The page
// is served with the program's policy as built. Everything stays on the loopback interface.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { cpSync, existsSync, mkdtempSync, renameSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { startServer } from './asset_server.mjs';

const CHROMIUM = '/usr/bin/chromium';
const SERVER = process.env.ASSET_SERVER;
const HARNESS = process.env.HARNESS_DIR;
const SKIP = 77;
const WAIT_MS = 120000;
const here = dirname(fileURLToPath(import.meta.url));

if (!existsSync(CHROMIUM)) {
  console.log(`${CHROMIUM} is missing: browser tests skipped`);
  process.exit(SKIP);
}
if (!SERVER || !HARNESS) {
  console.error('ASSET_SERVER and HARNESS_DIR must name the asset server and the built test page');
  process.exit(2);
}

const work = mkdtempSync(join(tmpdir(), 'orbelune-playback-'));
const site = join(work, 'site');
cpSync(HARNESS, site, { recursive: true });
renameSync(join(site, 'harness.html'), join(site, 'index.html'));
const made = spawnSync('python3', [join(here, 'make_clip.py'), site], { stdio: 'inherit' });
if (made.status === SKIP) {
  rmSync(work, { recursive: true, force: true });
  process.exit(SKIP);
}
assert.equal(made.status, 0, 'make_clip.py failed');

let browser;
let server;

before(async () => {
  server = await startServer(SERVER, ['--dir', site]);
  browser = await chromium.launchPersistentContext(join(work, 'profile'), {
    executablePath: CHROMIUM,
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
});

after(async () => {
  await browser?.close();
  server?.stop();
  rmSync(work, { recursive: true, force: true });
});

test('the clip decodes from a delta frame on, held until the key frame, close to ffmpeg; the worklet renders a sine', async () => {
  const page = await browser.newPage();
  const response = await page.goto(`${server.base}/index.html`, { waitUntil: 'load' });
  assert.match(response.headers()['content-security-policy'], /worker-src blob:/);
  await page.waitForFunction(() => window.__result !== undefined, null, { timeout: WAIT_MS });
  const result = await page.evaluate(() => window.__result);
  const { decode, sine, violations } = result;
  console.log(`decode: ${decode.report}; mean difference from ffmpeg's picture ${decode.difference.toFixed(2)}; sine ${sine.frequency.toFixed(1)} Hz, peak ${sine.peak.toFixed(3)}`);
  assert.deepEqual(violations, []);
  assert.equal(decode.error, undefined, decode.error);
  assert.equal(decode.outcome, 'drawn', JSON.stringify(decode));
  assert.deepEqual(decode.ends, []);
  assert.deepEqual(decode.size, decode.referenceSize);
  // Seven delta frames before the key frame are held, none is decoded or drawn.
  assert.match(decode.report, / held7 /, decode.report);
  assert.match(decode.report, / unconf0 /, decode.report);
  assert.ok(decode.difference >= 0 && decode.difference < 3.5, `mean difference ${decode.difference}`);
  assert.equal(sine.error, undefined, sine.error);
  assert.equal(sine.accepted, sine.messages);
  assert.ok(Math.abs(sine.frequency - 1000) < 10, `frequency ${sine.frequency}`);
  assert.ok(sine.peak > 0.45 && sine.peak < 0.55, `peak ${sine.peak}`);
  assert.equal(sine.channelsDiffer, false);
  await page.close();
});

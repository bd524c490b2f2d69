// Browser test of `vlmview serve`: Debian's chromium, driven by Playwright,
// loads the viewer on generated images, pans and zooms with the mouse, and
// reads pixels back from the canvas. Expected colours follow from the block
// image's own formula (vlmsample --blocks), never from the server.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, accessSync, constants } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, delimiter } from 'node:path';
import http from 'node:http';
import { chromium } from 'playwright-core';

const vlmview = process.env.VLMVIEW;
const vlmsample = process.env.VLMSAMPLE;
const outputDir = process.env.VLM_TEST_OUTPUT || join(tmpdir(), 'vlm-browser-test');
assert.ok(vlmview && vlmsample, 'VLMVIEW and VLMSAMPLE name the built programs');

const BLOCK = 250;
const BLOCKS = { width: 4000, height: 3000 };
const blockColour = (x, y) => {
  const bx = Math.floor(x / BLOCK), by = Math.floor(y / BLOCK);
  return [(16 * bx + 8) % 256, (20 * by + 10) % 256, (bx + by) % 2 ? 230 : 30];
};

// The browser: a setting, else chromium on PATH.
function findChromium() {
  if (process.env.VLM_CHROMIUM) return process.env.VLM_CHROMIUM;
  for (const dir of (process.env.PATH || '').split(delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      try {
        accessSync(join(dir, name), constants.X_OK);
        return join(dir, name);
      } catch { /* not here */ }
    }
  }
  throw new Error('chromium not found on PATH');
}

function startServer(files) {
  const child = spawn(vlmview, ['--set', 'VelmoGDALExtMinImageSizeForUnpack=1000000',
    'serve', ...files], { stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  return new Promise((resolve, reject) => {
    let stdout = '';
    child.stdout.on('data', (d) => {
      stdout += d;
      const m = stdout.match(/serving \d+ images? at (http:\/\/127\.0\.0\.1:\d+\/)/);
      if (m) resolve({ child, url: m[1], stderr: () => stderr });
    });
    child.on('exit', (code) => reject(new Error(`vlmview exited ${code}: ${stderr}`)));
  });
}

function request(url, headers = {}) {
  return new Promise((resolve, reject) => {
    http.get(url, { headers }, (res) => {
      let body = '';
      res.on('data', (d) => { body += d; });
      res.on('end', () => resolve({ status: res.statusCode, body }));
    }).on('error', reject);
  });
}
const get = async (url, headers) => (await request(url, headers)).status;

// Waits until the image's pyramid is ready, so that which source serves the
// first views does not depend on how fast it was built.
async function pyramidReady(base, id) {
  for (;;) {
    const { body } = await request(`${base}api/state?file=${id}`);
    const state = JSON.parse(body).state;
    if (state === 3) return;
    assert.ok(state === 1 || state === 2, `pyramid state ${state}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Canvas pixels at canvas points, read back in the page.
const readPixels = (page, points) => page.evaluate((pts) => {
  const c = document.getElementById('canvas').getContext('2d');
  return pts.map(([x, y]) => Array.from(c.getImageData(x, y, 1, 1).data.slice(0, 3)));
}, points);

const viewState = (page) => page.evaluate(() => {
  const v = window.vlmViewer;
  const c = document.getElementById('canvas');
  return { zoom: v.zoom, ox: v.ox, oy: v.oy, width: c.width, height: c.height, views: v.views };
});

const settled = (page) => page.evaluate(() => window.vlmViewer.settled());

// 1,400 x 230 RGB is 966,000 bytes, under the server's unpack minimum.
const PIXELS = { width: 1400, height: 230 };

// The last bitmap the page received, as it received it: its size and the
// share of its pixels whose blue is neither of the two a source pixel of the
// one-pixel blocks has (30 or 230), i.e. mixed from several.
const mixedBlue = (page) => page.evaluate(() => {
  const b = window.vlmViewer.shown.bitmap;
  const c = document.createElement('canvas');
  c.width = b.width;
  c.height = b.height;
  const g = c.getContext('2d');
  g.drawImage(b, 0, 0);
  const d = g.getImageData(0, 0, b.width, b.height).data;
  let mixed = 0;
  for (let i = 2; i < d.length; i += 4) if (d[i] !== 30 && d[i] !== 230) mixed += 1;
  return { width: b.width, height: b.height, share: mixed / (b.width * b.height) };
});

// Compares a grid of canvas points with the block colours beneath them,
// skipping points within 3 canvas pixels of a block edge or off the image.
async function checkBlocks(page) {
  const s = await viewState(page);
  const points = [], expected = [];
  for (let i = 1; i < 12; ++i) {
    for (let j = 1; j < 9; ++j) {
      const cx = Math.floor((s.width * i) / 12) + 0.5, cy = Math.floor((s.height * j) / 9) + 0.5;
      const px = (cx - s.ox) / s.zoom, py = (cy - s.oy) / s.zoom;
      if (px < 0 || py < 0 || px >= BLOCKS.width || py >= BLOCKS.height) continue;
      const margin = 3 / s.zoom;
      const ex = px % BLOCK, ey = py % BLOCK;
      if (ex < margin || ex > BLOCK - margin || ey < margin || ey > BLOCK - margin) continue;
      points.push([Math.floor(cx), Math.floor(cy)]);
      expected.push(blockColour(px, py));
    }
  }
  assert.ok(points.length >= 10, `enough points to check (${points.length})`);
  const actual = await readPixels(page, points);
  const wrong = points.filter((_, k) => actual[k].join() !== expected[k].join())
    .map((p, k) => `${p} ${actual[k]} != ${expected[k]}`);
  assert.deepEqual(wrong, [], 'canvas pixels are the block colours');
  return points.length;
}

test('the viewer pans and zooms through the plug-in', async (t) => {
  const work = mkdtempSync(join(tmpdir(), 'vlm-viewer-'));
  mkdirSync(outputDir, { recursive: true });
  const blocks = join(work, 'blocks.tif');
  const sample = join(work, 'sample.tif');
  execFileSync(vlmsample, [blocks, String(BLOCKS.width), String(BLOCKS.height), '3', '--blocks', String(BLOCK)]);
  // With a collar of nodata 0, for the Display toggles.
  execFileSync(vlmsample, [sample, '3000', '2500', '3', '--nodata']);
  // Blocks of one pixel, below the server's unpack minimum (no pyramid: every
  // reduced view is a direct read), for the nearest toggle.
  const pixels = join(work, 'pixels.tif');
  execFileSync(vlmsample, [pixels, String(PIXELS.width), String(PIXELS.height), '3', '--blocks', '1']);
  const server = await startServer([blocks, sample, pixels]);
  const args = ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'];
  const browser = await chromium.launch({ executablePath: findChromium(), headless: true, args });
  t.after(async () => {
    await browser.close();
    if (server.child.exitCode === null) server.child.kill('SIGKILL');
    rmSync(work, { recursive: true, force: true });
  });
  const page = await browser.newPage({ viewport: { width: 1100, height: 760 }, deviceScaleFactor: 1 });
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await pyramidReady(server.url, 0);
  await pyramidReady(server.url, 1);
  await page.goto(server.url);
  await page.waitForSelector('#files li.selected');
  await page.waitForFunction(() => window.vlmViewer.state === 3);
  let fig = await settled(page);

  await t.test('the whole image in view comes from GetFullBitmap at display scale', async () => {
    assert.equal(fig.exportName, 'GetFullBitmap');
    assert.equal(fig.source, 'level');
    const s = await viewState(page);
    // Each level halves the one above: the one within twice the display size.
    const display = BLOCKS.width * s.zoom;
    const [lw] = fig.level.split('x').map(Number);
    assert.ok(lw >= display && lw < 2 * display + 1, `level ${fig.level} for display ${display}`);
    // The whole image at that level's own size.
    assert.deepEqual(fig.bitmapSize, fig.level.split('x').map(Number));
    await checkBlocks(page);
  });

  await t.test('wheel zoom asks for the visible clip and draws it at its placement', async () => {
    const s = await viewState(page);
    const box = await page.locator('#canvas').boundingBox();
    await page.mouse.move(box.x + box.width * 0.4, box.y + box.height * 0.45);
    for (let i = 0; i < 6; ++i) await page.mouse.wheel(0, -100);
    fig = await settled(page);
    const z = await viewState(page);
    assert.ok(Math.abs(z.zoom / s.zoom - 1.25 ** 6) < 1e-9, 'six notches of 1.25');
    assert.equal(fig.exportName, 'ExtractImageRect');
    assert.equal(fig.fullSize.length, 2);
    await checkBlocks(page);
  });

  await t.test('dragging pans, and the view follows', async () => {
    const before = await viewState(page);
    const box = await page.locator('#canvas').boundingBox();
    await page.mouse.move(box.x + 500, box.y + 400);
    await page.mouse.down();
    for (let i = 1; i <= 10; ++i) await page.mouse.move(box.x + 500 - 23 * i, box.y + 400 - 17 * i);
    await page.mouse.up();
    fig = await settled(page);
    const after = await viewState(page);
    assert.equal(Math.round(after.ox - before.ox), -230);
    assert.equal(Math.round(after.oy - before.oy), -170);
    assert.equal(fig.exportName, 'ExtractImageRect');
    await checkBlocks(page);
  });

  await t.test('a repeated view is served from the cached bitmap', async () => {
    const s = await viewState(page);
    await page.evaluate(([z, x, y]) => window.vlmViewer.setView(z, x, y), [s.zoom, s.ox, s.oy]);
    await page.waitForFunction((n) => window.vlmViewer.views > n, s.views);
    fig = await settled(page);
    assert.equal(fig.source, 'cached');
    assert.equal(await page.textContent('#f-source'), 'cached bitmap');
    await checkBlocks(page);
  });

  await t.test('zoomed past full resolution the pixels are enlarged, not smoothed', async () => {
    const s = await viewState(page);
    await page.evaluate(([w, h]) => {
      // 3 canvas pixels per image pixel, the block corner at (1000, 750) centred.
      window.vlmViewer.setView(3, w / 2 - 3 * 1000, h / 2 - 3 * 750);
    }, [s.width, s.height]);
    fig = await settled(page);
    assert.equal(fig.exportName, 'ExtractImageRect');
    assert.ok(fig.source === 'level' || fig.source === 'direct');
    assert.ok(fig.bitmapSize[0] <= s.width / 3 + 3);
    // Right at the corner shared by four blocks, each quadrant keeps its colour.
    const z = await viewState(page);
    const cx = z.ox + 3 * 1000, cy = z.oy + 3 * 750;
    const pts = [[cx - 1, cy - 1], [cx + 1, cy - 1], [cx - 1, cy + 1], [cx + 1, cy + 1]];
    const actual = await readPixels(page, pts.map(([x, y]) => [Math.floor(x), Math.floor(y)]));
    const expected = [blockColour(999, 749), blockColour(1000, 749), blockColour(999, 750), blockColour(1000, 750)];
    assert.deepEqual(actual, expected);
  });

  await t.test('the cursor shows the georeferenced position from GetPos', async () => {
    const z = await viewState(page);
    const box = await page.locator('#canvas').boundingBox();
    await page.mouse.move(box.x + z.ox + 3 * 1010, box.y + z.oy + 3 * 760);
    // vlmsample's geotransform: corner (1000, 2000), pixels 0.5 wide, -0.5 high.
    assert.equal(await page.textContent('#cursor-pixel'), 'pixel 1010.0, 760.0');
    assert.equal(await page.textContent('#cursor-world'), `world ${(1000 + 0.5 * 1010).toFixed(3)}, ${(2000 - 0.5 * 760).toFixed(3)}`);
  });

  await t.test('the file list switches images', async () => {
    await page.click('#files li[data-id="1"]');
    await page.waitForFunction(() => window.vlmViewer.state === 3);
    fig = await settled(page);
    assert.equal(fig.exportName, 'GetFullBitmap');
    assert.match(await page.textContent('#files li.selected'), /sample\.tif \(3000 x 2500\)/);
    await page.screenshot({ path: join(outputDir, 'viewer.png') });
  });

  await t.test('the nodata toggle registers the images again and draws the collar transparent', async () => {
    assert.equal(fig.pixelFormat, '24bppRGB');
    const s = await viewState(page);
    // Image pixel (20, 20) lies in the collar; (1500, 1250) in the picture.
    const at = (x, y) => [Math.floor(s.ox + x * s.zoom), Math.floor(s.oy + y * s.zoom)];
    const [collarBefore, insideBefore] = await readPixels(page, [at(20, 20), at(1500, 1250)]);
    assert.deepEqual(collarBefore, [0, 0, 0]);
    await page.check('#nodata');
    await page.waitForFunction(() => window.vlmViewer.last && window.vlmViewer.last.pixelFormat === '32bppARGB');
    fig = await settled(page);
    assert.equal(fig.pixelFormat, '32bppARGB');
    assert.equal(JSON.parse((await request(`${server.url}api/files`)).body).nodata, 1);
    const [collar, inside] = await readPixels(page, [at(20, 20), at(1500, 1250)]);
    // The checkerboard under transparent pixels; the picture as before (the
    // view may now come from a direct read made while the pyramid was built
    // again, sampled rather than averaged, hence a level of difference).
    assert.ok(['216,216,216', '184,184,184'].includes(collar.join()), `collar ${collar}`);
    assert.ok(inside.every((v, k) => Math.abs(v - insideBefore[k]) <= 2), `${inside} ~ ${insideBefore}`);
    await page.uncheck('#nodata');
    await page.waitForFunction(() => window.vlmViewer.last && window.vlmViewer.last.pixelFormat === '24bppRGB');
    fig = await settled(page);
    assert.equal(JSON.parse((await request(`${server.url}api/files`)).body).nodata, 0);
    assert.equal(await get(`${server.url}api/settings?stretch=1.5`), 400);
  });

  await t.test('the nearest toggle registers the images again and reduced direct reads sample', async () => {
    const setting = async () => JSON.parse((await request(`${server.url}api/files`)).body).resampling;
    assert.equal(await setting(), 1);
    await page.click('#files li[data-id="2"]');
    fig = await settled(page);
    // The image has no pyramid: a direct read, or the slot it filled when the
    // page asked once more (a slow run may ask twice).
    assert.ok(['direct', 'cached'].includes(fig.source), `served by ${fig.source}`);
    const averaged = await mixedBlue(page);
    assert.ok(averaged.width < PIXELS.width, `a reduced view (${averaged.width} wide)`);
    // Averaged by default: a footprint of more than one source column mixes
    // the two blues almost everywhere.
    assert.ok(averaged.share > 0.5, `mixed blue in ${averaged.share} of the pixels`);
    const toggle = async (check) => {
      const before = await page.evaluate(() => window.vlmViewer.settings);
      await (check ? page.check('#nearest') : page.uncheck('#nearest'));
      await page.waitForFunction((n) => window.vlmViewer.settings > n && window.vlmViewer.last, before);
      return settled(page);
    };
    fig = await toggle(true);
    assert.equal(await setting(), 0);
    assert.ok(['direct', 'cached'].includes(fig.source), `served by ${fig.source}`);
    const nearest = await mixedBlue(page);
    assert.deepEqual([nearest.width, nearest.height], [averaged.width, averaged.height]);
    assert.equal(nearest.share, 0, 'every pixel one of the source pixels');
    fig = await toggle(false);
    assert.equal(await setting(), 1);
    assert.ok((await mixedBlue(page)).share > 0.5, 'averaged again');
    assert.equal(await get(`${server.url}api/settings?resampling=2`), 400);
  });

  await t.test('concurrent requests for one image are all served', async () => {
    // The server serialises them; without that the plug-in's slots would be
    // shared by several threads (the sanitizer runs would report it).
    const views = Array.from({ length: 16 }, (_, i) => request(
      `${server.url}api/view?file=0&sw=${2000 + 100 * i}&sh=${1500 + 75 * i}&x=${37 * i}&y=${23 * i}&w=900&h=700`));
    const answers = await Promise.all(views);
    assert.deepEqual(answers.map((a) => a.status), Array(16).fill(200));
    for (const a of answers) assert.equal(a.body.slice(1, 4), 'PNG');
  });

  await t.test('requests outside the given files or from other hosts are refused', async () => {
    const base = server.url;
    assert.equal(await get(`${base}api/view?file=3&sw=100&sh=100&full=1`), 404);
    assert.equal(await get(`${base}api/view?file=0.5&sw=100&sh=100&full=1`), 404);
    assert.equal(await get(`${base}api/view?file=../../etc/passwd&sw=100&sh=100&full=1`), 404);
    assert.equal(await get(`${base}..%2f..%2fetc%2fpasswd`), 404);
    assert.equal(await get(`${base}api/view?file=0&sw=100&sh=nan&full=1`), 400);
    assert.equal(await get(`${base}api/files`, { Host: 'attacker.example:80' }), 403);
    assert.equal(await get(`${base}api/files`), 200);
    assert.equal(await get(`${base}api/files`, { 'X-Padding': 'x'.repeat(20000) }), 413);
    const post = await new Promise((resolve, reject) => {
      http.request(`${base}api/files`, { method: 'POST' }, (res) => {
        res.resume();
        resolve(res.statusCode);
      }).on('error', reject).end();
    });
    assert.equal(post, 405);
  });

  assert.deepEqual(errors, [], 'no script errors on the page');
  const exited = new Promise((resolve) => server.child.on('exit', (code) => resolve(code)));
  server.child.kill('SIGTERM');
  assert.equal(await exited, 0, `vlmview stops cleanly: ${server.stderr()}`);
});

// Takes the README's picture of the viewer: loads the page at URL, waits for
// the pyramid, zooms in seven notches over the image's centre, and saves OUT.
// usage: node tests/browser/screenshot.mjs URL OUT.png
import { chromium } from 'playwright-core';
import { execFileSync } from 'node:child_process';

const [url, out] = process.argv.slice(2);
const executablePath = process.env.VLM_CHROMIUM || execFileSync('sh', ['-c', 'command -v chromium']).toString().trim();
const browser = await chromium.launch({ executablePath, args: ['--disable-gpu', '--disable-quic',
  '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'] });
const page = await browser.newPage({ viewport: { width: 1100, height: 700 }, deviceScaleFactor: 1 });
await page.goto(url);
await page.waitForFunction(() => window.vlmViewer.state === 3 || window.vlmViewer.state === 4, null, { timeout: 120000 });
await page.evaluate(() => window.vlmViewer.settled());
const box = await page.locator('#canvas').boundingBox();
await page.mouse.move(box.x + box.width * 0.55, box.y + box.height * 0.5);
for (let i = 0; i < 7; ++i) await page.mouse.wheel(0, -100);
await page.evaluate(() => window.vlmViewer.settled());
await page.mouse.move(box.x + box.width * 0.62, box.y + box.height * 0.4);
await page.screenshot({ path: out });
await browser.close();

// Drives headless Chromium against a running server and checks what the
// pages themselves observed: scripts, modules, styles, WebAssembly, video
// seeking over ranges, revalidation on reload, and directory listings.
//
// Usage: node run.mjs --base http://127.0.0.1:10001 --site DIR --artefacts DIR
//   --site is the directory the server publishes (file contents are read
//   from it to compare with what the browser shows).
// Prints one line per check, then "N passed, N failed"; exits 1 on failure.
import { chromium } from 'playwright-core';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { parseArgs } from 'node:util';

const { values: options } = parseArgs({
  options: {
    base: { type: 'string', default: 'http://127.0.0.1:10001' },
    site: { type: 'string' },
    artefacts: { type: 'string' },
  },
});
if (!options.site || !options.artefacts) {
  console.error('usage: node run.mjs --base URL --site DIR --artefacts DIR');
  process.exit(2);
}
const base = options.base.replace(/\/$/, '');
mkdirSync(options.artefacts, { recursive: true });

// The browser's command line, exactly; Playwright adds nothing of its own
// (ignoreDefaultArgs), so the profile and the control pipe are named here.
const browserFlags = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

// Bounds on every wait, so a stuck page or server fails instead of hanging.
const stepTimeoutMs = 10_000;
const checkTimeoutMs = 30_000;
const suiteTimeoutMs = 150_000;

const results = [];

function record(name, ok, detail) {
  results.push({ name, ok, detail });
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${name}${detail ? ': ' + detail : ''}`);
}

// Throws with a readable message when a condition does not hold.
function expect(condition, message) {
  if (!condition) throw new Error(message);
}

function withTimeout(promise, ms, what) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no result within ${ms} ms`)), ms);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

// Runs one check in a fresh context (own cache and history); an exception is
// that check's failure.
async function runCheck(browser, name, body) {
  const context = await newContext(browser);
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  page.on('console', (message) => {
    if (message.type() === 'error') problems.push(`console: ${message.text()}`);
  });
  try {
    const detail = await withTimeout(body(page), checkTimeoutMs, name);
    record(name, true, detail);
  } catch (error) {
    const extra = problems.length ? ` [${problems.join('; ')}]` : '';
    record(name, false, `${error.message.split('\n')[0]}${extra}`);
  } finally {
    await context.close().catch(() => {});
  }
}

async function newContext(browser) {
  const context = await browser.newContext({ viewport: { width: 800, height: 600 } });
  context.setDefaultTimeout(stepTimeoutMs);
  context.setDefaultNavigationTimeout(stepTimeoutMs);
  return context;
}

// Waits for the page's own verdict on one of its checks.
async function pageVerdict(page, selector) {
  const element = page.locator(selector);
  await element.and(page.locator('[data-outcome]')).waitFor({ timeout: stepTimeoutMs });
  return {
    outcome: await element.getAttribute('data-outcome'),
    text: (await element.textContent()).trim(),
  };
}

async function linkTexts(page) {
  return page.locator('a').allTextContents();
}

function lowerCaseKeys(headers) {
  return Object.fromEntries(Object.entries(headers).map(([key, value]) => [key.toLowerCase(), value]));
}

function siteText(relative) {
  return readFileSync(join(options.site, relative), 'utf8');
}

// --- checks -------------------------------------------------------------------

// Each item the index page reports on, with what a failure would point at.
const pageItems = [
  ['classic', 'classic script runs'],
  ['style', 'stylesheet applies (served as text/css)'],
  ['module', 'ES module imports another module (served as JavaScript)'],
  ['wasm', 'WebAssembly.instantiateStreaming runs add() (served as application/wasm)'],
];

async function checkIndexPage(browser) {
  const context = await newContext(browser);
  const page = await context.newPage();
  try {
    try {
      const response = await page.goto(`${base}/`, { timeout: stepTimeoutMs });
      record('index page loads at /', response.status() === 200,
        `status ${response.status()}, ${response.headers()['content-type']}`);
    } catch (error) {
      record('index page loads at /', false, error.message.split('\n')[0]);
      return;
    }
    // One verdict per item the page checks, so a single bad type names itself.
    for (const [id, name] of pageItems) {
      try {
        const verdict = await pageVerdict(page, `#check-${id}`);
        record(name, verdict.outcome === 'pass', verdict.text);
      } catch (error) {
        record(name, false, `the page never reported it (${error.message.split('\n')[0]})`);
      }
    }
    await page.screenshot({ path: join(options.artefacts, 'page.png'), fullPage: true });
  } finally {
    await context.close().catch(() => {});
  }
}

async function checkReload(page) {
  const url = `${base}/`;
  const first = await page.goto(url, { timeout: stepTimeoutMs });
  expect(first.status() === 200, `first load gave ${first.status()}`);
  const lastModified = first.headers()['last-modified'];
  expect(lastModified, 'first load carried no Last-Modified');

  // Playwright reports a revalidated document with the cached status (200);
  // the wire-level status and request headers come from the DevTools
  // protocol's extra-info events.
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Network.enable');
  const documentIds = new Set();
  const sentHeaders = new Map();
  const wireStatus = new Map();
  cdp.on('Network.requestWillBeSent', (event) => {
    if (event.type === 'Document' && event.request.url === url) documentIds.add(event.requestId);
  });
  cdp.on('Network.requestWillBeSentExtraInfo', (event) => {
    sentHeaders.set(event.requestId, lowerCaseKeys(event.headers));
  });
  cdp.on('Network.responseReceivedExtraInfo', (event) => {
    wireStatus.set(event.requestId, event.statusCode);
  });

  const second = await page.reload({ timeout: stepTimeoutMs });
  expect(second, 'reload produced no response');
  expect(documentIds.size === 1, `reload made ${documentIds.size} document requests`);
  const [id] = documentIds;
  // Extra-info events may trail the load event by a moment.
  for (let i = 0; i < 20 && !(wireStatus.has(id) && sentHeaders.has(id)); i++) {
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  const sent = sentHeaders.get(id) ?? {};
  expect(sent['if-modified-since'] === lastModified,
    `reload sent If-Modified-Since ${JSON.stringify(sent['if-modified-since'])}, ` +
    `Last-Modified was ${JSON.stringify(lastModified)}`);
  expect(wireStatus.get(id) === 304, `reload answered ${wireStatus.get(id)}, not 304`);
  await cdp.detach();
  // The cached copy must still be the whole page, and still work.
  const verdict = await pageVerdict(page, '#check-module');
  expect(verdict.outcome === 'pass', `after reload: ${verdict.text}`);
  return `If-Modified-Since: ${lastModified} -> 304, page intact`;
}

async function checkVideo(page) {
  const size = statSync(join(options.site, 'media/clip.webm')).size;
  const media = [];
  page.on('response', async (response) => {
    if (!response.url().endsWith('/media/clip.webm')) return;
    const headers = await response.allHeaders().catch(() => response.headers());
    const sent = await response.request().allHeaders().catch(() => ({}));
    media.push({ status: response.status(), range: sent.range, contentRange: headers['content-range'] });
  });
  const failed = [];
  page.on('requestfailed', (request) => {
    if (request.url().endsWith('/media/clip.webm')) failed.push(request.failure()?.errorText);
  });
  await page.goto(`${base}/video.html`, { timeout: stepTimeoutMs });
  let verdict;
  try {
    verdict = await pageVerdict(page, '#state');
  } catch (error) {
    // What the page reached and what the media requests got tell a stalled
    // reply from a slow player.
    const reached = await page.locator('#state').textContent().catch(() => '?');
    // On the first line: the report keeps only that one.
    throw new Error(`${error.message.split('\n')[0]} page state "${reached}"; ` +
      `media replies ${JSON.stringify(media)}, failed ${JSON.stringify(failed)}`);
  }
  await page.screenshot({ path: join(options.artefacts, 'video.png') });
  expect(verdict.outcome === 'pass', verdict.text);

  expect(media.length > 0, 'no response for media/clip.webm was seen');
  for (const reply of media) {
    expect(reply.range, `a media request went out without Range (status ${reply.status})`);
    expect(reply.status === 206, `Range ${reply.range} answered ${reply.status}, not 206`);
    const match = /^bytes (\d+)-(\d+)\/(\d+)$/.exec(reply.contentRange ?? '');
    expect(match, `206 with Content-Range ${JSON.stringify(reply.contentRange)}`);
    const [first, last, total] = match.slice(1).map(Number);
    expect(total === size && first <= last && last < size,
      `Content-Range ${reply.contentRange} does not fit a file of ${size} bytes`);
  }
  const ranges = media.map((reply) => `${reply.range} -> ${reply.contentRange}`).join(', ');
  return `${verdict.text}; ${ranges}`;
}

async function checkListing(page) {
  // A directory named without its slash is redirected to the listing.
  const response = await page.goto(`${base}/docs`, { timeout: stepTimeoutMs });
  expect(new URL(page.url()).pathname === '/docs/', `/docs ended at ${page.url()}`);
  expect(response.status() === 200, `listing answered ${response.status()}`);
  const names = await linkTexts(page);
  const expected = ['café menu.txt', 'notes.txt', 'old files/'];
  expect(JSON.stringify(names) === JSON.stringify(expected),
    `listing shows ${JSON.stringify(names)}, expected ${JSON.stringify(expected)}`);
  await page.screenshot({ path: join(options.artefacts, 'listing.png'), fullPage: true });

  await page.getByRole('link', { name: 'café menu.txt', exact: true }).click();
  await page.waitForURL('**/docs/caf%C3%A9%20menu.txt', { timeout: stepTimeoutMs });
  const shown = await page.evaluate(() => document.body.innerText);
  const wanted = siteText('docs/café menu.txt');
  expect(shown.trimEnd() === wanted.trimEnd(),
    `file shows ${JSON.stringify(shown.slice(0, 80))}, expected ${JSON.stringify(wanted)}`);

  await page.goto(`${base}/docs/`, { timeout: stepTimeoutMs });
  await page.getByRole('link', { name: 'old files/', exact: true }).click();
  await page.waitForURL('**/docs/old%20files/', { timeout: stepTimeoutMs });
  const inner = await linkTexts(page);
  expect(JSON.stringify(inner) === JSON.stringify(['report 2019.txt']),
    `sub-directory listing shows ${JSON.stringify(inner)}`);
  await page.getByRole('link', { name: 'report 2019.txt', exact: true }).click();
  await page.waitForURL('**/docs/old%20files/report%202019.txt', { timeout: stepTimeoutMs });
  const report = await page.evaluate(() => document.body.innerText);
  expect(report.trimEnd() === siteText('docs/old files/report 2019.txt').trimEnd(),
    `report shows ${JSON.stringify(report.slice(0, 80))}`);
  return `${names.join(', ')}; file and sub-directory opened from their links`;
}

// --- main -----------------------------------------------------------------------

async function main() {
  const profile = mkdtempSync(join(tmpdir(), 'servedir-chromium-'));
  let browser;
  try {
    browser = await chromium.launch({
      executablePath: '/usr/bin/chromium',
      ignoreDefaultArgs: true,
      args: [...browserFlags, `--user-data-dir=${profile}`, '--remote-debugging-pipe'],
      timeout: 30_000,
    });
    await checkIndexPage(browser);
    await runCheck(browser, 'reload revalidates with If-Modified-Since and gets 304', checkReload);
    await runCheck(browser, 'video seeked to its middle plays on, served by 206 ranges', checkVideo);
    await runCheck(browser, 'listing links open a non-ASCII file name and a sub-directory', checkListing);
  } catch (error) {
    record('browser session', false, error.message.split('\n')[0]);
  } finally {
    if (browser) await browser.close().catch(() => {});
    rmSync(profile, { recursive: true, force: true });
  }
}

const deadline = setTimeout(() => {
  record('suite', false, `did not finish within ${suiteTimeoutMs / 1000} s`);
  process.exit(1);
}, suiteTimeoutMs);

await main();
clearTimeout(deadline);
const failed = results.filter((result) => !result.ok).length;
console.log(`browser: ${results.length - failed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);

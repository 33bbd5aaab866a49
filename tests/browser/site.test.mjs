// The landing page and the API reference in a real browser.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startServer, PUBLIC_DIR, FIXTURE_CONTRACT, countOperations } from './support/server.mjs';
import { launch, openPage } from './support/browser.mjs';

const INSTALL = "curl --proto '=https' --tlsv1.2 -fsSL https://yav.example/install.sh | sh";
let srv;
let browser;

before(async () => {
  srv = await startServer();
  browser = await launch();
});
after(async () => {
  await browser?.close();
  await srv?.close();
});

test('both pages load without console errors and version every asset', async () => {
  for (const page of ['/', '/api.html']) {
    const { page: tab, errors } = await openPage(browser.context, srv.url + page);
    await tab.waitForLoadState('networkidle');
    const assets = await tab.$$eval('link[href], script[src], img[src]',
      (els) => els.map((e) => e.getAttribute('href') || e.getAttribute('src')));
    assert.ok(assets.length >= 4, `${page}: ${assets}`);
    for (const asset of assets) assert.match(asset, /^\/[\w.-]+\?v=0\.2\.5$/, `${page}: ${asset}`);
    assert.deepEqual(errors, [], page);
    await tab.close();
  }
});

test('a copy button copies its command and reads Copied for a moment', async () => {
  await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: srv.url });
  const { page } = await openPage(browser.context, srv.url + '/');
  const button = page.locator('.install button.copy');
  await button.click();
  await page.waitForFunction(() => document.querySelector('.install button.copy').textContent === 'Copied');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), INSTALL);
  await page.waitForFunction(() => document.querySelector('.install button.copy').textContent === 'Copy',
    null, { timeout: 10000 });
  await page.close();
});

test('without a clipboard the command is selected and a message says how to copy it', async () => {
  const { page } = await openPage(browser.context);
  await page.addInitScript(() => Object.defineProperty(Navigator.prototype, 'clipboard', { get: () => undefined }));
  await page.goto(srv.url + '/');
  await page.locator('.step button.copy').first().click();
  const status = page.locator('.step .copy-status');
  await status.waitFor();
  assert.match(await status.textContent(), /clipboard is not available/);
  assert.equal(await page.evaluate(() => String(window.getSelection())), 'yav login');
  assert.equal(await page.locator('.step button.copy').first().textContent(), 'Copy');
  await page.close();
});

test('example tabs switch by click, arrow keys, Home and End', async () => {
  const { page } = await openPage(browser.context, srv.url + '/');
  const state = () => page.evaluate(() => ({
    selected: [...document.querySelectorAll('[role=tab]')].filter((t) => t.getAttribute('aria-selected') === 'true').map((t) => t.id),
    visible: [...document.querySelectorAll('[role=tabpanel]')].filter((p) => !p.hidden).map((p) => p.id),
    focus: document.activeElement.id,
  }));
  await page.click('#tab-http');
  assert.deepEqual(await state(), { selected: ['tab-http'], visible: ['panel-http'], focus: 'tab-http' });
  const keys = [
    ['ArrowRight', 'cli'], // wraps around
    ['ArrowLeft', 'http'],
    ['Home', 'cli'],
    ['End', 'http'],
    ['ArrowLeft', 'cli'],
  ];
  for (const [key, want] of keys) {
    await page.keyboard.press(key);
    assert.deepEqual(await state(), { selected: [`tab-${want}`], visible: [`panel-${want}`], focus: `tab-${want}` }, key);
  }
  assert.equal(await page.getAttribute('#tab-http', 'tabindex'), '-1');
  await page.close();
});

test('download links follow latest.txt only when it holds a version', async () => {
  const cases = [
    [{ status: 200, body: '0.3.12\n' }, '0.3.12'],
    [{ status: 200, body: '0.3\n' }, '0.2.5'],
    [{ status: 200, body: '<html>1.2.3</html>' }, '0.2.5'],
    [{ status: 404, body: 'missing' }, '0.2.5'],
  ];
  for (const [latest, version] of cases) {
    srv.state.latest = latest;
    const { page } = await openPage(browser.context, srv.url + '/');
    await page.waitForLoadState('networkidle');
    const hrefs = await page.$$eval('a[data-os]', (as) => as.map((a) => a.getAttribute('href')));
    assert.deepEqual(hrefs, ['darwin_arm64', 'darwin_amd64', 'linux_arm64', 'linux_amd64']
      .map((p) => `/releases/${version}/yav_${p}`), latest.body);
    await page.close();
  }
  srv.state.latest = { status: 200, body: '0.2.5\n' };
});

async function loadReference(mode) {
  srv.state.openapi = mode;
  const { page, errors } = await openPage(browser.context, srv.url + '/api.html');
  await page.waitForSelector('[data-endpoints-status].loaded, [data-endpoints-status].failed');
  return { page, errors };
}

test('the reference lists every operation of the served contract', async (t) => {
  const real = path.join(PUBLIC_DIR, 'openapi.json');
  if (!fs.existsSync(real)) return t.skip('public/openapi.json does not exist yet');
  const { page } = await loadReference('real');
  const doc = JSON.parse(fs.readFileSync(real, 'utf8'));
  assert.equal(await page.locator('details.endpoint').count(), countOperations(doc));
  await page.close();
});

test('a reference entry shows parameters, request body and responses as text', async () => {
  const { page } = await loadReference('fixture');
  assert.equal(await page.locator('details.endpoint').count(), countOperations(FIXTURE_CONTRACT));
  const summaries = await page.$$eval('details.endpoint summary', (s) => s.map((x) => x.textContent));
  assert.deepEqual(summaries, [
    'GET/healthzHealth <img src=x onerror="window.__pwned=1">',
    'GET/api/v1/domains/{domain}Get a domain',
    'PATCH/api/v1/domains/{domain}Change a domain',
  ]);
  assert.equal(await page.locator('.endpoints img').count(), 0);
  const patch = page.locator('details.endpoint').nth(2);
  await patch.locator('summary').click();
  assert.deepEqual(await patch.locator('.params tbody td').allTextContents(), ['domain*', 'path', 'string']);
  assert.deepEqual(JSON.parse(await patch.locator('pre code').textContent()),
    { type: 'object', properties: { name: { type: 'string' } } });
  assert.deepEqual(await patch.locator('.responses dt, .responses dd').allTextContents(), ['200', 'changed']);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  await page.close();
});

test('the reference says so when the contract cannot be loaded', async () => {
  const { page } = await loadReference('fail');
  const notice = page.locator('[data-endpoints-status]');
  assert.match(await notice.textContent(), /could not be loaded.*\/openapi\.json/);
  assert.equal(await notice.locator('a').getAttribute('href'), '/openapi.json');
  assert.equal(await page.locator('details.endpoint').count(), 0);
  await page.close();
});

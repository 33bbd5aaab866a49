// The operator console against a scripted stand-in for the service.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, TOKENS } from './support/server.mjs';
import { launch, openPage } from './support/browser.mjs';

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
beforeEach(() => srv.reset());

async function signIn(token) {
  const { page, errors } = await openPage(browser.context, srv.url + '/operator');
  await page.fill('#token', token);
  await page.click('[data-signin-form] button[type=submit]');
  return { page, errors };
}

const apiCalls = () => srv.requests.filter((r) => r.path.startsWith('/api/v1/'));

test('an agent token is refused and nothing beyond /me is called', async () => {
  const { page } = await signIn(TOKENS.agent);
  await page.waitForFunction(() => document.querySelector('[data-signin-error]').textContent !== '');
  assert.match(await page.textContent('[data-signin-error]'), /role “agent”.*operator token/);
  assert.equal(await page.isVisible('[data-app]'), false);
  assert.deepEqual(apiCalls().map((r) => r.path), ['/api/v1/me']);
  await page.close();
});

test('an operator token opens the overview; the token stays in memory and off cookies', async () => {
  const { page, errors } = await signIn(TOKENS.operator);
  await page.waitForSelector('.stats');
  const stats = await page.$$eval('.stat', (s) => s.map((x) => [x.querySelector('.stat-label').textContent, x.querySelector('.stat-value').textContent]));
  assert.deepEqual(stats, [['Domains', '2'], ['Mailboxes', '1'], ['Messages', '55'], ['Stored', '2 GiB']]);
  assert.deepEqual(await page.$$eval('.outcome strong', (s) => s.map((x) => x.textContent)), ['1,234', '17', '2']);
  assert.match(await page.textContent('.panels'), /2 GiB of 10 GiB.*100,000 entries, 30 days per log/);

  // The page set a cookie on this origin; API calls must not carry it.
  assert.equal(await page.evaluate(() => document.cookie), 'probe=1');
  for (const call of apiCalls()) {
    assert.equal(call.headers.authorization, `Bearer ${TOKENS.operator}`, call.path);
    assert.equal(call.headers.cookie, undefined, call.path);
  }
  assert.deepEqual(apiCalls().map((r) => r.path), ['/api/v1/me', '/api/v1/operator/overview']);
  assert.deepEqual(await page.evaluate(() => [localStorage.length, sessionStorage.length]), [0, 0]);

  await page.reload();
  assert.equal(await page.isVisible('[data-signin]'), true);
  assert.equal(await page.isVisible('[data-app]'), false);
  assert.deepEqual(errors, []);
  await page.close();
});

test('messages page by 50 and a message shows its HTML as inert text', async () => {
  const { page } = await signIn(TOKENS.operator);
  await page.waitForSelector('.stats');
  await page.click('[data-view=mailboxes]');
  await page.click('button.btn:has-text("Messages")');
  await page.waitForSelector('.pager');
  assert.equal(await page.locator('table.grid tbody tr').count(), 50);
  assert.equal(await page.isDisabled('.pager button:has-text("Previous")'), true);
  await page.click('.pager button:has-text("Next")');
  await page.waitForSelector('.pager >> text=51–55 of 55');
  assert.equal(await page.locator('table.grid tbody tr').count(), 5);
  assert.equal(await page.isDisabled('.pager button:has-text("Next")'), true);
  assert.deepEqual(apiCalls().filter((r) => r.path.endsWith('/messages')).map((r) => r.search),
    ['?limit=50&offset=0', '?limit=50&offset=50']);

  await page.click('.pager button:has-text("Previous")');
  await page.click('button.link:has-text("Confirm your address")');
  const html = page.locator('pre[data-html]');
  await html.waitFor();
  assert.equal(await html.textContent(),
    '<p>Hello <img src=x onerror="window.__pwned=1"><script>window.__pwned=2</script></p>');
  assert.equal(await page.locator('[data-viewport] img, [data-viewport] script, [data-viewport] p p').count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  await page.close();
});

test('deleting a domain shows its UUID and cascades only when mailboxes remain', async () => {
  const { page } = await signIn(TOKENS.operator);
  await page.waitForSelector('.stats');
  for (const [name, cascade] of [['spare.test', 'false'], ['example.com', 'true']]) {
    const domain = srv.state.db.domains.find((d) => d.name === name);
    await page.click('[data-view=domains]');
    await page.click(`tr:has-text("${name}") button:has-text("Delete")`);
    const dialog = page.locator('[data-dialog]');
    await dialog.waitFor();
    assert.equal(await dialog.locator('.uuid code').textContent(), domain.id);
    assert.equal(await dialog.locator('.warning').count(), cascade === 'true' ? 1 : 0, name);
    await dialog.locator('[data-dialog-ok]').click();
    await page.waitForSelector(`.banner-ok >> text=Domain ${name} deleted.`);
    const call = apiCalls().find((r) => r.method === 'DELETE');
    assert.equal(`${call.path}${call.search}`, `/api/v1/domains/${domain.id}?cascade=${cascade}`);
    srv.requests.length = 0;
  }
  assert.deepEqual(srv.state.db.domains, []);
  await page.close();
});

test('a 401 signs out, forgets the token and shows the service message', async () => {
  const { page } = await signIn(TOKENS.operator);
  await page.waitForSelector('.stats');
  srv.state.revoked = true;
  await page.click('[data-view=domains]');
  await page.waitForSelector('[data-signin]', { state: 'visible' });
  assert.match(await page.textContent('[data-signin-error]'), /HTTP 401: invalid bearer token/);
  assert.equal(await page.isVisible('[data-app]'), false);
  assert.equal(await page.textContent('[data-viewport]'), '');

  // Back on the app the token is gone: a fresh sign-in is needed for any call.
  srv.state.revoked = false;
  srv.requests.length = 0;
  await page.fill('#token', TOKENS.operator);
  await page.click('[data-signin-form] button[type=submit]');
  await page.waitForSelector('.stats');
  assert.equal(apiCalls()[0].path, '/api/v1/me');
  await page.close();
});

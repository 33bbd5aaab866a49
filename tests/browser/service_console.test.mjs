// The operator console as yav-server itself serves it at /operator, in
// headless Chromium against the real service: sign-in, every view, a domain
// and a mailbox created and deleted through the forms, and delivered HTML mail
// shown as its source text, never rendered.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { startYavServer } from '../support/yav_server.mjs';
import { launch, openPage } from './support/browser.mjs';

const T = { timeout: 60000 };
const HTML = '<p>Order <b>42</b> shipped <img src=x onerror="window.__pwned=1"><script>window.__pwned=2</script></p>';
const SUBJECT = 'Your order <b>42</b>';
const MAIL = [
  'From: Shop <shop@app.test>', 'To: inbox@console.test', `Subject: ${SUBJECT}`, 'MIME-Version: 1.0',
  'Content-Type: multipart/alternative; boundary="alt"', '',
  '--alt', 'Content-Type: text/plain; charset=utf-8', '', 'Order 42 shipped.',
  '--alt', 'Content-Type: text/html; charset=utf-8', '', HTML, '--alt--', '',
].join('\r\n');

let srv;
let browser;
let page;
let errors;

before(async () => {
  srv = await startYavServer();
  browser = await launch();
});
after(async () => {
  await page?.close();
  await browser?.close();
  await srv?.stop();
});

// The service's own view of things, to check what the console did.
async function apiGet(path) {
  const res = await fetch(srv.origin + path, { headers: { authorization: `Bearer ${srv.tokens.operator}` } });
  assert.equal(res.status, 200, path);
  return res.json();
}

async function signIn(token) {
  const opened = await openPage(browser.context, srv.origin + '/operator');
  opened.page.setDefaultTimeout(15000);
  await opened.page.fill('#token', token);
  await opened.page.click('[data-signin-form] button[type=submit]');
  return opened;
}

async function view(name, title) {
  await page.click(`[data-view=${name}]`);
  await page.waitForSelector(`[data-viewport] .view-head h1 >> text="${title}"`);
}

async function confirmDialog() {
  const dialog = page.locator('[data-dialog]');
  await dialog.waitFor();
  await dialog.locator('[data-dialog-ok]').click();
}

test('an agent token is refused at sign-in', T, async () => {
  const agent = await signIn(srv.tokens.agent);
  await agent.page.waitForFunction(() => document.querySelector('[data-signin-error]').textContent !== '');
  assert.match(await agent.page.textContent('[data-signin-error]'), /role “agent”.*operator token/);
  assert.equal(await agent.page.isVisible('[data-app]'), false);
  await agent.page.close();
});

test('an operator signs in to the overview of an empty service', T, async () => {
  ({ page, errors } = await signIn(srv.tokens.operator));
  await page.waitForSelector('.stats');
  const stats = await page.$$eval('.stat', (s) => s.map((x) => [x.querySelector('.stat-label').textContent, x.querySelector('.stat-value').textContent]));
  assert.deepEqual(stats, [['Domains', '0'], ['Mailboxes', '0'], ['Messages', '0'], ['Stored', '0 B']]);
  assert.equal(await page.isVisible('[data-session]'), true);
});

test('a domain and a mailbox are created through the forms', T, async () => {
  await view('domains', 'Domains');
  await page.fill('[data-viewport] form input[name=name]', 'console.test');
  await page.click('[data-viewport] button:has-text("Add domain")');
  await page.waitForSelector('.banner-ok >> text=Domain console.test added.');
  const domain = (await apiGet('/api/v1/domains')).data.find((d) => d.name === 'console.test');
  assert.ok(domain);
  assert.equal(await page.textContent('[data-viewport] tr:has-text("console.test") code.id'), domain.id);

  await view('mailboxes', 'Mailboxes');
  assert.equal(await page.inputValue('[data-viewport] select[name=domain]'), domain.id);
  await page.fill('[data-viewport] input[placeholder="signup-1"]', 'inbox');
  await page.fill('[data-viewport] input[placeholder="Optional"]', 'Console inbox');
  await page.click('[data-viewport] button:has-text("Create mailbox")');
  await page.waitForSelector('.banner-ok >> text=Mailbox inbox@console.test created.');
  const box = (await apiGet('/api/v1/mailboxes')).data.find((m) => m.address === 'inbox@console.test');
  assert.deepEqual([box.domain_id, box.name, box.quota_bytes], [domain.id, 'Console inbox', 512 * 1048576]);
  assert.match(await page.textContent('[data-viewport] tr:has-text("inbox@console.test")'), /Console inbox/);
});

test('delivered HTML mail is listed and shown as source text, never rendered', T, async () => {
  assert.equal((await srv.deliver('shop@app.test', ['inbox@console.test'], MAIL)).message, 250);
  assert.ok((await srv.deliver('shop@app.test', ['nobody@console.test'], MAIL)).rcpt[0] >= 500);

  await view('mailboxes', 'Mailboxes');
  await page.click('[data-viewport] tr:has-text("inbox@console.test") button:has-text("Messages")');
  await page.waitForSelector('[data-viewport] .view-head h1 >> text="inbox@console.test"');
  assert.equal(await page.locator('[data-viewport] table.grid tbody tr').count(), 1);
  await page.click(`[data-viewport] button.link >> text="${SUBJECT}"`);

  const html = page.locator('pre[data-html]');
  await html.waitFor();
  assert.equal((await html.textContent()).trim(), HTML);
  assert.equal(await page.textContent('[data-viewport] .view-head h1'), SUBJECT);
  assert.match(await page.textContent('[data-viewport] pre.mail:not([data-html])'), /Order 42 shipped\./);
  assert.equal(await page.locator('[data-viewport] img, [data-viewport] script, [data-viewport] b').count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);

  // The stored message downloads as it arrived.
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('button:has-text("Download .eml")')]);
  assert.match(fs.readFileSync(await download.path(), 'utf8'), /^Subject: Your order <b>42<\/b>\r?$/m);

  await page.click('[data-viewport] button:has-text("Mark read")');
  await page.waitForSelector('[data-viewport] button:has-text("Mark unread")');
  assert.match(await page.textContent('dl.meta'), /StateRead \d{4}-/);
});

test('the overview and both logs show the traffic', T, async () => {
  // One agent call, for the agent audit view.
  const res = await fetch(`${srv.origin}/api/v1/mailboxes`, { headers: { authorization: `Bearer ${srv.tokens.agent}` } });
  assert.equal(res.status, 200);

  await view('overview', 'Overview');
  const stats = await page.$$eval('.stat-value', (s) => s.map((x) => x.textContent));
  assert.deepEqual(stats.slice(0, 3), ['1', '1', '1']);
  assert.deepEqual(await page.$$eval('.outcome strong', (s) => s.map((x) => x.textContent)), ['1', '1', '0']);

  await view('audit', 'Agent audit');
  // The agent's refused sign-in (GET /me) and its call above.
  const agentRows = await page.$$eval('[data-viewport] table.log tbody tr', (rows) => rows.map((r) => r.textContent));
  assert.equal(agentRows.length, 2, agentRows.join('\n'));
  assert.match(agentRows[0], /agent.*GET\/api\/v1\/mailboxes200/);
  assert.match(agentRows[1], /agent.*GET\/api\/v1\/me200/);
  await page.selectOption('[data-viewport] form select', 'operator');
  await page.click('[data-viewport] button:has-text("Apply")');
  await page.waitForSelector('[data-viewport] table.log tbody tr:has-text("POST")');
  const operatorRows = await page.$$eval('[data-viewport] table.log tbody tr', (rows) => rows.map((r) => r.textContent));
  assert.ok(operatorRows.some((r) => /POST\/api\/v1\/domains201/.test(r)), operatorRows.join('\n'));
  assert.ok(operatorRows.every((r) => /operator/.test(r)));

  await view('email', 'Email log');
  await page.waitForSelector('[data-viewport] table.log .pill-danger');
  assert.deepEqual(await page.$$eval('[data-viewport] table.log .pill', (p) => p.map((x) => x.textContent).sort()), ['accepted', 'rejected']);
  await page.selectOption('[data-viewport] form select', 'rejected');
  await page.click('[data-viewport] button:has-text("Apply")');
  await page.waitForFunction(() => document.querySelectorAll('[data-viewport] table.log .pill').length === 1);
  assert.match(await page.textContent('[data-viewport] table.log tbody tr'), /rejected.*nobody@console\.test/);
});

test('a mailbox\'s fault plan shows on its page and is cleared there', T, async () => {
  const box = (await apiGet('/api/v1/mailboxes')).data[0];
  const plan = { steps: [{ at: 'end', reply: 451, text: '4.7.1 try later', times: 2 }, { at: 'rcpt', delay: '10s' }] };
  const res = await fetch(`${srv.origin}/api/v1/mailboxes/${box.id}/faults`, {
    method: 'PUT', body: JSON.stringify(plan),
    headers: { authorization: `Bearer ${srv.tokens.agent}`, 'content-type': 'application/json' },
  });
  assert.equal(res.status, 200);
  await view('mailboxes', 'Mailboxes');
  await page.click('[data-viewport] tr:has-text("inbox@console.test") button:has-text("Messages")');
  const panel = page.locator('[data-viewport] .fault-plan');
  await panel.waitFor();
  assert.equal(await panel.locator('h2').textContent(), 'Fault plan: 3 uses left');
  assert.deepEqual(await panel.locator('li').allTextContents(),
    ['end: reply 451 4.7.1 try later (2 of 2 left)', 'rcpt: delay 10s (1 of 1 left)']);
  await panel.locator('button:has-text("Clear plan")').click();
  await page.waitForSelector('.banner-ok >> text=Fault plan cleared.');
  assert.equal(await page.locator('[data-viewport] .fault-plan').count(), 0);
  assert.deepEqual((await apiGet(`/api/v1/mailboxes/${box.id}/faults`)).steps, []);
});

test('the mailbox and then the domain are deleted through the console', T, async () => {
  const box = (await apiGet('/api/v1/mailboxes')).data[0];
  await view('mailboxes', 'Mailboxes');
  await page.click('[data-viewport] tr:has-text("inbox@console.test") button:has-text("Delete")');
  assert.equal(await page.textContent('[data-dialog] .uuid code'), box.id);
  await confirmDialog();
  await page.waitForSelector('.banner-ok >> text=Mailbox inbox@console.test deleted.');
  assert.deepEqual((await apiGet('/api/v1/mailboxes')).data, []);

  await view('domains', 'Domains');
  await page.click('[data-viewport] tr:has-text("console.test") button:has-text("Delete")');
  await page.locator('[data-dialog] .uuid code').waitFor();
  assert.equal(await page.locator('[data-dialog] .warning').count(), 0);
  await confirmDialog();
  await page.waitForSelector('.banner-ok >> text=Domain console.test deleted.');
  await page.waitForSelector('[data-viewport] p.empty >> text=No domains yet. Add one above.');
  assert.deepEqual((await apiGet('/api/v1/domains')).data, []);
  assert.deepEqual(errors, []);
});

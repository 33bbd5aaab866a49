'use strict';
// The real service against its contract: every answer yav-server gives here
// is checked against public/openapi.json (declared status, declared media
// type, body valid against the declared closed schema), while the tests drive
// all operations through their successes and their error statuses, with mail
// delivered over SMTP so that messages, downloads and both logs hold data.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { randomUUID } = require('node:crypto');
const Ajv2020 = require('ajv/dist/2020').default;
const addFormats = require('ajv-formats').default;

const DOC = require(path.resolve(__dirname, '../../public/openapi.json'));
const METHODS = ['get', 'put', 'post', 'delete', 'options', 'head', 'patch', 'trace'];
const T = { timeout: 60000 };

// ---- The response validator -------------------------------------------------

function pointer(parts) {
  return '#/' + parts.map((p) => encodeURIComponent(String(p).replace(/~/g, '~0').replace(/\//g, '~1'))).join('/');
}

/** Checks answers against the contract and records which operation answered what. */
class Contract {
  constructor(doc) {
    this.ajv = new Ajv2020({ strict: false, allErrors: true });
    addFormats(this.ajv);
    this.ajv.addSchema(doc, 'openapi');
    this.validators = new Map();
    this.seen = new Map(); // operationId -> Set of statuses
    this.operations = [];
    for (const [template, item] of Object.entries(doc.paths)) {
      for (const method of METHODS) {
        if (item[method]) {
          this.operations.push({ method: method.toUpperCase(), template, segments: template.split('/'), op: item[method] });
        }
      }
    }
  }

  // The operation of a request: literal segments equal, a {param} takes one
  // non-empty segment; the template with the most literal segments wins.
  find(method, target) {
    const segments = target.split('?')[0].split('/');
    let best = null;
    for (const o of this.operations) {
      if (o.method !== method || o.segments.length !== segments.length) continue;
      let literals = 0;
      const fits = o.segments.every((s, i) => (/^\{.+\}$/.test(s) ? segments[i] !== '' : (literals++, s === segments[i])));
      if (fits && (!best || literals > best.literals)) best = { o, literals };
    }
    return best && best.o;
  }

  validator(parts) {
    const ref = pointer(parts);
    if (!this.validators.has(ref)) this.validators.set(ref, this.ajv.compile({ $ref: `openapi${ref}` }));
    return this.validators.get(ref);
  }

  /** Asserts one answer conforms; returns its parsed JSON body, if any. */
  check(method, target, status, contentType, bytes) {
    const where = `${method} ${target} -> ${status}`;
    const found = this.find(method, target);
    assert.ok(found, `${where}: no operation of the contract matches`);
    const { op, template } = found;
    if (!this.seen.has(op.operationId)) this.seen.set(op.operationId, new Set());
    this.seen.get(op.operationId).add(status);

    const response = op.responses[String(status)];
    assert.ok(response, `${where}: status ${status} is not declared for ${op.operationId}: ${bytes.toString('utf8', 0, 300)}`);
    const content = response.content || {};
    if (Object.keys(content).length === 0) {
      assert.equal(bytes.length, 0, `${where}: no body is declared, but one came`);
      return undefined;
    }
    const media = String(contentType || '').split(';')[0].trim().toLowerCase();
    assert.ok(media in content, `${where}: media type "${contentType}" is not one of ${Object.keys(content).join(', ')}`);
    // Only JSON bodies are checked against their schema here (the metrics
    // page is text; downloads declare none).
    if (!content[media].schema || media !== 'application/json') return undefined;
    let json;
    try {
      json = JSON.parse(bytes.toString('utf8'));
    } catch (e) {
      assert.fail(`${where}: the body is not JSON: ${e.message}`);
    }
    const validate = this.validator(['paths', template, method.toLowerCase(), 'responses', String(status), 'content', media, 'schema']);
    assert.ok(validate(json), `${where}: the body does not match the schema: ${JSON.stringify(validate.errors)}\n${JSON.stringify(json)}`);
    return json;
  }
}

const contract = new Contract(DOC);

// ---- Calls to the service -------------------------------------------------------

let srv;
let startYavServer;

before(async () => {
  ({ startYavServer } = await import('../support/yav_server.mjs'));
  srv = await startYavServer();
});
after(async () => { await srv?.stop(); });

// One request; the answer is checked against the contract before it is
// returned. `body` is sent as JSON; `raw` as it is, with `type` as its
// Content-Type.
async function call(method, target, { token, body, raw, type, origin } = {}) {
  const headers = {};
  if (token) headers.authorization = `Bearer ${token}`;
  let payload;
  if (raw !== undefined) {
    payload = raw;
    if (type) headers['content-type'] = type;
  } else if (body !== undefined) {
    payload = JSON.stringify(body);
    headers['content-type'] = type || 'application/json';
  }
  const res = await fetch((origin || srv.origin) + target, { method, headers, body: payload });
  const bytes = Buffer.from(await res.arrayBuffer());
  const json = contract.check(method, target, res.status, res.headers.get('content-type'), bytes);
  return { status: res.status, headers: res.headers, bytes, json };
}

// A call that must answer `status`.
async function expect(status, method, target, opts = {}) {
  const r = await call(method, target, opts);
  assert.equal(r.status, status, `${method} ${target}: ${r.bytes.toString('utf8', 0, 300)}`);
  return r;
}
const op = (status, method, target, opts = {}) => expect(status, method, target, { token: srv.tokens.operator, ...opts });
const ag = (status, method, target, opts = {}) => expect(status, method, target, { token: srv.tokens.agent, ...opts });
const enc = encodeURIComponent;

// ---- Mail -------------------------------------------------------------------------

const ATTACHMENT = Buffer.from([0x25, 0x50, 0x44, 0x46, 0x00, 0x01, 0xff, 0xfe, 0x0d, 0x0a, 0x2e, 0x80, 0x7f]);
const MAIL = {
  text: [
    'From: App <no-reply@app.test>', 'To: box@example.test', 'Subject: Verify your email',
    'Date: Tue, 01 Dec 2026 09:00:00 +0000', 'Message-ID: <verify-1@app.test>', '',
    'Your code is 123456.', '.leading dot line', '..two dots', '',
  ].join('\r\n'),
  attachment: [
    'From: Reports <reports@app.test>', 'To: box@example.test', 'Subject: Monthly report',
    'MIME-Version: 1.0', 'Content-Type: multipart/mixed; boundary="b1"', '',
    '--b1', 'Content-Type: text/plain; charset=utf-8', '', 'See attached.',
    '--b1', 'Content-Type: application/pdf; name="report.pdf"',
    'Content-Disposition: attachment; filename="report.pdf"', 'Content-Transfer-Encoding: base64', '',
    ATTACHMENT.toString('base64'), '--b1--', '',
  ].join('\r\n'),
  // A boundary that never comes, broken base64 and a header line without a colon.
  malformed: [
    'From: Broken <broken@app.test>', 'To: box@example.test', 'Subject: Broken structure',
    'this header has no colon', 'MIME-Version: 1.0', 'Content-Type: multipart/mixed; boundary="never"', '',
    '--nope', 'Content-Transfer-Encoding: base64', '', '!!!not base64***', '',
  ].join('\r\n'),
};

// IDs the tests below share, in the order they run.
const ids = {};

// ---- Tests ----------------------------------------------------------------------------

test('health needs no token; /me reports each role and its capabilities', T, async () => {
  const health = await expect(200, 'GET', '/healthz');
  assert.equal(health.json.status, 'ok');
  assert.equal((await expect(200, 'GET', '/healthz', { token: 'yav_not_a_token' })).json.status, 'ok');
  const me = await op(200, 'GET', '/api/v1/me');
  assert.equal(me.json.role, 'operator');
  assert.ok(me.json.capabilities.includes('domains:write'));
  const agent = await ag(200, 'GET', '/api/v1/me');
  assert.equal(agent.json.role, 'agent');
  assert.ok(!agent.json.capabilities.includes('domains:write'));
  assert.ok(agent.json.capabilities.includes('messages:read'));
});

// A request to `o` with made-up parameters and, where it takes one, a body.
function sample(o) {
  const fill = { domain: randomUUID(), mailbox: randomUUID(), message: randomUUID(), index: '0', namespace: randomUUID(),
    token: randomUUID() };
  const target = o.template.replace(/\{(\w+)\}/g, (_, name) => fill[name]);
  return { target, body: o.op.requestBody ? {} : undefined };
}

test('every API operation answers 401 without a token and with an unknown one', T, async () => {
  const apiOps = contract.operations.filter((o) => o.template.startsWith('/api/'));
  assert.equal(apiOps.length, 32);
  for (const o of apiOps) {
    const { target, body } = sample(o);
    for (const token of [undefined, 'yav_AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA']) {
      const r = await expect(401, o.method, target, { token, body });
      assert.equal(r.json.error.code, 'unauthorized');
    }
  }
});

test('an agent token gets 403 from every operator operation', T, async () => {
  const operatorOps = contract.operations.filter((o) => /\(operator\)$/.test(o.op.summary));
  assert.deepEqual(operatorOps.map((o) => o.op.operationId).sort(), ['delete_domains_domain', 'get_audit-logs',
    'get_email-logs', 'get_metrics', 'get_operator_overview', 'patch_domains_domain', 'post_domains']);
  for (const o of operatorOps) {
    const { target } = sample(o);
    await ag(403, o.method, target, { body: o.op.requestBody ? { name: 'agent.test' } : undefined });
  }
});

test('domains: create, read by name and ID, rename, disable, conflicts and bad input', T, async () => {
  const created = await op(201, 'POST', '/api/v1/domains', { body: { name: 'example.test' } });
  assert.equal(created.json.name, 'example.test');
  assert.equal(created.json.enabled, true);
  ids.domain = created.json.id;
  await op(409, 'POST', '/api/v1/domains', { body: { name: 'example.test' } });
  await op(415, 'POST', '/api/v1/domains', { raw: '{"name":"plain.test"}', type: 'text/plain' });
  for (const body of [{ name: 'spare.test', color: 'red' }, { name: 'not a domain' }, {}, { name: 7 }]) {
    await op(400, 'POST', '/api/v1/domains', { body });
  }
  await op(400, 'POST', '/api/v1/domains', { raw: '{"name":', type: 'application/json' });

  assert.equal((await ag(200, 'GET', '/api/v1/domains/example.test')).json.id, ids.domain);
  assert.equal((await ag(200, 'GET', `/api/v1/domains/${ids.domain}`)).json.name, 'example.test');
  await ag(404, 'GET', '/api/v1/domains/missing.test');
  assert.deepEqual((await ag(200, 'GET', '/api/v1/domains')).json.data.map((d) => d.id), [ids.domain]);

  const other = await op(201, 'POST', '/api/v1/domains', { body: { name: 'other.test' } });
  await op(409, 'PATCH', `/api/v1/domains/${other.json.id}`, { body: { name: 'example.test' } });
  const renamed = await op(200, 'PATCH', '/api/v1/domains/other.test', { body: { name: 'renamed.test', enabled: false } });
  assert.deepEqual([renamed.json.id, renamed.json.name, renamed.json.enabled], [other.json.id, 'renamed.test', false]);
  await op(404, 'PATCH', '/api/v1/domains/other.test', { body: { enabled: true } });
  await op(400, 'PATCH', `/api/v1/domains/${other.json.id}`, { body: { enabled: 'yes' } });
  await op(415, 'PATCH', `/api/v1/domains/${other.json.id}`, { raw: '{"enabled":true}', type: 'text/plain' });

  // Deletion takes the ID only.
  await op(400, 'DELETE', '/api/v1/domains/renamed.test');
  await op(400, 'DELETE', `/api/v1/domains/${other.json.id}?cascade=maybe`);
  await op(404, 'DELETE', `/api/v1/domains/${randomUUID()}`);
  await op(204, 'DELETE', `/api/v1/domains/${other.json.id}`);
  await op(404, 'GET', `/api/v1/domains/${other.json.id}`);
});

test('mailboxes: create, list, read by address and ID, change, conflicts and bad input', T, async () => {
  const box = await ag(201, 'POST', '/api/v1/mailboxes', { body: { domain: 'example.test', local_part: 'box', name: 'Box' } });
  assert.deepEqual([box.json.address, box.json.domain_id, box.json.quota_bytes, box.json.message_count],
    ['box@example.test', ids.domain, 536870912, 0]);
  ids.box = box.json.id;
  await ag(409, 'POST', '/api/v1/mailboxes', { body: { domain: ids.domain, local_part: 'BOX' } });
  await ag(415, 'POST', '/api/v1/mailboxes', { raw: '{}', type: 'application/x-www-form-urlencoded' });
  for (const body of [
    { domain: 'nowhere.test', local_part: 'x' }, { domain: 'example.test', local_part: 'a..b' },
    { domain: 'example.test', local_part: 'q', quota_bytes: 'big' }, { domain: 'example.test', local_part: 'q', quota_bytes: -1 },
    { domain: 'example.test', local_part: 'q', owner: 'me' }, { local_part: 'q' },
  ]) {
    await ag(400, 'POST', '/api/v1/mailboxes', { body });
  }
  const spare = await ag(201, 'POST', '/api/v1/mailboxes', { body: { domain: 'example.test', local_part: 'spare', quota_bytes: 4096 } });
  assert.equal(spare.json.quota_bytes, 4096);

  assert.deepEqual((await ag(200, 'GET', '/api/v1/mailboxes')).json.data.map((m) => m.address).sort(),
    ['box@example.test', 'spare@example.test']);
  assert.equal((await ag(200, 'GET', `/api/v1/mailboxes?domain=${ids.domain}`)).json.data.length, 2);
  assert.equal((await ag(200, 'GET', '/api/v1/mailboxes?domain=')).json.data.length, 2);
  await ag(404, 'GET', '/api/v1/mailboxes?domain=missing.test');
  assert.equal((await ag(200, 'GET', `/api/v1/mailboxes/${enc('box@example.test')}`)).json.id, ids.box);
  assert.equal((await ag(200, 'GET', `/api/v1/mailboxes/${ids.box}`)).json.address, 'box@example.test');
  await ag(404, 'GET', '/api/v1/mailboxes/nobody@example.test');

  const changed = await ag(200, 'PATCH', `/api/v1/mailboxes/${spare.json.id}`, { body: { local_part: 'spare2', name: 'Spare', enabled: false, quota_bytes: 8192 } });
  assert.deepEqual([changed.json.address, changed.json.name, changed.json.enabled, changed.json.quota_bytes],
    ['spare2@example.test', 'Spare', false, 8192]);
  await ag(409, 'PATCH', `/api/v1/mailboxes/${spare.json.id}`, { body: { local_part: 'box' } });
  await ag(400, 'PATCH', `/api/v1/mailboxes/${spare.json.id}`, { body: { quota_bytes: 0 } });
  await ag(400, 'PATCH', `/api/v1/mailboxes/${spare.json.id}`, { body: { size: 1 } });
  await ag(415, 'PATCH', `/api/v1/mailboxes/${spare.json.id}`, { raw: '{"enabled":true}', type: 'text/plain' });
  await ag(404, 'PATCH', '/api/v1/mailboxes/spare@example.test', { body: { enabled: true } });

  await ag(400, 'DELETE', `/api/v1/mailboxes/${enc('spare2@example.test')}`);
  await ag(404, 'DELETE', `/api/v1/mailboxes/${randomUUID()}`);
  await ag(204, 'DELETE', `/api/v1/mailboxes/${spare.json.id}`);
  await ag(404, 'GET', `/api/v1/mailboxes/${spare.json.id}`);
});

test('delivered mail: SMTP codes, list filters, detail, read state, raw and attachment downloads', T, async () => {
  const codes = await srv.deliver('bounce@app.test', ['box@example.test'], MAIL.text);
  assert.deepEqual([codes.greeting, codes.mail, codes.rcpt, codes.data, codes.message], [220, 250, [250], 354, 250]);
  const mixed = await srv.deliver('reports@app.test', ['box@example.test', 'nobody@example.test'], MAIL.attachment);
  assert.equal(mixed.rcpt[0], 250);
  assert.ok(mixed.rcpt[1] >= 500, `an unknown recipient is refused: ${mixed.rcpt}`);
  assert.equal(mixed.message, 250);
  assert.equal((await srv.deliver('broken@app.test', ['box@example.test'], MAIL.malformed)).message, 250);

  const boxPath = `/api/v1/mailboxes/${enc('box@example.test')}`;
  const all = await ag(200, 'GET', `${boxPath}/messages`);
  assert.equal(all.json.total, 3);
  assert.deepEqual(all.json.data.map((m) => m.subject).sort(), ['Broken structure', 'Monthly report', 'Verify your email']);
  const bySubject = (s) => all.json.data.find((m) => m.subject === s);
  ids.text = bySubject('Verify your email').id;
  ids.report = bySubject('Monthly report').id;
  ids.broken = bySubject('Broken structure').id;
  assert.equal(bySubject('Verify your email').envelope_from, 'bounce@app.test');

  const page = await ag(200, 'GET', `${boxPath}/messages?limit=2&offset=0`);
  assert.deepEqual([page.json.data.length, page.json.limit, page.json.has_more], [2, 2, true]);
  assert.deepEqual((await ag(200, 'GET', `${boxPath}/messages?subject=REPORT`)).json.data.map((m) => m.id), [ids.report]);
  assert.deepEqual((await ag(200, 'GET', `/api/v1/mailboxes/${ids.box}/messages?from=no-reply`)).json.data.map((m) => m.id), [ids.text]);
  assert.equal((await ag(200, 'GET', `${boxPath}/messages?since=2999-01-01T00:00:00Z`)).json.total, 0);
  assert.equal((await ag(200, 'GET', `${boxPath}/messages?subject=&from=&since=`)).json.total, 3);
  for (const q of ['limit=0', 'limit=201', 'limit=ten', 'offset=-1', 'unread=yes', 'since=yesterday']) {
    await ag(400, 'GET', `${boxPath}/messages?${q}`);
  }
  await ag(404, 'GET', '/api/v1/mailboxes/nobody@example.test/messages');

  const detail = await ag(200, 'GET', `${boxPath}/messages/${ids.report}`);
  assert.equal(detail.json.text.trim(), 'See attached.');
  assert.deepEqual(detail.json.attachments.map((a) => [a.index, a.filename, a.content_type, a.size]),
    [[0, 'report.pdf', 'application/pdf', ATTACHMENT.length]]);
  assert.deepEqual(detail.json.headers.Subject, ['Monthly report']);
  assert.equal((await ag(200, 'GET', `${boxPath}/messages/${ids.broken}`)).json.subject, 'Broken structure');
  await ag(404, 'GET', `${boxPath}/messages/${randomUUID()}`);
  await ag(404, 'GET', `${boxPath}/messages/not-a-uuid`);

  const attachment = await ag(200, 'GET', `${boxPath}/messages/${ids.report}/attachments/0`);
  assert.equal(attachment.headers.get('content-type').split(';')[0], 'application/octet-stream');
  assert.deepEqual(attachment.bytes, ATTACHMENT);
  await ag(404, 'GET', `${boxPath}/messages/${ids.report}/attachments/1`);
  await ag(404, 'GET', `${boxPath}/messages/${ids.text}/attachments/0`);
  await ag(400, 'GET', `${boxPath}/messages/${ids.report}/attachments/first`);
  await ag(400, 'GET', `${boxPath}/messages/${ids.report}/attachments/-1`);

  // The raw message is the one sent, dot-stuffing undone.
  const raw = await ag(200, 'GET', `${boxPath}/messages/${ids.text}/raw`);
  assert.equal(raw.headers.get('content-type').split(';')[0], 'message/rfc822');
  const text = raw.bytes.toString('utf8');
  assert.match(text, /^Subject: Verify your email\r?$/m);
  assert.match(text, /^\.leading dot line\r?$/m);
  assert.match(text, /^\.\.two dots\r?$/m);
  await ag(404, 'GET', `${boxPath}/messages/${randomUUID()}/raw`);

  // Read state: listing and reading left every message unread.
  assert.equal((await ag(200, 'GET', `${boxPath}/messages?unread=true`)).json.total, 3);
  const read = await ag(200, 'PATCH', `${boxPath}/messages/${ids.text}`, { body: { read: true } });
  assert.equal(read.json.is_read, true);
  assert.ok(read.json.read_at);
  assert.equal((await ag(200, 'PATCH', `${boxPath}/messages/${ids.text}`, { body: { read: true } })).json.read_at, read.json.read_at);
  assert.deepEqual((await ag(200, 'GET', `${boxPath}/messages?unread=true`)).json.data.map((m) => m.id).sort(),
    [ids.report, ids.broken].sort());
  const unread = await ag(200, 'PATCH', `${boxPath}/messages/${ids.report}`, { body: { read: false } });
  assert.equal(unread.json.is_read, false);
  assert.equal(unread.json.read_at, undefined);
  for (const body of [{}, { read: 'yes' }, { read: true, flag: 1 }]) {
    await ag(400, 'PATCH', `${boxPath}/messages/${ids.text}`, { body });
  }
  await ag(415, 'PATCH', `${boxPath}/messages/${ids.text}`, { raw: '{"read":true}', type: 'text/plain' });
  await ag(404, 'PATCH', `${boxPath}/messages/${randomUUID()}`, { body: { read: true } });

  // The quota cannot drop below what the messages use.
  await ag(409, 'PATCH', boxPath, { body: { quota_bytes: 1 } });
  assert.equal((await ag(200, 'GET', boxPath)).json.message_count, 3);
});

test('operator overview and both logs hold the traffic; their filters are checked', T, async () => {
  const o = await op(200, 'GET', '/api/v1/operator/overview');
  assert.deepEqual([o.json.domains, o.json.mailboxes, o.json.messages, o.json.unread], [1, 1, 3, 2]);
  await expect(401, 'GET', '/metrics');
  const metrics = await op(200, 'GET', '/metrics');
  assert.match(metrics.headers.get('content-type'), /^text\/plain; version=0\.0\.4/);
  assert.match(metrics.bytes.toString('utf8'), /^yav_stored_messages 3$/m);
  assert.ok(o.json.smtp_accepted_24h >= 3 && o.json.smtp_rejected_24h >= 1, JSON.stringify(o.json));

  const email = await op(200, 'GET', '/api/v1/email-logs');
  assert.ok(email.json.total >= 4, JSON.stringify(email.json));
  const rejected = await op(200, 'GET', '/api/v1/email-logs?outcome=rejected');
  assert.ok(rejected.json.data.length >= 1);
  assert.ok(rejected.json.data.every((e) => e.outcome === 'rejected'));
  assert.ok(rejected.json.data.some((e) => e.envelope_to === 'nobody@example.test'));
  const found = await op(200, 'GET', `/api/v1/email-logs?search=${ids.report}&outcome=accepted`);
  assert.deepEqual(found.json.data.map((e) => e.message_id), [ids.report]);
  assert.equal((await op(200, 'GET', '/api/v1/email-logs?since=2999-01-01T00:00:00Z')).json.total, 0);

  const agent = await op(200, 'GET', '/api/v1/audit-logs?role=agent&limit=200');
  assert.ok(agent.json.data.length > 0 && agent.json.data.every((e) => e.role === 'agent'));
  assert.ok(agent.json.data.some((e) => e.method === 'POST' && e.path === '/api/v1/mailboxes' && e.status === 201 && e.resource_id === ids.box));
  assert.ok(agent.json.data.some((e) => e.status === 403));
  const anonymous = await op(200, 'GET', '/api/v1/audit-logs?role=unauthenticated&limit=1');
  assert.deepEqual([anonymous.json.data[0].status, anonymous.json.limit, anonymous.json.has_more], [401, 1, true]);
  const paged = await op(200, 'GET', '/api/v1/audit-logs?limit=2&offset=1');
  assert.equal(paged.json.offset, 1);
  assert.equal(paged.json.data.length, 2);

  for (const [target, query] of [['audit-logs', 'role=robot'], ['email-logs', 'outcome=bounced'], ['audit-logs', 'limit=0'],
    ['email-logs', 'limit=201'], ['audit-logs', 'offset=x'], ['email-logs', 'since=last-week'], ['audit-logs', `search=${'s'.repeat(201)}`]]) {
    await op(400, 'GET', `/api/v1/${target}?${query}`);
  }
});

test('deletions of messages take IDs only; purge counts; a domain with mailboxes needs cascade', T, async () => {
  const byAddress = `/api/v1/mailboxes/${enc('box@example.test')}`;
  const byId = `/api/v1/mailboxes/${ids.box}`;
  await ag(400, 'DELETE', `${byAddress}/messages/${ids.text}`);
  await ag(400, 'DELETE', `${byId}/messages/not-a-uuid`);
  await ag(204, 'DELETE', `${byId}/messages/${ids.text}`);
  await ag(404, 'DELETE', `${byId}/messages/${ids.text}`);
  await ag(404, 'GET', `${byId}/messages/${ids.text}`);
  await ag(404, 'DELETE', `/api/v1/mailboxes/${randomUUID()}/messages/${ids.report}`);

  await ag(400, 'DELETE', `${byAddress}/messages`);
  await ag(404, 'DELETE', `/api/v1/mailboxes/${randomUUID()}/messages`);
  assert.deepEqual((await ag(200, 'DELETE', `${byId}/messages`)).json, { deleted: 2 });
  assert.equal((await ag(200, 'GET', `${byId}/messages`)).json.total, 0);

  await op(409, 'DELETE', `/api/v1/domains/${ids.domain}`);
  await op(409, 'DELETE', `/api/v1/domains/${ids.domain}?cascade=false`);
  await op(204, 'DELETE', `/api/v1/domains/${ids.domain}?cascade=true`);
  await ag(404, 'GET', byId);
  assert.deepEqual((await ag(200, 'GET', '/api/v1/mailboxes')).json.data, []);
});

test('namespaces: created, read, changed, listed, their tokens made and revoked, deleted; a scoped token sees only its own', T, async () => {
  await op(201, 'POST', '/api/v1/domains', { body: { name: 'ns.test' } });
  const made = await ag(201, 'POST', '/api/v1/namespaces', { body: { name: 'ci run', expires_in: '2h', quota_bytes: 1048576 } });
  const ns = made.json.namespace.id;
  const { token } = made.json;
  const sc = (status, method, target, opts = {}) => expect(status, method, target, { token, ...opts });
  const other = (await op(201, 'POST', '/api/v1/namespaces', { raw: '' })).json.namespace.id;
  await ag(400, 'POST', '/api/v1/namespaces', { body: { expires_in: '30s' } });
  await ag(400, 'POST', '/api/v1/namespaces', { body: { quota_bytes: 0 } });
  await ag(415, 'POST', '/api/v1/namespaces', { raw: '{}', type: 'text/plain' });
  await sc(403, 'POST', '/api/v1/namespaces', { body: {} });
  assert.equal((await sc(200, 'GET', '/api/v1/me')).json.namespace, ns);

  const box = (await sc(201, 'POST', '/api/v1/mailboxes', { body: { domain: 'ns.test', local_part: 'run' } })).json;
  assert.equal(box.namespace_id, ns);
  assert.deepEqual((await sc(200, 'GET', '/api/v1/mailboxes')).json.data.map((m) => m.id), [box.id]);
  assert.deepEqual((await ag(200, 'GET', `/api/v1/mailboxes?namespace=${ns}`)).json.data.map((m) => m.id), [box.id]);
  await sc(404, 'GET', `/api/v1/mailboxes?namespace=${other}`);
  await sc(404, 'GET', `/api/v1/namespaces/${other}`);
  assert.deepEqual((await sc(200, 'GET', '/api/v1/namespaces')).json.data.map((n) => n.id), [ns]);
  assert.equal((await ag(200, 'GET', `/api/v1/namespaces/${ns}`)).json.mailbox_count, 1);
  assert.equal((await sc(200, 'PATCH', `/api/v1/namespaces/${ns}`, { body: { name: 'renamed' } })).json.name, 'renamed');

  const reader = (await sc(201, 'POST', `/api/v1/namespaces/${ns}/tokens`, { body: { access: 'read' } })).json;
  assert.equal(reader.access, 'read');
  await expect(403, 'DELETE', `/api/v1/mailboxes/${box.id}`, { token: reader.token });
  const tokens = (await sc(200, 'GET', `/api/v1/namespaces/${ns}/tokens`)).json.data;
  assert.deepEqual(tokens.map((t) => t.access), ['write', 'read']);
  await sc(400, 'DELETE', `/api/v1/namespaces/${ns}/tokens/${tokens[1].fingerprint}`);
  await sc(204, 'DELETE', `/api/v1/namespaces/${ns}/tokens/${reader.id}`);
  await expect(401, 'GET', '/api/v1/me', { token: reader.token });

  await sc(204, 'DELETE', `/api/v1/namespaces/${ns}`);
  await expect(401, 'GET', '/api/v1/me', { token });
  await ag(404, 'GET', `/api/v1/namespaces/${ns}`);
  await ag(404, 'GET', `/api/v1/mailboxes/${box.id}`);
  await op(204, 'DELETE', `/api/v1/namespaces/${other}`);
});

test('fault plans: set, read, played over SMTP with their exact codes, cleared', T, async () => {
  await op(201, 'POST', '/api/v1/domains', { body: { name: 'faults.test' } });
  const box = (await ag(201, 'POST', '/api/v1/mailboxes', { body: { domain: 'faults.test', local_part: 'faulty' } })).json;
  const faults = `/api/v1/mailboxes/${box.id}/faults`;
  await ag(400, 'PUT', faults, { body: { steps: [{ at: 'end', reply: 250 }] } });
  await ag(400, 'PUT', faults, { body: { steps: [{ at: 'end', reply: 451, text: '4.0.0 a\r\n250 ok' }] } });
  await ag(415, 'PUT', faults, { raw: '{"steps":[]}', type: 'text/plain' });
  await ag(404, 'PUT', `/api/v1/mailboxes/${randomUUID()}/faults`, { body: { steps: [] } });
  await ag(400, 'DELETE', `/api/v1/mailboxes/${enc('faulty@faults.test')}/faults`);
  const set = await ag(200, 'PUT', faults, { body: { steps: [{ at: 'end', reply: 451, text: '4.7.1 try later', times: 2 }] } });
  assert.deepEqual(set.json.steps.map((s) => [s.reply, s.remaining]), [[451, 2]]);
  const codes = [];
  for (let i = 0; i < 3; i++) codes.push((await srv.deliver('app@app.test', ['faulty@faults.test'], MAIL.text)).message);
  assert.deepEqual(codes, [451, 451, 250]);
  const left = await ag(200, 'GET', `/api/v1/mailboxes/${enc('faulty@faults.test')}/faults`);
  assert.deepEqual(left.json.steps.map((s) => s.remaining), [0]);
  await ag(204, 'DELETE', faults);
  assert.deepEqual((await ag(200, 'GET', faults)).json, { steps: [] });
});

test('a token over its rate limit gets 429 with Retry-After', T, async () => {
  const limited = await startYavServer({ args: ['--rate-limit', '1'] });
  try {
    const answers = [];
    for (let i = 0; i < 8; i++) {
      answers.push(await call('GET', '/api/v1/me', { token: limited.tokens.agent, origin: limited.origin }));
    }
    const refused = answers.filter((a) => a.status === 429);
    assert.ok(refused.length > 0, `statuses: ${answers.map((a) => a.status)}`);
    assert.equal(answers[0].status, 200);
    assert.match(refused[0].headers.get('retry-after') || '', /^[1-9][0-9]*$/);
    assert.equal(refused[0].json.error.code, 'rate_limited');
  } finally {
    assert.deepEqual(await limited.stop(), { code: 0, signal: null });
  }
});

test('every operation of the contract answered with success at least once', T, () => {
  const missing = contract.operations
    .filter((o) => ![...(contract.seen.get(o.op.operationId) || [])].some((s) => s >= 200 && s < 300))
    .map((o) => o.op.operationId);
  assert.deepEqual(missing, []);
  assert.equal(contract.operations.length, 34);
});

test('SIGTERM stops the service with exit status 0', T, async () => {
  assert.deepEqual(await srv.stop(), { code: 0, signal: null });
});

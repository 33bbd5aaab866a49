// A static server for public/ plus a scripted stand-in for the parts of the
// service API that the pages and the console call. It listens on 127.0.0.1
// on a random port, and closes itself after a while if a test forgets to.
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { randomUUID } from 'node:crypto';
import { fileURLToPath } from 'node:url';

export const PUBLIC_DIR = fileURLToPath(new URL('../../../public/', import.meta.url));
export const TOKENS = { agent: 'agent-token-1', operator: 'operator-token-1' };

const TYPES = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8', '.svg': 'image/svg+xml', '.json': 'application/json',
  '.md': 'text/markdown; charset=utf-8', '.sh': 'text/plain; charset=utf-8',
};

// A small contract used when public/openapi.json does not exist yet: three
// operations on two paths, one with a path-level parameter and a body.
export const FIXTURE_CONTRACT = {
  openapi: '3.1.0',
  info: { title: 'fixture', version: '0.0.0' },
  paths: {
    '/healthz': { get: { summary: 'Health <img src=x onerror="window.__pwned=1">', responses: { 200: { description: 'ok' } } } },
    '/api/v1/domains/{domain}': {
      parameters: [{ name: 'domain', in: 'path', required: true, schema: { type: 'string' } }],
      get: { summary: 'Get a domain', responses: { 200: { description: 'the domain' }, 404: { description: 'missing' } } },
      patch: {
        summary: 'Change a domain',
        requestBody: { content: { 'application/json': { schema: { $ref: '#/components/schemas/DomainChange' } } } },
        responses: { 200: { description: 'changed' } },
      },
    },
  },
  components: { schemas: { DomainChange: { type: 'object', properties: { name: { type: 'string' } } } } },
};

export function countOperations(doc) {
  let n = 0;
  for (const item of Object.values(doc.paths || {})) {
    for (const m of ['get', 'post', 'patch', 'delete']) if (item[m]) n++;
  }
  return n;
}

function seed() {
  const domain = { id: randomUUID(), name: 'example.com', enabled: true, created_at: '2025-01-02T03:04:05Z' };
  const empty = { id: randomUUID(), name: 'spare.test', enabled: false, created_at: '2025-01-03T03:04:05Z' };
  const mailbox = {
    id: randomUUID(), domain_id: domain.id, address: 'signup-1@example.com', local_part: 'signup-1',
    name: 'Sign-up tests', enabled: true, created_at: '2025-01-04T03:04:05Z',
    quota_bytes: 536870912, used_bytes: 4096, message_count: 0,
  };
  const messages = [];
  const add = (subject, html, extra = {}) => messages.push({
    id: randomUUID(), mailbox_id: mailbox.id, envelope_from: 'noreply@app.test', envelope_to: mailbox.address,
    subject, from: 'App <noreply@app.test>', received_at: `2025-02-01T10:${String(messages.length).padStart(2, '0')}:00Z`,
    size: 2048, is_read: false, text: `Body of ${subject}`, html,
    headers: { Subject: [subject], 'X-Test': ['one', 'two'] },
    attachments: [{ index: 0, filename: 'report.txt', content_type: 'text/plain', size: 5 }], ...extra,
  });
  for (let i = 1; i <= 54; i++) add(`Newsletter ${i}`, '<b>news</b>');
  add('Confirm your address', '<p>Hello <img src=x onerror="window.__pwned=1"><script>window.__pwned=2</script></p>');
  messages.reverse(); // newest first
  mailbox.message_count = messages.length;
  const audit = ['agent', 'operator', 'agent'].map((role, i) => ({
    id: randomUUID(), created_at: `2025-02-01T11:0${i}:00Z`, role, token_id: `tok_${role.slice(0, 2)}${i}`,
    method: i ? 'GET' : 'POST', path: i ? '/api/v1/mailboxes' : '/api/v1/domains', status: i === 2 ? 404 : 200,
    resource_id: mailbox.id, user_agent: 'yav/0.2.5', duration_ms: 3 + i,
  }));
  const email = ['accepted', 'rejected'].map((outcome, i) => ({
    id: randomUUID(), created_at: `2025-02-01T12:0${i}:00Z`, outcome, stage: i ? 'rcpt' : 'data',
    smtp_code: i ? 550 : 250, reason: i ? '5.1.1 no such mailbox' : 'stored', envelope_from: 'noreply@app.test',
    envelope_to: i ? 'nobody@example.com' : mailbox.address, mailbox_id: i ? '' : mailbox.id,
    message_id: i ? '' : messages[0].id, size: 2048, remote_ip: '192.0.2.7', tls: !i,
  }));
  return { domains: [domain, empty], mailboxes: [mailbox], messages, audit, email };
}

function json(res, status, body) {
  res.writeHead(status, { 'Content-Type': 'application/json', 'Cache-Control': 'no-store' });
  res.end(body === undefined ? '' : JSON.stringify(body));
}
const fail = (res, status, code, message) => json(res, status, { error: { code, message } });

function page(list, query) {
  const limit = Number(query.get('limit') || 50), offset = Number(query.get('offset') || 0);
  return { data: list.slice(offset, offset + limit), total: list.length, limit, offset, has_more: offset + limit < list.length };
}

async function readBody(req) {
  let text = '';
  for await (const chunk of req) text += chunk;
  return text ? JSON.parse(text) : {};
}

export async function startServer() {
  const state = {
    latest: { status: 200, body: '0.2.5\n' },
    openapi: fs.existsSync(path.join(PUBLIC_DIR, 'openapi.json')) ? 'real' : 'fixture',
    revoked: false,
    db: seed(),
  };
  const requests = [];

  async function api(req, res, url) {
    const auth = req.headers.authorization || '';
    const role = auth === `Bearer ${TOKENS.operator}` ? 'operator' : auth === `Bearer ${TOKENS.agent}` ? 'agent' : '';
    if (!role || state.revoked) return fail(res, 401, 'unauthorized', 'invalid bearer token');
    const p = url.pathname.slice('/api/v1'.length).split('/').filter(Boolean).map(decodeURIComponent);
    const q = url.searchParams, m = req.method, db = state.db;
    const body = m === 'POST' || m === 'PATCH' ? await readBody(req) : null;
    const findMailbox = (ref) => db.mailboxes.find((b) => b.id === ref || b.address === ref);

    if (p[0] === 'me') return json(res, 200, { role, capabilities: role === 'operator' ? ['mailboxes:read', 'domains:write'] : ['mailboxes:read'] });
    if (['operator', 'audit-logs', 'email-logs'].includes(p[0]) && role !== 'operator') {
      return fail(res, 403, 'forbidden', 'operator token required');
    }
    if (p[0] === 'operator' && p[1] === 'overview') {
      return json(res, 200, {
        max_storage_bytes: 10737418240, log_retention_days: 30, log_max_entries: 100000,
        domains: db.domains.length, mailboxes: db.mailboxes.length, messages: db.messages.length,
        unread: db.messages.filter((x) => !x.is_read).length, used_bytes: 2147483648,
        smtp_accepted_24h: 1234, smtp_rejected_24h: 17, smtp_deferred_24h: 2, version: '0.2.5',
      });
    }
    if (p[0] === 'audit-logs') return json(res, 200, page(db.audit.filter((e) => !q.get('role') || e.role === q.get('role')), q));
    if (p[0] === 'email-logs') return json(res, 200, page(db.email.filter((e) => !q.get('outcome') || e.outcome === q.get('outcome')), q));
    if (p[0] === 'domains') {
      if (!p[1] && m === 'GET') return json(res, 200, { data: db.domains });
      if (!p[1] && m === 'POST') {
        const d = { id: randomUUID(), name: body.name, enabled: true, created_at: new Date().toISOString() };
        db.domains.push(d);
        return json(res, 201, d);
      }
      const d = db.domains.find((x) => x.id === p[1] || x.name === p[1]);
      if (!d) return fail(res, 404, 'not_found', 'domain not found');
      if (m === 'PATCH') { Object.assign(d, body); return json(res, 200, d); }
      if (m === 'DELETE') {
        const owned = db.mailboxes.filter((b) => b.domain_id === d.id);
        if (owned.length && q.get('cascade') !== 'true') return fail(res, 409, 'conflict', 'domain still has mailboxes');
        db.mailboxes = db.mailboxes.filter((b) => b.domain_id !== d.id);
        db.domains = db.domains.filter((x) => x !== d);
        res.writeHead(204); return res.end();
      }
      return json(res, 200, d);
    }
    if (p[0] === 'mailboxes') {
      if (!p[1] && m === 'GET') {
        const f = q.get('domain') || '';
        const dom = db.domains.find((x) => x.id === f || x.name === f);
        return json(res, 200, { data: f ? db.mailboxes.filter((b) => dom && b.domain_id === dom.id) : db.mailboxes });
      }
      if (!p[1] && m === 'POST') {
        const dom = db.domains.find((x) => x.id === body.domain || x.name === body.domain);
        if (!dom) return fail(res, 404, 'not_found', 'domain not found');
        const b = {
          id: randomUUID(), domain_id: dom.id, address: `${body.local_part}@${dom.name}`, local_part: body.local_part,
          name: body.name || '', enabled: true, created_at: new Date().toISOString(),
          quota_bytes: body.quota_bytes || 536870912, used_bytes: 0, message_count: 0,
        };
        db.mailboxes.push(b);
        return json(res, 201, b);
      }
      const box = findMailbox(p[1]);
      if (!box) return fail(res, 404, 'not_found', 'mailbox not found');
      const mine = db.messages.filter((x) => x.mailbox_id === box.id);
      if (p[2] === 'messages' && !p[3]) {
        if (m === 'DELETE') {
          db.messages = db.messages.filter((x) => x.mailbox_id !== box.id);
          return json(res, 200, { deleted: mine.length });
        }
        const list = mine.map(({ text, html, headers, attachments, ...rest }) => rest);
        return json(res, 200, page(list, q));
      }
      if (p[2] === 'messages') {
        const msg = mine.find((x) => x.id === p[3]);
        if (!msg) return fail(res, 404, 'not_found', 'message not found');
        if (p[4] === 'raw') { res.writeHead(200, { 'Content-Type': 'message/rfc822' }); return res.end(`Subject: ${msg.subject}\r\n\r\n${msg.text}\r\n`); }
        if (p[4] === 'attachments') { res.writeHead(200, { 'Content-Type': 'application/octet-stream' }); return res.end('hello'); }
        if (m === 'PATCH') { msg.is_read = !!body.read; return json(res, 200, msg); }
        if (m === 'DELETE') { db.messages = db.messages.filter((x) => x !== msg); res.writeHead(204); return res.end(); }
        return json(res, 200, msg);
      }
      if (m === 'PATCH') { Object.assign(box, body); return json(res, 200, box); }
      if (m === 'DELETE') { db.mailboxes = db.mailboxes.filter((b) => b !== box); res.writeHead(204); return res.end(); }
      return json(res, 200, box);
    }
    return fail(res, 404, 'not_found', 'no such endpoint');
  }

  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    requests.push({ method: req.method, path: url.pathname, search: url.search, headers: req.headers });
    try {
      if (url.pathname.startsWith('/api/v1/')) return await api(req, res, url);
      if (url.pathname === '/releases/latest.txt') {
        res.writeHead(state.latest.status, { 'Content-Type': 'text/plain' });
        return res.end(state.latest.body);
      }
      if (url.pathname === '/openapi.json' && state.openapi !== 'real') {
        if (state.openapi === 'fail') return fail(res, 500, 'internal', 'broken');
        return json(res, 200, FIXTURE_CONTRACT);
      }
      if (url.pathname === '/healthz') return json(res, 200, { status: 'ok' });
      let name = url.pathname === '/' ? 'index.html' : url.pathname === '/operator' ? 'operator.html' : url.pathname.slice(1);
      const file = path.join(PUBLIC_DIR, path.normalize(name));
      if (!file.startsWith(PUBLIC_DIR) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
        res.writeHead(404, { 'Content-Type': 'text/plain' }); return res.end('not found');
      }
      const headers = { 'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream' };
      // A cookie on the origin lets the tests check that API calls never carry it.
      if (name === 'operator.html') headers['Set-Cookie'] = 'probe=1; Path=/; SameSite=Strict';
      res.writeHead(200, headers);
      res.end(fs.readFileSync(file));
    } catch (err) {
      fail(res, 500, 'internal', String(err && err.message));
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const stopper = setTimeout(() => server.close(), 10 * 60 * 1000);
  stopper.unref();
  server.unref();
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    state,
    requests,
    reset() { state.db = seed(); state.revoked = false; requests.length = 0; },
    close() {
      clearTimeout(stopper);
      server.closeAllConnections();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}

// A small stand-in for the mail service, on 127.0.0.1 and a free port: the
// answers the tools need, every request recorded, and scripted mailboxes for
// the waits. `stop()` closes it; it never outlives the suite.
import http from 'node:http';

export const TOKEN = 'tok-mcp-secret-3f9a1c';
export const MAILBOX_ID = '2f1c7b9e-4a3d-4e8f-9b21-7c6d5e4f3a2b';
export const MESSAGE_ID = '9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d';
// The namespace that POST /namespaces creates, and its token: it may read
// and create mailboxes and end its namespace, not make another.
export const NAMESPACE_ID = '5c4b3a29-1807-4f6e-9d5c-4b3a29180706';
export const NAMESPACE_TOKEN = 'tok-ns-secret-77e2b0';

const message = {
  id: MESSAGE_ID,
  mailbox_id: MAILBOX_ID,
  envelope_from: 'no-reply@app.test',
  envelope_to: 'signup@example.test',
  subject: 'Confirm your account',
  from: 'App <no-reply@app.test>',
  received_at: '2026-03-04T05:06:07Z',
  size: 2048,
  is_read: false,
};

const detail = {
  ...message,
  text: 'Your verification code is 482913.\nOr open https://app.test/verify?t=abc\n',
  html: '<p>Hello</p><a href="https://app.test/verify?t=abc&amp;u=1">Confirm account</a>',
  headers: { Subject: ['Confirm your account'] },
  attachments: [{ index: 0, filename: 'a.txt', content_type: 'text/plain', size: 5 }],
};

export const RAW = 'From: App <no-reply@app.test>\r\nSubject: Confirm your account\r\n\r\nbody\r\n';
export const ATTACHMENT = 'hello';

function send(res, status, body, type = 'application/json', headers = {}) {
  const bytes = body === undefined ? '' : typeof body === 'string' ? body : JSON.stringify(body);
  res.writeHead(status, { 'Content-Type': type, 'Content-Length': Buffer.byteLength(bytes), ...headers });
  res.end(bytes);
}

const notFound = (what) => ({ error: { code: 'not_found', message: `${what} not found` } });

export async function startService() {
  const requests = [];
  // Mailbox address -> polls answered empty before the message shows up
  // (Infinity: never).
  const arrivals = new Map([
    ['later@example.test', 2],
    ['empty@example.test', Infinity],
  ]);
  const polls = new Map();
  // held@example.test offers holding and holds every held poll until the
  // client goes away; each held poll's start and end are recorded.
  const held = [];

  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (chunk) => (body += chunk));
    req.on('end', () => {
      const url = new URL(req.url, 'http://x');
      requests.push({ method: req.method, url: req.url, auth: req.headers.authorization, body });
      const scoped = req.headers.authorization === `Bearer ${NAMESPACE_TOKEN}`;
      if (req.headers.authorization !== `Bearer ${TOKEN}` && !scoped) {
        return send(res, 401, { error: { code: 'unauthorized', message: 'invalid token' } });
      }
      const parts = url.pathname.split('/').slice(1).map(decodeURIComponent);
      const route = `${req.method} /${parts.slice(2).map((p, i) => (i % 2 ? ':' : p)).join('/')}`;
      const mailbox = parts[3];
      if (mailbox === 'missing@example.test') return send(res, 404, notFound('mailbox'));
      switch (route) {
        case 'GET /me':
          return send(res, 200, { role: 'agent', capabilities: ['mailboxes:read', 'mailboxes:write'],
            ...(scoped ? { namespace: NAMESPACE_ID } : {}) });
        case 'POST /namespaces':
          if (scoped) return send(res, 403, { error: { code: 'forbidden', message: 'unscoped token required' } });
          return send(res, 201, {
            namespace: { id: NAMESPACE_ID, name: JSON.parse(body).name ?? '', created_at: message.received_at,
              used_bytes: 0, mailbox_count: 0 },
            token: NAMESPACE_TOKEN,
          });
        case 'DELETE /namespaces/:':
          return parts[3] === NAMESPACE_ID ? send(res, 204) : send(res, 404, notFound('namespace'));
        case 'GET /domains':
          return send(res, 200, {
            data: [{ id: MAILBOX_ID, name: 'example.test', enabled: true, created_at: message.received_at }],
          });
        case 'GET /mailboxes':
          return send(res, 200, { data: [{ id: MAILBOX_ID, address: 'signup@example.test' }] });
        case 'POST /mailboxes': {
          const b = JSON.parse(body);
          return send(res, 201, { id: MAILBOX_ID, address: `${b.local_part}@${b.domain}`, quota_bytes: b.quota_bytes });
        }
        case 'DELETE /mailboxes/:':
          return send(res, 204);
        case 'PUT /mailboxes/:/faults':
          // A service from before fault plans does not know the path.
          if (mailbox === 'old@example.test') {
            return send(res, 404, { error: { code: 'not_found', message: 'no such API path' } });
          }
          return send(res, 200, { steps: JSON.parse(body).steps.map((s) => ({ ...s, remaining: s.times })) });
        case 'GET /mailboxes/:/messages': {
          if (mailbox === 'held@example.test') {
            if (!url.searchParams.has('hold')) {
              return send(res, 200, { data: [], total: 0, limit: 1, offset: 0, has_more: false }, undefined,
                { 'Yav-Hold': '30s' });
            }
            const entry = { hold: url.searchParams.get('hold'), opened: Date.now(), closed: null };
            held.push(entry);
            res.on('close', () => (entry.closed = Date.now()));
            return;
          }
          const n = (polls.get(mailbox) ?? 0) + 1;
          polls.set(mailbox, n);
          const waitFor = arrivals.get(mailbox) ?? 0;
          const data = n > waitFor ? [message] : [];
          return send(res, 200, { data, total: data.length, limit: 1, offset: 0, has_more: false });
        }
        case 'DELETE /mailboxes/:/messages':
          return send(res, 200, { deleted: 3 });
        case 'GET /mailboxes/:/messages/:':
          return parts[5] === MESSAGE_ID ? send(res, 200, detail) : send(res, 404, notFound('message'));
        case 'PATCH /mailboxes/:/messages/:':
          return send(res, 200, { ...message, is_read: JSON.parse(body).read });
        case 'DELETE /mailboxes/:/messages/:':
          return send(res, 204);
        case 'GET /mailboxes/:/messages/:/raw':
          return send(res, 200, RAW, 'message/rfc822');
        case 'GET /mailboxes/:/messages/:/attachments/:':
          return parts[7] === '0' ? send(res, 200, ATTACHMENT, 'application/octet-stream') : send(res, 404, notFound('attachment'));
        default:
          return send(res, 404, notFound('route'));
      }
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    requests,
    polls,
    held,
    stop: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
}

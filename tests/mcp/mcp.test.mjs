// `yav mcp` driven by the SDK's client over standard input and output,
// against the fake service of fake_service.mjs.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import Ajv from 'ajv';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import {
  ATTACHMENT, MAILBOX_ID, MESSAGE_ID, NAMESPACE_ID, NAMESPACE_TOKEN, RAW, TOKEN, startService,
} from './fake_service.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const YAV = process.env.YAV_BINARY ?? path.join(here, '..', '..', 'build', 'yav');

const TOOLS = [
  'whoami', 'list_domains', 'list_mailboxes', 'create_mailbox', 'delete_mailbox',
  'list_messages', 'get_message', 'wait_for_message', 'get_links', 'get_code', 'mark_read',
  'delete_message', 'purge_mailbox', 'save_raw', 'save_attachment', 'set_fault_plan', 'create_namespace',
  'delete_namespace',
];

let service;
let home;
let work;

function childEnv() {
  return {
    PATH: process.env.PATH,
    HOME: home,
    YAV_URL: service.url,
    YAV_TOKEN: TOKEN,
    YAV_NO_UPDATE: '1',
  };
}

/// A connected SDK client; `stderr` collects what the server wrote there.
async function connect() {
  const transport = new StdioClientTransport({
    command: YAV, args: ['mcp'], env: childEnv(), cwd: work, stderr: 'pipe',
  });
  const log = { stderr: '', errors: [] };
  transport.stderr.on('data', (chunk) => (log.stderr += chunk));
  const client = new Client({ name: 'yav-mcp-test', version: '1.0.0' });
  client.onerror = (e) => log.errors.push(e);
  await client.connect(transport);
  return { client, log };
}

function text(result) {
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, 'text');
  return result.content[0].text;
}

before(async () => {
  service = await startService();
  home = fs.mkdtempSync(path.join(os.tmpdir(), 'yav-mcp-home-'));
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'yav-mcp-work-'));
});

after(async () => {
  await service.stop();
  fs.rmSync(home, { recursive: true, force: true });
  fs.rmSync(work, { recursive: true, force: true });
});

describe('yav mcp through the SDK client', () => {
  let client;
  let log;
  before(async () => ({ client, log } = await connect()));
  after(async () => {
    await client.close();
    assert.deepEqual(log.errors, [], 'the client met no malformed message');
    assert.equal(log.stderr, '', 'a normal session writes no diagnostics');
  });

  test('initialize names the server and offers tools', () => {
    assert.equal(client.getServerVersion().name, 'yav');
    assert.ok(client.getServerCapabilities().tools);
    assert.match(client.getInstructions(), /untrusted/);
  });

  test('every tool is listed with schemas that compile and check their arguments', async () => {
    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((t) => t.name).sort(), [...TOOLS].sort());
    const ajv = new Ajv({ strict: true });
    for (const tool of tools) {
      assert.ok(tool.description.length > 20, tool.name);
      assert.equal(tool.inputSchema.type, 'object', tool.name);
      const check = ajv.compile(tool.inputSchema);
      const required = tool.inputSchema.required ?? [];
      assert.equal(check({}), required.length === 0, `${tool.name} with no arguments`);
      assert.equal(check({ no_such_argument: 1 }), false, `${tool.name} refuses unknown arguments`);
      if (tool.outputSchema) ajv.compile(tool.outputSchema);
    }
  });

  // One row per tool: its arguments, what the result must hold and the
  // request the service must have seen.
  const base = `/api/v1/mailboxes/${MAILBOX_ID}/messages`;
  const calls = [
    ['whoami', {}, (r) => assert.equal(r.structuredContent.role, 'agent'), 'GET /api/v1/me'],
    ['list_domains', {}, (r) => assert.equal(r.structuredContent.data[0].name, 'example.test'), 'GET /api/v1/domains'],
    ['list_mailboxes', { domain: 'a b&c' }, (r) => assert.equal(r.structuredContent.data.length, 1),
      'GET /api/v1/mailboxes?domain=a+b%26c'],
    ['create_mailbox', { local_part: 'signup', domain: 'example.test' },
      (r) => assert.equal(r.structuredContent.quota_bytes, 536870912), 'POST /api/v1/mailboxes',
      '{"domain":"example.test","local_part":"signup","name":"","quota_bytes":536870912}'],
    ['delete_mailbox', { mailbox_id: MAILBOX_ID }, (r) => assert.equal(text(r), '{"ok":true}'),
      `DELETE /api/v1/mailboxes/${MAILBOX_ID}`],
    ['list_messages', { mailbox: MAILBOX_ID, unread: true, subject: 'Your code', limit: 10 },
      (r) => assert.equal(r.structuredContent.data[0].id, MESSAGE_ID),
      `GET ${base}?from=&limit=10&offset=0&since=&subject=Your+code&unread=true`],
    ['get_message', { mailbox: MAILBOX_ID, message_id: MESSAGE_ID },
      (r) => assert.equal(r.structuredContent.subject, 'Confirm your account'), `GET ${base}/${MESSAGE_ID}`],
    ['get_links', { mailbox: MAILBOX_ID, message_id: MESSAGE_ID },
      (r) => assert.deepEqual(r.structuredContent.links[0],
        { url: 'https://app.test/verify?t=abc&u=1', text: 'Confirm account', source: 'html' }),
      `GET ${base}/${MESSAGE_ID}`],
    ['get_code', { mailbox: MAILBOX_ID, message_id: MESSAGE_ID },
      (r) => assert.deepEqual(r.structuredContent, { code: '482913' }), `GET ${base}/${MESSAGE_ID}`],
    ['get_code', { mailbox: MAILBOX_ID, message_id: MESSAGE_ID, pattern: 't=(\\w+)' },
      (r) => assert.deepEqual(r.structuredContent, { code: 'abc' }), `GET ${base}/${MESSAGE_ID}`],
    ['mark_read', { mailbox: MAILBOX_ID, message_id: MESSAGE_ID, read: false },
      (r) => assert.equal(JSON.parse(text(r)).is_read, false), `PATCH ${base}/${MESSAGE_ID}`, '{"read":false}'],
    ['delete_message', { mailbox_id: MAILBOX_ID, message_id: MESSAGE_ID },
      (r) => assert.equal(text(r), '{"ok":true}'), `DELETE ${base}/${MESSAGE_ID}`],
    ['purge_mailbox', { mailbox_id: MAILBOX_ID }, (r) => assert.equal(r.structuredContent.deleted, 3), `DELETE ${base}`],
    ['save_raw', { mailbox: MAILBOX_ID, message_id: MESSAGE_ID, path: 'mail.eml' }, (r) => {
      assert.deepEqual(r.structuredContent, { path: 'mail.eml', bytes: RAW.length });
      assert.equal(fs.readFileSync(path.join(work, 'mail.eml'), 'utf8'), RAW);
      assert.equal(fs.statSync(path.join(work, 'mail.eml')).mode & 0o077, 0);
    }, `GET ${base}/${MESSAGE_ID}/raw`],
    ['save_attachment', { mailbox: MAILBOX_ID, message_id: MESSAGE_ID, index: 0, path: 'a.txt' },
      () => assert.equal(fs.readFileSync(path.join(work, 'a.txt'), 'utf8'), ATTACHMENT),
      `GET ${base}/${MESSAGE_ID}/attachments/0`],
    ['set_fault_plan', { mailbox: 'box@example.test', steps: [{ at: 'end', reply: 451, times: 2 }, { at: 'rcpt', delay: '90s' }] },
      (r) => assert.deepEqual(r.structuredContent.steps.map((s) => s.remaining), [2, 1]),
      'PUT /api/v1/mailboxes/box@example.test/faults',
      '{"steps":[{"at":"end","reply":451,"times":2},{"at":"rcpt","delay":"1m30s","times":1}]}'],
    ['set_fault_plan', { mailbox: MAILBOX_ID, steps: [] }, (r) => assert.deepEqual(r.structuredContent, { steps: [] }),
      `PUT /api/v1/mailboxes/${MAILBOX_ID}/faults`, '{"steps":[]}'],
  ];
  for (const [name, args, check, request, body] of calls) {
    test(`${name} ${JSON.stringify(args)}`, async () => {
      const seen = service.requests.length;
      const result = await client.callTool({ name, arguments: args });
      assert.equal(result.isError, false, text(result));
      check(result);
      const sent = service.requests.slice(seen);
      assert.equal(sent.length, 1);
      assert.equal(`${sent[0].method} ${sent[0].url}`, request);
      if (body) assert.equal(sent[0].body, body);
      assert.ok(!JSON.stringify(result).includes(TOKEN));
    });
  }

  // Failures are tool results with the text the command prints.
  const failures = [
    ['a service 404', 'get_message', { mailbox: 'missing@example.test', message_id: 'x' },
      'HTTP 404: mailbox not found', 1],
    ['a non-UUID deletion', 'delete_message', { mailbox_id: 'signup@example.test', message_id: MESSAGE_ID },
      'deletion requires UUIDs from list/get/create; names and addresses are not accepted', 0],
    ['an upper-case UUID', 'delete_mailbox', { mailbox_id: MAILBOX_ID.toUpperCase() },
      'deletion requires UUIDs from list/get/create; names and addresses are not accepted', 0],
    ['a bad quota', 'create_mailbox', { local_part: 'x', domain: 'example.test', quota: '0' },
      'invalid quota; use e.g. 512MiB or 1GiB', 0],
    ['a missing argument', 'get_message', { mailbox: MAILBOX_ID }, 'invalid arguments: "message_id" is required', 0],
    ['a text for a number', 'list_messages', { mailbox: MAILBOX_ID, limit: '10' },
      'invalid arguments: "limit" must be an integer', 0],
    ['a negative index', 'save_attachment', { mailbox: MAILBOX_ID, message_id: MESSAGE_ID, index: -1, path: 'x' },
      'invalid arguments: "index" must be at least 0', 0],
    ['an index that is no attachment', 'save_attachment', { mailbox: MAILBOX_ID, message_id: MESSAGE_ID, index: 7, path: 'x' },
      'HTTP 404: attachment not found', 1],
    ['a too short interval', 'wait_for_message', { mailbox: MAILBOX_ID, interval: '99ms' },
      'timeout must be positive and interval at least 100ms', 0],
    ['a bad since', 'wait_for_message', { mailbox: MAILBOX_ID, since: 'yesterday' }, /yesterday/, 0],
    ['a step the service would refuse', 'set_fault_plan', { mailbox: MAILBOX_ID, steps: [{ at: 'end', reply: 250 }] },
      'invalid step 1: reply code must be 400 to 599', 0],
    ['a step with two actions', 'set_fault_plan', { mailbox: MAILBOX_ID, steps: [{ at: 'end', reply: 451, disconnect: true }] },
      'invalid step 1: give one action per step', 0],
    ['steps that are no list', 'set_fault_plan', { mailbox: MAILBOX_ID, steps: 'end:reply=451' },
      'invalid arguments: "steps" must be an array', 0],
    ['a service without fault plans', 'set_fault_plan', { mailbox: 'old@example.test', steps: [] },
      'HTTP 404: this service does not offer fault plans', 1],
    ['an existing destination', 'save_raw', { mailbox: MAILBOX_ID, message_id: MESSAGE_ID, path: 'exists.eml' },
      /exists\.eml: File exists/, 1],
  ];
  for (const [what, name, args, message, requests] of failures) {
    test(`${what} is an error result`, async () => {
      fs.writeFileSync(path.join(work, 'exists.eml'), 'keep');
      const seen = service.requests.length;
      const result = await client.callTool({ name, arguments: args });
      assert.equal(result.isError, true);
      if (typeof message === 'string') assert.equal(text(result), message);
      else assert.match(text(result), message);
      assert.equal(service.requests.length - seen, requests);
      assert.equal(fs.readFileSync(path.join(work, 'exists.eml'), 'utf8'), 'keep');
    });
  }

  test('an unknown tool is a protocol error', async () => {
    await assert.rejects(client.callTool({ name: 'send_mail', arguments: {} }), /Unknown tool/);
  });

  test('wait_for_message polls with progress until the message arrives', async () => {
    const progress = [];
    const result = await client.callTool(
      { name: 'wait_for_message', arguments: { mailbox: 'later@example.test', subject: 'Confirm', interval: '100ms', timeout: '30s' } },
      undefined, { onprogress: (p) => progress.push(p) });
    assert.equal(result.isError, false, text(result));
    assert.equal(result.structuredContent.id, MESSAGE_ID);
    assert.equal(service.polls.get('later@example.test'), 3);
    assert.equal(progress.length, 2);
    assert.ok(progress[1].progress > progress[0].progress);
    assert.equal(progress[0].total, 30);
    const poll = service.requests.find((r) => r.url.startsWith('/api/v1/mailboxes/later@example.test/messages?'));
    assert.match(poll.url, /\?limit=1&since=\d{4}-\d\d-\d\dT\d\d%3A\d\d%3A\d\d(\.\d+)?Z&subject=Confirm&unread=false$/);
  });

  test('wait_for_message times out with the wait error', async () => {
    const result = await client.callTool({
      name: 'wait_for_message',
      arguments: { mailbox: 'empty@example.test', since: '2026-01-01T00:00:00Z', timeout: '1s', interval: '200ms' },
    });
    assert.equal(result.isError, true);
    assert.equal(text(result), 'timed out waiting for a matching message');
  });

  test('a cancelled wait ends the poll the service holds at once', async () => {
    const abort = new AbortController();
    const waiting = client.callTool(
      { name: 'wait_for_message', arguments: { mailbox: 'held@example.test', timeout: '60s' } },
      undefined, { signal: abort.signal, timeout: 120000 });
    // The plain poll offers holding; the next one is held.
    const deadline = Date.now() + 20000;
    while (service.held.length === 0 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
    assert.equal(service.held.length, 1);
    // The longest hold offered, as more than that remains of the wait.
    assert.equal(service.held[0].hold, '30000ms');
    const started = Date.now();
    abort.abort();
    await assert.rejects(waiting, /abort/i);
    while (service.held[0].closed === null && Date.now() - started < 10000) await new Promise((r) => setTimeout(r, 20));
    assert.ok(service.held[0].closed !== null, 'the held poll was closed');
    assert.ok(service.held[0].closed - started < 5000, 'closed promptly');
  });

  test('a cancelled wait stops polling and never holds up other requests', async () => {
    const abort = new AbortController();
    let polled;
    const polledOnce = new Promise((resolve) => (polled = resolve));
    const before = service.polls.get('empty@example.test') ?? 0;
    const waiting = client.callTool(
      { name: 'wait_for_message', arguments: { mailbox: 'empty@example.test', timeout: '60s', interval: '200ms' } },
      undefined, { signal: abort.signal, onprogress: polled, timeout: 120000 });
    await polledOnce;
    // The wait is running: ping and another tool call are answered meanwhile.
    await client.ping();
    const who = await client.callTool({ name: 'whoami', arguments: {} });
    assert.equal(who.isError, false);

    const started = Date.now();
    abort.abort();
    await assert.rejects(waiting, /abort/i);
    await client.ping();
    assert.ok(Date.now() - started < 5000, 'cancellation and the next ping are prompt');
    // No poll after the cancellation has had time to arrive.
    await new Promise((resolve) => setTimeout(resolve, 300));
    const stopped = service.polls.get('empty@example.test');
    await new Promise((resolve) => setTimeout(resolve, 700));
    assert.equal(service.polls.get('empty@example.test'), stopped);
    assert.ok(stopped > before);
  });
});

// A session that moves into a namespace of its own and out again: the tools
// act with the namespace's token in between, which the agent never sees.
describe('yav mcp in a namespace of its own', () => {
  let client;
  let log;
  before(async () => ({ client, log } = await connect()));
  after(async () => {
    await client.close();
    assert.equal(log.stderr, '');
  });

  async function call(name, args) {
    const seen = service.requests.length;
    const result = await client.callTool({ name, arguments: args });
    assert.ok(!JSON.stringify(result).includes(NAMESPACE_TOKEN) && !JSON.stringify(result).includes(TOKEN));
    return { result, sent: service.requests.slice(seen) };
  }
  const as = (token) => `Bearer ${token}`;

  test('create_namespace moves the session in and delete_namespace moves it out', async () => {
    let { result, sent } = await call('create_namespace', { name: 'run 7', expires_in: '90m', quota: '1GiB' });
    assert.equal(result.isError, false, text(result));
    assert.equal(result.structuredContent.id, NAMESPACE_ID);
    assert.deepEqual(sent.map((r) => [r.method, r.url, r.body, r.auth]), [['POST', '/api/v1/namespaces',
      '{"expires_in":"1h30m0s","name":"run 7","quota_bytes":1073741824}', as(TOKEN)]]);

    ({ result, sent } = await call('whoami', {}));
    assert.equal(result.structuredContent.namespace, NAMESPACE_ID);
    assert.equal(sent[0].auth, as(NAMESPACE_TOKEN));
    ({ sent } = await call('create_mailbox', { local_part: 'signup', domain: 'example.test' }));
    assert.equal(sent[0].auth, as(NAMESPACE_TOKEN));

    // Made and ended with the token the server was started with.
    ({ result, sent } = await call('create_namespace', {}));
    assert.equal(sent[0].auth, as(TOKEN));
    assert.equal(sent[0].body, '{}');
    ({ result, sent } = await call('delete_namespace', { namespace_id: NAMESPACE_ID }));
    assert.equal(result.isError, false, text(result));
    assert.deepEqual(sent.map((r) => [r.method, r.url, r.auth]),
      [['DELETE', `/api/v1/namespaces/${NAMESPACE_ID}`, as(TOKEN)]]);

    ({ result, sent } = await call('whoami', {}));
    assert.equal(result.structuredContent.namespace, undefined);
    assert.equal(sent[0].auth, as(TOKEN));
  });

  const failures = [
    ['delete_namespace', { namespace_id: 'run 7' },
      'deletion requires UUIDs from list/get/create; names and addresses are not accepted', 0],
    ['delete_namespace', { namespace_id: MAILBOX_ID }, 'HTTP 404: namespace not found', 1],
    ['create_namespace', { expires_in: '2 hours' }, /invalid argument "2 hours" for "expires_in"/, 0],
    ['create_namespace', { quota: '-1' }, 'invalid quota; use e.g. 512MiB or 1GiB', 0],
  ];
  for (const [name, args, message, requests] of failures) {
    test(`${name} ${JSON.stringify(args)} is an error result`, async () => {
      const { result, sent } = await call(name, args);
      assert.equal(result.isError, true);
      if (typeof message === 'string') assert.equal(text(result), message);
      else assert.match(text(result), message);
      assert.equal(sent.length, requests);
    });
  }
});

/// The server spoken to by hand: every byte of standard output checked.
function rawSession(lines, { closeAfterMs = 1500 } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(YAV, ['mcp'], { env: childEnv(), cwd: work, stdio: ['pipe', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (c) => (stdout += c));
    child.stderr.on('data', (c) => (stderr += c));
    child.on('error', reject);
    child.on('close', (code, signal) => resolve({ code, signal, stdout, stderr }));
    for (const line of lines) child.stdin.write(`${typeof line === 'string' ? line : JSON.stringify(line)}\n`);
    setTimeout(() => child.stdin.end(), closeAfterMs);
  });
}

describe('yav mcp on the wire', () => {
  const init = (id, protocolVersion) => ({
    jsonrpc: '2.0', id, method: 'initialize',
    params: { protocolVersion, capabilities: {}, clientInfo: { name: 't', version: '1' } },
  });

  test('standard output holds protocol messages only, and the end of input ends the server', async () => {
    const { code, signal, stdout, stderr } = await rawSession([
      init(1, '2024-11-05'),
      { jsonrpc: '2.0', method: 'notifications/initialized' },
      { jsonrpc: '2.0', id: 2, method: 'tools/list' },
      { jsonrpc: '2.0', id: 3, method: 'tools/call', params: { name: 'whoami', arguments: {} } },
      { jsonrpc: '2.0', id: 4, method: 'tools/call', params: { name: 'get_message', arguments: { mailbox: 'missing@example.test', message_id: 'x' } } },
      { jsonrpc: '2.0', id: 5, method: 'tools/call', params: { name: 'save_raw', arguments: { mailbox: MAILBOX_ID, message_id: MESSAGE_ID, path: 'raw-wire.eml' } } },
      'not json',
      { jsonrpc: '2.0', id: 6, method: 'no/such/method' },
      // Still waiting when the input ends: cancelled, no answer, exit 0.
      { jsonrpc: '2.0', id: 7, method: 'tools/call', params: { name: 'wait_for_message', arguments: { mailbox: 'empty@example.test' } } },
    ]);
    assert.equal(signal, null);
    assert.equal(code, 0);
    assert.ok(stdout.endsWith('\n'));
    const messages = stdout.trimEnd().split('\n').map((line) => JSON.parse(line));
    for (const m of messages) assert.equal(m.jsonrpc, '2.0');
    const byId = new Map(messages.filter((m) => m.id !== null).map((m) => [m.id, m]));
    assert.equal(byId.get(1).result.protocolVersion, '2024-11-05');
    assert.equal(byId.get(2).result.tools.length, TOOLS.length);
    assert.equal(byId.get(3).result.isError, false);
    assert.deepEqual(byId.get(4).result, { content: [{ type: 'text', text: 'HTTP 404: mailbox not found' }], isError: true });
    assert.equal(byId.get(5).result.isError, false);
    assert.equal(byId.get(6).error.code, -32601);
    assert.ok(!byId.has(7));
    assert.deepEqual(messages.filter((m) => m.id === null).map((m) => m.error.code), [-32700]);
    assert.ok(!stdout.includes(TOKEN) && !stderr.includes(TOKEN));
  });

  for (const [asked, answered] of [['2025-06-18', '2025-06-18'], ['2025-03-26', '2025-03-26'], ['1999-01-01', '2025-06-18']]) {
    test(`protocol ${asked} is answered with ${answered}`, async () => {
      const { stdout } = await rawSession([init('i', asked)], { closeAfterMs: 200 });
      assert.equal(JSON.parse(stdout).result.protocolVersion, answered);
    });
  }
});

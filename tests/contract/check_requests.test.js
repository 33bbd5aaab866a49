'use strict';
// The request checker that runs over the end-to-end suite's request log:
// a fixture of the client's real request forms must pass against the
// contract, and each kind of deviation must be named.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { checkLog } = require('./check_requests.js');

const CONTRACT = JSON.parse(fs.readFileSync(path.join(__dirname, '../../public/openapi.json'), 'utf8'));
const FIXTURE = path.join(__dirname, 'fixtures', 'requests.log');
const CHECKER = path.join(__dirname, 'check_requests.js');
const UUID = '2f1c7b9e-4a3d-4e8f-9b21-7c6d5e4f3a2b';

const line = (method, target, body = '') => JSON.stringify({ method, target, body });

function runChecker(args) {
  return spawnSync(process.execPath, [CHECKER, ...args], { encoding: 'utf8' });
}

test('the client\'s request forms conform and reach every operation', () => {
  const result = checkLog(CONTRACT, fs.readFileSync(FIXTURE, 'utf8'));
  assert.deepEqual(result.problems, []);
  assert.equal(result.releases, 2);
  assert.deepEqual([...result.exercised].sort(), [...result.operations].sort());
  assert.equal(result.operations.length, 30);
});

test('names each way a request can leave the contract', () => {
  const cases = [
    [line('GET', '/api/v1/mailbox'), /no path of the contract matches \/api\/v1\/mailbox$/],
    [line('GET', '/api/v1/mailboxes/'), /no path of the contract matches/],
    [line('GET', '/api/v1/me/'), /no path of the contract matches/],
    [line('GET', 'api/v1/me'), /no path of the contract matches/],
    [line('PUT', '/api/v1/domains'), /\/api\/v1\/domains has no PUT operation/],
    [line('POST', '/api/v1/domains/example.org', '{"name":"x"}'), /has no POST operation/],
    [line('GET', '/api/v1/mailboxes/a%2'), /path segment "a%2" for \{mailbox\} is not well-formed/],
    [line('GET', '/api/v1/mailboxes/a b'), /path segment "a b" for \{mailbox\} is not well-formed/],
    [line('GET', '/api/v1/audit-logs?limit=50&outcome=rejected'), /query key "outcome" is not a parameter of get_audit-logs/],
    [line('GET', '/api/v1/email-logs?role=agent'), /query key "role" is not a parameter of get_email-logs/],
    [line('GET', `/api/v1/mailboxes/${UUID}/messages/${UUID}?limit=1`), /query key "limit" is not a parameter/],
    [line('GET', '/api/v1/mailboxes/m/messages?limit=ten'), /query value limit="ten" is not a decimal integer/],
    [line('GET', '/api/v1/mailboxes/m/messages?unread=1'), /query value unread="1" is not true or false/],
    [line('DELETE', `/api/v1/domains/${UUID}?cascade=yes`), /cascade="yes" is not true or false/],
    [line('GET', '/api/v1/mailboxes?domain=a&domain=b'), /query key "domain" is sent twice/],
    [line('GET', '/api/v1/mailboxes?domain=%zz'), /query pair "domain=%zz" is not well-formed/],
    [line('GET', '/api/v1/mailboxes?domain=a#b'), /is not well-formed/],
    [line('POST', '/api/v1/mailboxes', '{"domain":"d","local_part":"x","quota":5}'), /body member "quota" is not declared by post_mailboxes/],
    [line('POST', '/api/v1/mailboxes', '{"local_part":"x"}'), /required body member "domain" is missing/],
    [line('POST', '/api/v1/mailboxes', '{"domain":"d","local_part":"x","quota_bytes":1.5}'), /"quota_bytes" is number, not integer/],
    [line('POST', '/api/v1/mailboxes', '{"domain":"d","local_part":"x","quota_bytes":"512MiB"}'), /"quota_bytes" is string, not integer/],
    [line('PATCH', '/api/v1/domains/example.org', '{"enabled":"false"}'), /"enabled" is string, not boolean/],
    [line('PATCH', `/api/v1/mailboxes/m/messages/${UUID}`, '{"read":true,"seen":true}'), /"seen" is not declared/],
    [line('PATCH', `/api/v1/mailboxes/m/messages/${UUID}`), /patch_mailboxes_mailbox_messages_message requires a request body/],
    [line('PATCH', `/api/v1/mailboxes/m/messages/${UUID}`, '{}'), /required body member "read" is missing/],
    [line('GET', '/api/v1/me', '{}'), /get_me takes no request body/],
    [line('DELETE', `/api/v1/mailboxes/${UUID}`, '{"yes":true}'), /takes no request body/],
    [line('POST', '/api/v1/domains', 'name=example.org'), /the body is not JSON/],
    [line('POST', '/api/v1/domains', '["example.org"]'), /the body is array, not object/],
    ['{"method":"GET"', /not JSON/],
    ['{}', /not an object with the strings "method" and "target"/],
  ];
  for (const [text, pattern] of cases) {
    const result = checkLog(CONTRACT, `${text}\n`);
    assert.equal(result.problems.length, 1, `${text}: ${JSON.stringify(result.problems)}`);
    assert.match(result.problems[0].message, pattern, text);
    assert.equal(result.problems[0].line, 1);
  }
});

test('the command line fails clearly on a missing, empty or non-conforming log', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'yav-check-requests-'));
  try {
    const missing = runChecker([path.join(dir, 'requests.log')]);
    assert.equal(missing.status, 1);
    assert.match(missing.stderr, /requests\.log does not exist: the end-to-end tests recorded no requests/);

    const releasesOnly = path.join(dir, 'releases.log');
    fs.writeFileSync(releasesOnly, `${line('GET', '/releases/latest.json')}\n`);
    for (const file of [releasesOnly, '/dev/null']) {
      const empty = runChecker([file]);
      assert.equal(empty.status, 1);
      assert.match(empty.stderr, /holds no API requests/);
    }

    const bad = path.join(dir, 'bad.log');
    fs.writeFileSync(bad, `${line('GET', '/api/v1/me')}\n${line('GET', '/api/v1/nope')}\n`);
    const failed = runChecker([bad]);
    assert.equal(failed.status, 1);
    assert.match(failed.stderr, /bad\.log:2: no path of the contract matches \/api\/v1\/nope\n {4}\{"method":"GET","target":"\/api\/v1\/nope","body":""\}\n/);
    assert.match(failed.stdout, /^2 requests checked, 1 problems; 1 of 30 operations exercised \(not: health, /);

    const good = runChecker([FIXTURE]);
    assert.equal(good.status, 0, good.stderr);
    assert.equal(good.stdout, '33 requests checked, 0 problems; 30 of 30 operations exercised; 2 release downloads skipped\n');

    assert.equal(runChecker([]).status, 2);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

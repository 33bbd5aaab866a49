'use strict';
// The installer, run under dash against a loopback HTTPS release server with a
// certificate of a throw-away CA. Every run gets a fresh HOME, TMPDIR and a
// PATH built from links, so that uname can be stood in for and curl or the
// digest tools left out.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawn } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const https = require('node:https');
const os = require('node:os');
const path = require('node:path');

const SCRIPT = path.resolve(__dirname, '../../public/install.sh');
const BASE_LINE = 'base=https://yav.example';
const PLATFORMS = ['darwin_amd64', 'darwin_arm64', 'linux_amd64', 'linux_arm64'];
// What the script may run besides uname, curl and the digest tools.
const BASE_TOOLS = ['awk', 'cat', 'chmod', 'cp', 'mkdir', 'mktemp', 'mv', 'rm', 'tr'];

function which(name) {
  for (const dir of (process.env.PATH || '/usr/bin:/bin').split(':')) {
    const candidate = path.join(dir || '.', name);
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      return candidate;
    } catch {
      // not in this directory
    }
  }
  return null;
}

function need(name) {
  const found = which(name);
  assert.ok(found, `${name} is needed by the installer tests (scripts/deps test installs it)`);
  return found;
}

let root;
let server;
let port;
let plainServer;
let plainPort;
let routes = new Map();
let requests = [];
let onRequest = null;
let script;

before(async () => {
  root = fs.mkdtempSync(path.join(os.tmpdir(), 'yav-installer-test-'));
  const certs = path.join(root, 'certs');
  fs.mkdirSync(certs);
  const openssl = need('openssl');
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
  const run = (args) => execFileSync(openssl, args, { cwd: certs, stdio: 'pipe' });
  run(['req', '-x509', ...ec, '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '2', '-subj', '/CN=yav installer test CA',
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign']);
  run(['req', ...ec, '-keyout', 'server.key', '-out', 'server.csr', '-subj', '/CN=localhost']);
  fs.writeFileSync(path.join(certs, 'server.ext'),
    'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n');
  run(['x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial',
    '-out', 'server.pem', '-days', '2', '-extfile', 'server.ext']);

  server = https.createServer({
    key: fs.readFileSync(path.join(certs, 'server.key')),
    cert: fs.readFileSync(path.join(certs, 'server.pem')),
  }, (req, res) => {
    requests.push(req.url);
    if (onRequest && onRequest(req, res)) return;
    const route = routes.get(req.url);
    if (!route) {
      res.writeHead(404, { 'content-type': 'text/plain' });
      res.end('not found\n');
      return;
    }
    res.writeHead(route.status || 200, route.headers || { 'content-type': 'application/octet-stream' });
    res.end(route.body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  port = server.address().port;
  // A plain-HTTP twin that would serve the same release, to show that a
  // redirect to it is not followed.
  plainServer = http.createServer((req, res) => {
    requests.push(`http:${req.url}`);
    const route = routes.get(req.url);
    res.writeHead(route ? 200 : 404);
    res.end(route ? route.body : '');
  });
  await new Promise((resolve) => plainServer.listen(0, '127.0.0.1', resolve));
  plainPort = plainServer.address().port;

  const original = fs.readFileSync(SCRIPT, 'utf8');
  const lines = original.split('\n');
  assert.equal(lines.filter((l) => l === BASE_LINE).length, 1, `install.sh must hold the line ${BASE_LINE} once`);
  script = path.join(root, 'install.sh');
  fs.writeFileSync(script, lines.map((l) => (l === BASE_LINE ? `base=https://127.0.0.1:${port}` : l)).join('\n'));
});

after(() => {
  for (const s of [server, plainServer]) {
    if (s) {
      s.closeAllConnections();
      s.close();
    }
  }
  if (root) fs.rmSync(root, { recursive: true, force: true });
});

const sha256 = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');

// A release layout: latest.txt, the executables (by default all four) and
// checksums.txt.
function release(version = '0.2.5', { latest = `${version}\n`, checksums, platforms = PLATFORMS } = {}) {
  const files = new Map();
  const assets = {};
  files.set('/releases/latest.txt', { body: latest, headers: { 'content-type': 'text/plain' } });
  for (const platform of platforms) {
    const bytes = Buffer.concat([Buffer.from(`#!/bin/sh\necho yav ${platform}\n`), crypto.randomBytes(64)]);
    assets[platform] = bytes;
    files.set(`/releases/${version}/yav_${platform}`, { body: bytes });
  }
  const sums = checksums ? checksums(assets) : platforms.map((p) => `${sha256(assets[p])}  yav_${p}\n`).join('');
  files.set(`/releases/${version}/checksums.txt`, { body: sums, headers: { 'content-type': 'text/plain' } });
  return { files, assets };
}

let runCount = 0;
// Runs the installer once. `tools` adds (true) or leaves out (false) curl and
// the digest tools; `uname` is the pair the stand-in prints for -s and -m.
async function install({
  layout,
  uname = ['Linux', 'x86_64'],
  tools = {},
  installDir,
  installDirInPath = false,
  signal,
} = {}) {
  routes = layout.files;
  requests = [];
  const work = path.join(root, `run-${++runCount}`);
  const home = path.join(work, 'home');
  const tmpdir = path.join(work, 'tmp');
  const fakebin = path.join(work, 'fakebin');
  const sysbin = path.join(work, 'sysbin');
  for (const dir of [home, tmpdir, fakebin, sysbin]) fs.mkdirSync(dir, { recursive: true });

  fs.writeFileSync(path.join(fakebin, 'uname'),
    `#!/bin/sh\ncase "$1" in\n  -s) echo '${uname[0]}' ;;\n  -m) echo '${uname[1]}' ;;\n  *) exit 2 ;;\nesac\n`,
    { mode: 0o755 });
  const wanted = { curl: true, sha256sum: true, shasum: true, ...tools };
  for (const name of [...BASE_TOOLS, ...Object.keys(wanted).filter((t) => wanted[t])]) {
    fs.symlinkSync(need(name), path.join(sysbin, name));
  }

  const target = installDir ? installDir(work) : path.join(home, '.local', 'bin');
  const pathDirs = [fakebin, sysbin];
  if (installDirInPath) pathDirs.push(target);
  const env = {
    PATH: pathDirs.join(':'),
    HOME: home,
    TMPDIR: tmpdir,
    LC_ALL: 'C',
    CURL_CA_BUNDLE: path.join(root, 'certs', 'ca.pem'),
    SSL_CERT_FILE: path.join(root, 'certs', 'ca.pem'),
  };
  if (installDir) env.YAV_INSTALL_DIR = target;

  const child = spawn(need('dash'), [script], { env, stdio: ['ignore', 'pipe', 'pipe'], detached: true });
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (d) => { stdout += d; });
  child.stderr.on('data', (d) => { stderr += d; });
  const killer = setTimeout(() => process.kill(-child.pid, 'SIGKILL'), 60_000);
  if (signal) signal(child);
  const status = await new Promise((resolve) => child.on('close', (code, sig) => resolve(code === null ? sig : code)));
  clearTimeout(killer);
  return { status, stdout, stderr, target, tmpdir, requests: [...requests] };
}

// Whatever happened, the script leaves no temporary file behind.
function assertNoLeftovers(run) {
  assert.deepEqual(fs.readdirSync(run.tmpdir), [], 'temporary directory left behind');
  if (fs.existsSync(run.target)) {
    assert.deepEqual(fs.readdirSync(run.target).filter((n) => n.startsWith('.yav-install.')), [],
      'temporary install file left behind');
  }
}

function assertRefused(run, pattern) {
  assert.equal(run.status, 1, `status ${run.status}, stderr: ${run.stderr}`);
  assert.equal(run.stdout, '');
  assert.match(run.stderr, /^yav install: [^\n]+\n$/, 'exactly one line on stderr');
  assert.match(run.stderr, pattern);
  assert.equal(fs.existsSync(path.join(run.target, 'yav')), false, 'nothing may be installed');
  assertNoLeftovers(run);
}

test('installs the release for this system into YAV_INSTALL_DIR and explains PATH', async () => {
  const layout = release('0.2.5');
  const run = await install({ layout, installDir: (work) => path.join(work, 'opt', 'yav bin') });
  assert.equal(run.status, 0, run.stderr);
  assert.equal(run.stderr, '');
  const installed = path.join(run.target, 'yav');
  assert.deepEqual(fs.readFileSync(installed), layout.assets.linux_amd64);
  assert.equal(fs.statSync(installed).mode & 0o7777, 0o755);
  assert.deepEqual(run.requests, ['/releases/latest.txt', '/releases/0.2.5/checksums.txt', '/releases/0.2.5/yav_linux_amd64']);
  const lines = run.stdout.split('\n');
  assert.equal(lines[0], `Installed yav 0.2.5 to ${installed}`);
  assert.equal(lines[1], `${run.target} is not in PATH; add it with: export PATH="${run.target}:$PATH"`);
  assert.match(lines[2], /yav login.*yav skill/);
  assert.equal(lines.length, 4);
  assertNoLeftovers(run);
});

test('installs into $HOME/.local/bin, replaces an older yav, and gives no PATH hint when the directory is in PATH', async () => {
  const layout = release('1.10.0');
  const run0 = await install({ layout, uname: ['Darwin', 'arm64'], installDirInPath: true });
  assert.equal(run0.status, 0, run0.stderr);
  // A second run over the first one's file: the old executable is replaced.
  const target = run0.target;
  fs.writeFileSync(path.join(target, 'yav'), 'old', { mode: 0o600 });
  fs.chmodSync(path.join(target, 'yav'), 0o600);
  const layout2 = release('1.10.1');
  const run = await install({ layout: layout2, uname: ['Darwin', 'arm64'], installDirInPath: true,
    installDir: () => target });
  assert.equal(run.status, 0, run.stderr);
  assert.deepEqual(fs.readFileSync(path.join(target, 'yav')), layout2.assets.darwin_arm64);
  assert.equal(fs.statSync(path.join(target, 'yav')).mode & 0o7777, 0o755);
  assert.equal(run0.target, path.join(path.dirname(run0.tmpdir), 'home', '.local', 'bin'));
  for (const r of [run0, run]) {
    assert.doesNotMatch(r.stdout, /not in PATH/);
    assert.match(r.stdout, /^Installed yav 1\.10\.[01] to .*\/yav\n.*yav login.*yav skill.*\n$/);
    assertNoLeftovers(r);
  }
});

test('maps the system and machine names to the release asset', async () => {
  const cases = [
    [['Linux', 'aarch64'], 'linux_arm64'],
    [['Linux', 'amd64'], 'linux_amd64'],
    [['Darwin', 'x86_64'], 'darwin_amd64'],
    [['Darwin', 'arm64'], 'darwin_arm64'],
  ];
  for (const [uname, platform] of cases) {
    const layout = release('0.2.5');
    const run = await install({ layout, uname, installDir: (work) => path.join(work, 'bin') });
    assert.equal(run.status, 0, `${uname}: ${run.stderr}`);
    assert.deepEqual(fs.readFileSync(path.join(run.target, 'yav')), layout.assets[platform], uname.join(' '));
  }
});

test('refuses by name a release without this platform, before downloading an executable', async () => {
  const layout = release('0.2.6', { platforms: ['linux_amd64', 'darwin_amd64', 'darwin_arm64'] });
  for (const uname of [['Linux', 'aarch64'], ['Linux', 'arm64']]) {
    const run = await install({ layout, uname });
    assertRefused(run, /^yav install: release 0\.2\.6 has no executable for linux-arm64 \(checksums\.txt has no line for yav_linux_arm64\)\n$/);
    assert.deepEqual(run.requests, ['/releases/latest.txt', '/releases/0.2.6/checksums.txt'], uname.join(' '));
  }
});

test('uses shasum when sha256sum is missing, and needs one of them', async () => {
  const layout = release('0.2.5');
  const ok = await install({ layout, tools: { sha256sum: false } });
  assert.equal(ok.status, 0, ok.stderr);
  assert.deepEqual(fs.readFileSync(path.join(ok.target, 'yav')), layout.assets.linux_amd64);

  const none = await install({ layout, tools: { sha256sum: false, shasum: false } });
  assertRefused(none, /sha256sum or shasum is required/);
});

test('refuses versions that are not digits with single inner dots, before any further download', async () => {
  for (const latest of ['', '\n', '1.2.x\n', '.1.2\n', '1..2\n', '0.2.5 \n', '../0.2.5\n', '0.2.5\n0.2.6\n', '0.2.5\r\n']) {
    const run = await install({ layout: release('0.2.5', { latest }) });
    assertRefused(run, /no valid version/);
    assert.deepEqual(run.requests, ['/releases/latest.txt'], JSON.stringify(latest));
  }
});

test('refuses a download whose checksum differs or has no line of its own', async () => {
  const wrong = sha256(Buffer.from('something else'));
  const cases = [
    [(a) => `${wrong}  yav_linux_amd64\n${sha256(a.linux_arm64)}  yav_linux_arm64\n`, /checksum mismatch/],
    [(a) => `${sha256(a.linux_amd64).toUpperCase()}  yav_linux_amd64\n`, /checksum mismatch/],
    // The name must be the whole second field, not a part of it.
    [(a) => `${sha256(a.linux_amd64)}  yav_linux_amd64.old\n${sha256(a.linux_amd64)}  old/yav_linux_amd64\n`,
      /no line for yav_linux_amd64/],
    [(a) => `${sha256(a.linux_amd64)}\n`, /no line for yav_linux_amd64/],
    [() => '', /no line for yav_linux_amd64/],
  ];
  for (const [checksums, pattern] of cases) {
    assertRefused(await install({ layout: release('0.2.5', { checksums }) }), pattern);
  }
});

test('stops on HTTP errors and on a redirect to plain HTTP', async () => {
  const missingLatest = release('0.2.5');
  missingLatest.files.delete('/releases/latest.txt');
  assertRefused(await install({ layout: missingLatest }), /download of https:\/\/127\.0\.0\.1:\d+\/releases\/latest\.txt failed/);

  const missingAsset = release('0.2.5');
  missingAsset.files.delete('/releases/0.2.5/yav_linux_amd64');
  assertRefused(await install({ layout: missingAsset }), /yav_linux_amd64 failed/);

  const missingSums = release('0.2.5');
  missingSums.files.delete('/releases/0.2.5/checksums.txt');
  assertRefused(await install({ layout: missingSums }), /checksums\.txt failed/);

  const redirected = release('0.2.5');
  redirected.files.set('/releases/plain-latest.txt', redirected.files.get('/releases/latest.txt'));
  redirected.files.set('/releases/latest.txt', {
    status: 302,
    headers: { location: `http://127.0.0.1:${plainPort}/releases/plain-latest.txt` },
    body: '',
  });
  const run = await install({ layout: redirected });
  assertRefused(run, /latest\.txt failed/);
  assert.deepEqual(run.requests, ['/releases/latest.txt']);
});

test('refuses unsupported systems and machines, and a missing curl, before downloading', async () => {
  const cases = [
    [{ uname: ['FreeBSD', 'amd64'] }, /unsupported system: FreeBSD/],
    [{ uname: ['MINGW64_NT-10.0', 'x86_64'] }, /unsupported system/],
    [{ uname: ['Linux', 'i686'] }, /unsupported machine: i686/],
    [{ uname: ['Darwin', 'riscv64'] }, /unsupported machine: riscv64/],
    [{ tools: { curl: false } }, /curl is required/],
  ];
  for (const [options, pattern] of cases) {
    const run = await install({ layout: release('0.2.5'), ...options });
    assertRefused(run, pattern);
    assert.deepEqual(run.requests, []);
  }
});

test('an interrupt during a download removes the temporary directory', async () => {
  const layout = release('0.2.5');
  let child;
  let interrupted;
  const reached = new Promise((resolve) => { interrupted = resolve; });
  onRequest = (req, res) => {
    if (!req.url.endsWith('/yav_linux_amd64')) return false;
    // Hold the download open and interrupt the whole process group, as the
    // terminal's interrupt key does.
    res.writeHead(200, { 'content-length': '1000000' });
    res.write('partial');
    setTimeout(() => { process.kill(-child.pid, 'SIGINT'); interrupted(); }, 200);
    return true;
  };
  try {
    const run = await install({ layout, signal: (c) => { child = c; } });
    await reached;
    assert.notEqual(run.status, 0);
    assert.equal(fs.existsSync(path.join(run.target, 'yav')), false);
    assertNoLeftovers(run);
  } finally {
    onRequest = null;
    server.closeAllConnections();
  }
});

test('passes shellcheck and dash -n', () => {
  execFileSync(need('shellcheck'), ['--shell=sh', SCRIPT], { stdio: 'pipe' });
  execFileSync(need('dash'), ['-n', SCRIPT], { stdio: 'pipe' });
});

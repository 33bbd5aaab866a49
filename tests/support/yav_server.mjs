// Starts the built yav-server for a Node test: a fresh data directory, an
// operator and an agent token created offline before the start, both
// listeners on 127.0.0.1 with ports the system picks, and a small SMTP client
// to deliver mail to it. The service is stopped by stop() and, should a test
// forget that, when the test process exits.
//
//   const srv = await startYavServer({ args: ['--rate-limit', '1'] });
//   await srv.deliver('a@b.test', ['box@example.test'], 'Subject: hi\r\n\r\nbody\r\n');
//   const { code } = await srv.stop();
//
// The binary is YAV_SERVER_BINARY, else build/yav-server of this tree.
import { spawn, execFile } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const START_TIMEOUT_MS = 20000;
const STOP_TIMEOUT_MS = 15000;
const SMTP_TIMEOUT_MS = 20000;

export function serverBinary() {
  return process.env.YAV_SERVER_BINARY || fileURLToPath(new URL('../../build/yav-server', import.meta.url));
}

// Servers still running, stopped hard when the test process exits.
const running = new Set();
process.on('exit', () => {
  for (const s of running) {
    try { s.child.kill('SIGKILL'); } catch { /* already gone */ }
    fs.rmSync(s.dir, { recursive: true, force: true });
  }
});

// The environment without YAV_SERVER_* settings, so that none from the
// calling shell changes what the test starts.
function cleanEnv() {
  const env = {};
  for (const [k, v] of Object.entries(process.env)) if (!k.startsWith('YAV_SERVER_')) env[k] = v;
  return env;
}

function createToken(binary, data, role, env) {
  return new Promise((resolve, reject) => {
    execFile(binary, ['token', 'create', '--role', role, '--data', data], { env, timeout: START_TIMEOUT_MS },
      (err, stdout, stderr) => {
        const token = String(stdout).trim();
        if (err || !token || token.includes('\n')) {
          reject(new Error(`yav-server token create --role ${role} failed: ${err ? err.message : ''} ${stderr}`));
        } else {
          resolve(token);
        }
      });
  });
}

/**
 * Starts yav-server. `args` are added to the command line, e.g.
 * ['--rate-limit', '1']. Resolves once both listeners are announced.
 */
export async function startYavServer({ args = [] } = {}) {
  const binary = serverBinary();
  if (!fs.existsSync(binary)) throw new Error(`no yav-server at ${binary}: build it or set YAV_SERVER_BINARY`);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'yav-server-test-'));
  const data = path.join(dir, 'data');
  const env = cleanEnv();
  let child;
  try {
    const tokens = {
      operator: await createToken(binary, data, 'operator', env),
      agent: await createToken(binary, data, 'agent', env),
    };
    child = spawn(binary, ['--data', data, '--http', '127.0.0.1:0', '--smtp', '127.0.0.1:0', ...args],
      { env, stdio: ['ignore', 'ignore', 'pipe'] });
    const entry = { child, dir };
    running.add(entry);
    const exited = new Promise((resolve) => child.on('exit', (code, signal) => {
      running.delete(entry);
      resolve({ code, signal });
    }));
    let stderr = '';
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (chunk) => { stderr += chunk; });

    const found = await new Promise((resolve, reject) => {
      const timer = setTimeout(() => done(new Error(`yav-server did not announce its listeners in ${START_TIMEOUT_MS} ms:\n${stderr}`)), START_TIMEOUT_MS);
      const check = () => {
        // A line counts once its newline has come: `$` would also match the
        // end of a chunk that stops inside the port.
        const http = /^http listening on (\S+):(\d+)\n/m.exec(stderr);
        const smtp = /^smtp listening on (\S+):(\d+)\n/m.exec(stderr);
        if (http && smtp) done(null, { http, smtp });
      };
      const onExit = ({ code, signal }) => done(new Error(`yav-server exited (${code ?? signal}) before listening:\n${stderr}`));
      let settled = false;
      function done(err, value) {
        if (settled) return;
        settled = true;
        clearTimeout(timer);
        child.stderr.off('data', check);
        if (err) reject(err); else resolve(value);
      }
      child.stderr.on('data', check);
      exited.then(onExit);
      check();
    });

    const smtpPort = Number(found.smtp[2]);
    const origin = `http://${found.http[1]}:${found.http[2]}`;
    let stopping = null;
    return {
      origin,
      smtpPort,
      tokens,
      dataDir: data,
      get stderr() { return stderr; },
      deliver: (from, to, raw) => deliver(smtpPort, from, to, raw),
      // SIGTERM, then the exit status; the directory goes in every case.
      stop() {
        stopping ??= (async () => {
          if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
          const hard = setTimeout(() => child.kill('SIGKILL'), STOP_TIMEOUT_MS);
          const result = await exited;
          clearTimeout(hard);
          fs.rmSync(dir, { recursive: true, force: true });
          return result;
        })();
        return stopping;
      },
    };
  } catch (err) {
    if (child && child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    fs.rmSync(dir, { recursive: true, force: true });
    throw err;
  }
}

/**
 * One SMTP transaction: EHLO, MAIL, one RCPT per recipient, DATA when at
 * least one recipient was accepted, QUIT. `raw` (string or Buffer) gets CRLF
 * line ends and dot-stuffing. Resolves with the reply codes:
 * { greeting, ehlo, mail, rcpt: [...], data, message, quit } (data and
 * message are null when DATA was not reached).
 */
export function deliver(port, from, to, raw) {
  return new Promise((resolve, reject) => {
    const socket = net.connect({ host: '127.0.0.1', port });
    let buffered = '';
    let lines = [];
    const waiting = [];
    const fail = (err) => { socket.destroy(); reject(err); };
    socket.setTimeout(SMTP_TIMEOUT_MS, () => fail(new Error('SMTP session timed out')));
    socket.on('error', fail);
    socket.on('close', () => { while (waiting.length) waiting.shift().reject(new Error('SMTP connection closed')); });
    socket.on('data', (chunk) => {
      buffered += chunk.toString('latin1');
      let nl;
      while ((nl = buffered.indexOf('\n')) >= 0) {
        const line = buffered.slice(0, nl).replace(/\r$/, '');
        buffered = buffered.slice(nl + 1);
        lines.push(line);
        // The last line of a reply has a space (or nothing) after the code.
        if (/^\d{3}(?: |$)/.test(line)) {
          const reply = { code: Number(line.slice(0, 3)), lines };
          lines = [];
          const w = waiting.shift();
          if (w) w.resolve(reply);
        }
      }
    });
    const reply = () => new Promise((res, rej) => waiting.push({ resolve: res, reject: rej }));
    const command = (text) => { socket.write(`${text}\r\n`, 'latin1'); return reply(); };

    (async () => {
      const codes = { greeting: 0, ehlo: 0, mail: 0, rcpt: [], data: null, message: null, quit: 0 };
      const greeting = reply();
      codes.greeting = (await greeting).code;
      codes.ehlo = (await command('EHLO client.test')).code;
      codes.mail = (await command(`MAIL FROM:<${from}>`)).code;
      if (codes.mail === 250) {
        for (const rcpt of to) codes.rcpt.push((await command(`RCPT TO:<${rcpt}>`)).code);
      }
      if (codes.rcpt.some((c) => c === 250 || c === 251)) {
        codes.data = (await command('DATA')).code;
        if (codes.data === 354) {
          const bytes = Buffer.isBuffer(raw) ? raw : Buffer.from(String(raw), 'utf8');
          let text = bytes.toString('latin1').replace(/\r?\n/g, '\r\n');
          if (!text.endsWith('\r\n')) text += '\r\n';
          text = text.replace(/^\./gm, '..');
          socket.write(text, 'latin1');
          codes.message = (await command('.')).code;
        }
      }
      codes.quit = (await command('QUIT')).code;
      socket.end();
      resolve(codes);
    })().catch(fail);
  });
}

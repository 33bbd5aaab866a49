'use strict';
// The agent guide public/skill.md: its layout, and every yav command it shows
// (in example blocks and in inline code) checked against the command tree:
// known command words, options of that command, exact argument count and the
// required options. An agent copies these lines; each must run.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const TEXT = fs.readFileSync(path.resolve(__dirname, '../../public/skill.md'), 'utf8');

const GLOBAL = { '--server': 'value', '--no-update': 'switch', '--help': 'switch', '-h': 'switch' };
const LOG = { '--search': 'value', '--since': 'value', '--limit': 'value', '--offset': 'value' };
// Command words, then the exact argument count (null for a group), its own
// options (value or switch) and its required options.
const COMMANDS = {
  '': [null, { '--version': 'switch', '-v': 'switch' }],
  login: [0, { '--token-stdin': 'switch' }],
  logout: [0, {}],
  whoami: [0, {}],
  health: [0, {}],
  overview: [0, {}],
  logs: [null, {}],
  'logs audit': [0, { ...LOG, '--role': 'value' }],
  'logs email': [0, { ...LOG, '--outcome': 'value' }],
  version: [0, {}],
  skill: [0, {}],
  config: [0, {}],
  update: [0, { '--check': 'switch', '--enable': 'switch', '--disable': 'switch' }],
  domains: [null, {}],
  'domains list': [0, {}],
  'domains get': [1, {}],
  'domains create': [1, {}],
  'domains update': [1, { '--name': 'value', '--enabled': 'switch' }],
  'domains delete': [1, { '--cascade': 'switch', '--yes': 'switch' }],
  mailboxes: [null, {}],
  'mailboxes list': [0, { '--domain': 'value' }],
  'mailboxes get': [1, {}],
  'mailboxes create': [1, { '--domain': 'value', '--name': 'value', '--quota': 'value' }, ['--domain']],
  'mailboxes update': [1, { '--local-part': 'value', '--name': 'value', '--quota': 'value', '--enabled': 'switch' }],
  'mailboxes delete': [1, { '--yes': 'switch' }],
  'mailboxes faults': [null, {}],
  'mailboxes faults set': [1, { '--step': 'value', '--json': 'value' }],
  'mailboxes faults get': [1, {}],
  'mailboxes faults clear': [1, { '--yes': 'switch' }],
  messages: [null, {}],
  'messages list': [1, { '--subject': 'value', '--from': 'value', '--since': 'value', '--unread': 'switch',
    '--limit': 'value', '--offset': 'value' }],
  'messages get': [2, {}],
  'messages mark-read': [2, {}],
  'messages mark-unread': [2, {}],
  'messages raw': [2, { '--out': 'value' }],
  'messages attachment': [3, { '--out': 'value' }, ['--out']],
  'messages delete': [2, { '--yes': 'switch' }],
  'messages purge': [1, { '--yes': 'switch' }],
  'messages wait': [1, { '--subject': 'value', '--since': 'value', '--unread': 'switch', '--timeout': 'value',
    '--interval': 'value' }],
  namespaces: [null, {}],
  'namespaces create': [0, { '--name': 'value', '--expires-in': 'value', '--quota': 'value' }],
  'namespaces list': [0, {}],
  'namespaces get': [1, {}],
  'namespaces update': [1, { '--name': 'value', '--expires-in': 'value', '--quota': 'value' }],
  'namespaces delete': [1, { '--yes': 'switch' }],
  'namespaces token': [1, { '--read-only': 'switch' }],
  'namespaces tokens': [1, {}],
  'namespaces revoke': [2, { '--yes': 'switch' }],
  mcp: [0, {}],
};

// Splits one shell command into words, keeping quoted parts together.
function words(command) {
  const out = [];
  let current = null;
  for (let i = 0; i < command.length; i++) {
    const c = command[i];
    if (c === "'" || c === '"') {
      const end = command.indexOf(c, i + 1);
      assert.ok(end > i, `unbalanced quote in: ${command}`);
      current = (current || '') + command.slice(i + 1, end);
      i = end;
    } else if (/\s/.test(c)) {
      if (current !== null) out.push(current);
      current = null;
    } else {
      current = (current || '') + c;
    }
  }
  if (current !== null) out.push(current);
  return out;
}

// Checks the words after "yav"; returns a list of problems. As in the client,
// words that name sub-commands walk down the tree until one does not, and
// options may stand anywhere.
function checkCommand(args) {
  let name = '';
  let walking = true;
  const positional = [];
  const given = new Set();
  for (let i = 0; i < args.length; i++) {
    const arg = args[i];
    if (!arg.startsWith('-')) {
      const next = name ? `${name} ${arg}` : arg;
      if (walking && next in COMMANDS) {
        name = next;
      } else {
        walking = false;
        positional.push(arg);
      }
      continue;
    }
    const option = arg.includes('=') ? arg.slice(0, arg.indexOf('=')) : arg;
    const kind = COMMANDS[name][1][option] || GLOBAL[option];
    // The parser stops at an option the command does not have.
    if (!kind) return [`${option} is not an option of "yav ${name}"`];
    given.add(option);
    if (arg.includes('=')) {
      const value = arg.slice(arg.indexOf('=') + 1);
      if (kind === 'switch' && !['true', 'false'].includes(value)) return [`${arg}: not a switch value`];
    } else if (kind === 'value') {
      if (i + 1 >= args.length) return [`${option} needs a value`];
      i++;
    }
  }
  if (['--help', '-h', '--version', '-v'].some((o) => given.has(o))) return [];
  const [count, , required = []] = COMMANDS[name];
  if (count === null) return [`"yav ${name}" only prints help`];
  const problems = [];
  if (positional.length !== count) problems.push(`"yav ${name}" takes ${count} arguments, given ${positional.length}`);
  for (const option of required) if (!given.has(option)) problems.push(`"yav ${name}" requires ${option}`);
  return problems;
}

// Every yav command of the guide: lines of shell blocks and inline code spans.
// A command may stand after environment settings (`YAV_TOKEN=... yav ...`)
// or be a whole assignment's command substitution (`x="$(yav ...)"`).
function commands() {
  const found = [];
  const blocks = [...TEXT.matchAll(/^```sh\n([\s\S]*?)^```$/gm)].map((m) => m[1]);
  for (const block of blocks) {
    for (const raw of block.split('\n')) {
      const line = raw.replace(/(^|\s)#.*$/, '');
      for (const part of line.split('|')) {
        const substituted = part.trim().match(/^\w+="\$\((yav .*)\)"$/);
        const w = words(substituted ? substituted[1] : part.trim());
        while (w.length > 1 && /^[A-Za-z_]\w*=/.test(w[0])) w.shift();
        if (w[0] === 'yav') found.push(w);
      }
    }
  }
  const prose = TEXT.replace(/^```[\s\S]*?^```$/gm, '');
  for (const m of prose.matchAll(/`(yav(?: [^`]*)?)`/g)) {
    // `yav COMMAND --help` names a placeholder, not a command.
    if (m[1] !== 'yav' && !/\b[A-Z][A-Z_]+\b/.test(m[1])) found.push(words(m[1]));
  }
  return found;
}

test('has the front matter, title and sections of the guide, ending with one line feed', () => {
  assert.match(TEXT, /^---\nname: yav\ndescription: [^\n]+\n---\n\n# yav coding agent guide\n\n[^#\n][^\n]+\n/);
  const headings = [...TEXT.matchAll(/^## (.+)$/gm)].map((m) => m[1]);
  assert.deepEqual(headings, ['Install and authenticate', 'Receive an email', 'Quotas, attachments and cleanup',
    'One namespace per run', 'Operator domain management', 'Agent tools over MCP', 'REST API', 'Updates', 'Operator console and logs']);
  assert.equal(TEXT.endsWith('\n'), true);
  assert.equal(TEXT.endsWith('\n\n'), false);
  assert.equal(TEXT.includes('\r'), false);
  assert.equal([...TEXT.matchAll(/^```/gm)].length % 2, 0, 'code fences are balanced');
  const size = Buffer.byteLength(TEXT);
  assert.ok(size > 6000 && size < 12000, `the guide has ${size} bytes`);
});

test('shows only commands that this client runs as written', () => {
  const all = commands();
  assert.ok(all.length > 30, `only ${all.length} commands found`);
  const problems = all.flatMap((w) => checkCommand(w.slice(1)).map((p) => `${w.join(' ')}: ${p}`));
  assert.deepEqual(problems, []);
  // Every command with an action that an agent needs appears at least once.
  const shown = new Set(all.map((w) => {
    let name = '';
    for (const word of w.slice(1)) {
      const next = name ? `${name} ${word}` : word;
      if (!(next in COMMANDS)) break;
      name = next;
    }
    return name;
  }));
  // Namespace commands with an ID stand in the prose with its placeholder.
  const notShown = ['domains get', 'mailboxes list', 'messages mark-unread', 'skill', 'namespaces list',
    'namespaces get', 'namespaces update', 'namespaces token', 'namespaces tokens', 'namespaces revoke'];
  const missing = Object.keys(COMMANDS).filter((n) => COMMANDS[n][0] !== null && !shown.has(n) && !notShown.includes(n));
  assert.deepEqual(missing, []);
});

test('the command checker catches wrong commands', () => {
  const cases = [
    ['yav messages get box@example.com', /takes 2 arguments, given 1/],
    ['yav mailboxes create box', /requires --domain/],
    ['yav messages attachment b m 0', /requires --out/],
    ['yav domains update example.org --enabled false', /takes 1 arguments, given 2/],
    ['yav logs audit --outcome rejected', /--outcome is not an option of "yav logs audit"/],
    ['yav messages', /only prints help/],
    ['yav mailboxes list --quota 1GiB', /--quota is not an option/],
    ['yav messages purge --yes=maybe M', /not a switch value/],
  ];
  for (const [command, pattern] of cases) {
    const problems = checkCommand(words(command).slice(1));
    assert.equal(problems.length, 1, `${command}: ${problems}`);
    assert.match(problems[0], pattern, command);
  }
  assert.deepEqual(checkCommand(words('yav --server https://127.0.0.1:8443 messages wait "a b@x" --timeout=2m').slice(1)), []);
});

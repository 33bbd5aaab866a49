#!/usr/bin/env node
'use strict';
// Checks the requests the client really sent against the service contract.
//
//   node check_requests.js REQUEST_LOG [CONTRACT]
//
// REQUEST_LOG holds one JSON object per line, {"method", "target", "body"}, as
// the fake service of the end-to-end tests appends them: `target` is the
// request target exactly as received (path and query), `body` the request
// body as a string ("" when there was none). CONTRACT defaults to
// public/openapi.json. Every line must name an operation of the contract by
// method and path, use only query keys that operation declares, and send a
// body only where the operation takes one, with declared members of the
// declared types and every required member present. Release downloads
// (/releases/...) are not part of the API and are only counted.
//
// Exit status: 0 when every request conforms, 1 when one does not or the log
// is missing or empty, 2 for a wrong command line.
const fs = require('node:fs');
const path = require('node:path');

const DEFAULT_CONTRACT = path.resolve(__dirname, '../../public/openapi.json');
const METHODS = ['get', 'put', 'post', 'delete', 'options', 'head', 'patch', 'trace'];
// RFC 3986 pchar, without the percent sign, which must start an escape.
const PCHAR = /^[A-Za-z0-9\-._~!$&'()*+,;=:@]$/;
const QCHAR = /^[A-Za-z0-9\-._~!$&'()*+,;=:@/?]$/;

function resolve(doc, schema) {
  let s = schema;
  const seen = new Set();
  while (s && typeof s.$ref === 'string') {
    if (seen.has(s.$ref) || !s.$ref.startsWith('#/')) throw new Error(`cannot resolve ${s.$ref}`);
    seen.add(s.$ref);
    s = s.$ref.slice(2).split('/').reduce((node, key) => node && node[key.replace(/~1/g, '/').replace(/~0/g, '~')], doc);
  }
  return s;
}

// Operations for programs other than the client: Prometheus scrapes the
// metrics, the client never asks for them.
const NOT_FOR_THE_CLIENT = new Set(['get_metrics']);

/** Every operation of the contract the client may call, with what a request to it may carry. */
function operations(doc) {
  const ops = [];
  for (const [template, item] of Object.entries(doc.paths || {})) {
    for (const method of METHODS) {
      const op = item[method];
      if (!op || NOT_FOR_THE_CLIENT.has(op.operationId)) continue;
      const params = [...(item.parameters || []), ...(op.parameters || [])].map((p) => resolve(doc, p));
      const query = new Map(params.filter((p) => p.in === 'query').map((p) => [p.name, resolve(doc, p.schema) || {}]));
      let body = null;
      if (op.requestBody) {
        const rb = resolve(doc, op.requestBody);
        const media = rb.content && rb.content['application/json'];
        body = { required: rb.required === true, schema: resolve(doc, media && media.schema) || {} };
      }
      ops.push({ method: method.toUpperCase(), template, segments: template.split('/'), id: op.operationId, query, body });
    }
  }
  return ops;
}

// Percent-decodes one component; null when an escape is malformed or a raw
// character is not allowed there.
function decode(text, allowed, plusIsSpace) {
  const bytes = [];
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (c === '%') {
      const hex = text.slice(i + 1, i + 3);
      if (!/^[0-9A-Fa-f]{2}$/.test(hex)) return null;
      bytes.push(parseInt(hex, 16));
      i += 2;
    } else if (allowed.test(c)) {
      bytes.push(...Buffer.from(plusIsSpace && c === '+' ? ' ' : c));
    } else {
      return null;
    }
  }
  return Buffer.from(bytes).toString('utf8');
}

function jsonType(value) {
  if (value === null) return 'null';
  if (Array.isArray(value)) return 'array';
  if (typeof value === 'number') return Number.isInteger(value) ? 'integer' : 'number';
  return typeof value;
}

function typeMatches(schema, value) {
  if (!schema || schema.type === undefined) return true;
  const types = Array.isArray(schema.type) ? schema.type : [schema.type];
  const actual = jsonType(value);
  return types.includes(actual) || (actual === 'integer' && types.includes('number'));
}

function checkQueryValue(schema, value) {
  if (schema.type === 'integer' && !/^-?[0-9]+$/.test(value)) return 'is not a decimal integer';
  if (schema.type === 'boolean' && value !== 'true' && value !== 'false') return 'is not true or false';
  return null;
}

/**
 * Checks one logged request: `operationId` is the operation it matched (null
 * when none), `problems` is empty when the request conforms.
 */
function checkRequest(doc, ops, entry) {
  if (!entry || typeof entry !== 'object' || typeof entry.method !== 'string' || typeof entry.target !== 'string') {
    return { operationId: null, problems: ['the line is not an object with the strings "method" and "target"'] };
  }
  const { method, target } = entry;
  const q = target.indexOf('?');
  const rawPath = q < 0 ? target : target.slice(0, q);
  const rawQuery = q < 0 ? null : target.slice(q + 1);
  const segments = rawPath.split('/');

  // Literal segments must be equal as sent; a {param} takes one non-empty
  // segment. The template with the most literal segments wins.
  let best = null;
  for (const op of ops) {
    if (op.segments.length !== segments.length) continue;
    let literals = 0;
    const ok = op.segments.every((s, i) => {
      if (isParam(s)) return segments[i] !== '';
      literals++;
      return s === segments[i];
    });
    if (!ok) continue;
    if (!best || literals > best.literals) best = { template: op.template, literals };
  }
  if (!best) return { operationId: null, problems: [`no path of the contract matches ${rawPath}`] };
  const op = ops.find((o) => o.template === best.template && o.method === method);
  if (!op) return { operationId: null, problems: [`${best.template} has no ${method} operation`] };
  const problems = [];
  op.segments.forEach((s, i) => {
    if (isParam(s) && decode(segments[i], PCHAR, false) === null) {
      problems.push(`path segment ${JSON.stringify(segments[i])} for ${s} is not well-formed percent-encoding`);
    }
  });
  problems.push(...checkMembers(doc, op, rawQuery, entry.body));
  return { operationId: op.id, problems };
}

function isParam(segment) {
  return /^\{[^}]+\}$/.test(segment);
}

// The query keys and values and the body of a request to `op`.
function checkMembers(doc, op, rawQuery, rawBody) {
  const problems = [];

  if (rawQuery !== null) {
    const seen = new Set();
    for (const pair of rawQuery === '' ? [] : rawQuery.split('&')) {
      const eq = pair.indexOf('=');
      const key = decode(eq < 0 ? pair : pair.slice(0, eq), QCHAR, true);
      const value = decode(eq < 0 ? '' : pair.slice(eq + 1), QCHAR, true);
      if (key === null || value === null) {
        problems.push(`query pair ${JSON.stringify(pair)} is not well-formed`);
        continue;
      }
      if (!op.query.has(key)) {
        problems.push(`query key ${JSON.stringify(key)} is not a parameter of ${op.id}`);
        continue;
      }
      if (seen.has(key)) problems.push(`query key ${JSON.stringify(key)} is sent twice`);
      seen.add(key);
      const wrong = checkQueryValue(op.query.get(key), value);
      if (wrong) problems.push(`query value ${key}=${JSON.stringify(value)} ${wrong}`);
    }
  }

  let body = rawBody;
  if (body === undefined || body === null || body === '') body = null;
  else if (typeof body === 'string') {
    try {
      body = JSON.parse(body);
    } catch (e) {
      problems.push(`the body is not JSON: ${e.message}`);
      return problems;
    }
  }
  if (!op.body) {
    if (body !== null) problems.push(`${op.id} takes no request body`);
    return problems;
  }
  if (body === null) {
    if (op.body.required) problems.push(`${op.id} requires a request body`);
    return problems;
  }
  const schema = op.body.schema;
  if (!typeMatches(schema, body)) {
    problems.push(`the body is ${jsonType(body)}, not ${schema.type}`);
    return problems;
  }
  if (jsonType(body) === 'object') {
    const props = schema.properties || {};
    for (const [name, value] of Object.entries(body)) {
      const prop = resolve(doc, props[name]);
      if (!prop) {
        if (schema.additionalProperties === false) problems.push(`body member ${JSON.stringify(name)} is not declared by ${op.id}`);
        continue;
      }
      if (!typeMatches(prop, value)) {
        problems.push(`body member ${JSON.stringify(name)} is ${jsonType(value)}, not ${prop.type}`);
      }
    }
    for (const name of schema.required || []) {
      if (!Object.prototype.hasOwnProperty.call(body, name)) {
        problems.push(`required body member ${JSON.stringify(name)} is missing`);
      }
    }
  }
  return problems;
}

/** Checks a whole log text; returns the problems per line and what was seen. */
function checkLog(doc, text) {
  const ops = operations(doc);
  const problems = [];
  const exercised = new Set();
  let requests = 0;
  let releases = 0;
  text.split('\n').forEach((line, index) => {
    if (line.trim() === '') return;
    let entry;
    try {
      entry = JSON.parse(line);
    } catch (e) {
      problems.push({ line: index + 1, text: line, message: `not JSON: ${e.message}` });
      return;
    }
    if (entry && typeof entry.target === 'string' && entry.target.startsWith('/releases/')) {
      releases++;
      return;
    }
    requests++;
    const found = checkRequest(doc, ops, entry);
    for (const message of found.problems) problems.push({ line: index + 1, text: line, message });
    if (found.operationId && found.problems.length === 0) exercised.add(found.operationId);
  });
  return { requests, releases, problems, exercised, operations: ops.map((o) => o.id) };
}

function main(argv) {
  if (argv.length < 1 || argv.length > 2) {
    process.stderr.write('usage: node check_requests.js REQUEST_LOG [CONTRACT]\n');
    return 2;
  }
  const [logFile, contractFile = DEFAULT_CONTRACT] = argv;
  if (!fs.existsSync(logFile)) {
    process.stderr.write(`request log ${logFile} does not exist: the end-to-end tests recorded no requests ` +
      '(they must run first, with YAV_REQUEST_LOG naming this file)\n');
    return 1;
  }
  const doc = JSON.parse(fs.readFileSync(contractFile, 'utf8'));
  const result = checkLog(doc, fs.readFileSync(logFile, 'utf8'));
  if (result.requests === 0 && result.problems.length === 0) {
    process.stderr.write(`request log ${logFile} holds no API requests\n`);
    return 1;
  }
  for (const p of result.problems) {
    process.stderr.write(`${logFile}:${p.line}: ${p.message}\n    ${p.text}\n`);
  }
  const unused = result.operations.filter((id) => !result.exercised.has(id));
  const summary = `${result.requests} requests checked, ${result.problems.length} problems; ` +
    `${result.exercised.size} of ${result.operations.length} operations exercised` +
    (unused.length ? ` (not: ${unused.join(', ')})` : '') +
    (result.releases ? `; ${result.releases} release downloads skipped` : '');
  process.stdout.write(`${summary}\n`);
  return result.problems.length === 0 ? 0 : 1;
}

module.exports = { operations, checkRequest, checkLog, main };

if (require.main === module) process.exitCode = main(process.argv.slice(2));

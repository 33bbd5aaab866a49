'use strict';
// The service contract public/openapi.json: a valid OpenAPI 3.1 document whose
// operations, parameters, bodies, statuses and schemas are the ones the client
// is built against, with every object closed to unlisted members.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const Ajv2020 = require('ajv/dist/2020').default;
const addFormats = require('ajv-formats').default;

const FILE = path.resolve(__dirname, '../../public/openapi.json');
const TEXT = fs.readFileSync(FILE, 'utf8');
const DOC = JSON.parse(TEXT);
const METHODS = ['get', 'put', 'post', 'delete', 'options', 'head', 'patch', 'trace'];
const COMMON = ['400', '401', '403', '404', '409', '429', '500'];

// method, path, operationId, path parameters, query parameters,
// request body members (required ones marked with *), success statuses.
const OPERATIONS = [
  ['get', '/healthz', 'health', [], [], null, ['200', '503']],
  ['get', '/api/v1/me', 'get_me', [], [], null, ['200']],
  ['get', '/api/v1/domains', 'get_domains', [], [], null, ['200']],
  ['post', '/api/v1/domains', 'post_domains', [], [], ['name*'], ['201']],
  ['get', '/api/v1/domains/{domain}', 'get_domains_domain', ['domain'], [], null, ['200']],
  ['patch', '/api/v1/domains/{domain}', 'patch_domains_domain', ['domain'], [], ['enabled', 'name'], ['200']],
  ['delete', '/api/v1/domains/{domain}', 'delete_domains_domain', ['domain'], ['cascade'], null, ['204']],
  ['get', '/api/v1/mailboxes', 'get_mailboxes', [], ['domain', 'namespace'], null, ['200']],
  ['post', '/api/v1/mailboxes', 'post_mailboxes', [], [], ['domain*', 'local_part*', 'name', 'quota_bytes'], ['201']],
  ['get', '/api/v1/mailboxes/{mailbox}', 'get_mailboxes_mailbox', ['mailbox'], [], null, ['200']],
  ['patch', '/api/v1/mailboxes/{mailbox}', 'patch_mailboxes_mailbox', ['mailbox'], [],
    ['enabled', 'local_part', 'name', 'quota_bytes'], ['200']],
  ['delete', '/api/v1/mailboxes/{mailbox}', 'delete_mailboxes_mailbox', ['mailbox'], [], null, ['204']],
  ['get', '/api/v1/mailboxes/{mailbox}/messages', 'get_mailboxes_mailbox_messages', ['mailbox'],
    ['from', 'hold', 'limit', 'offset', 'since', 'subject', 'unread'], null, ['200']],
  ['delete', '/api/v1/mailboxes/{mailbox}/messages', 'delete_mailboxes_mailbox_messages', ['mailbox'], [], null, ['200']],
  ['get', '/api/v1/mailboxes/{mailbox}/messages/{message}', 'get_mailboxes_mailbox_messages_message',
    ['mailbox', 'message'], [], null, ['200']],
  ['patch', '/api/v1/mailboxes/{mailbox}/messages/{message}', 'patch_mailboxes_mailbox_messages_message',
    ['mailbox', 'message'], [], ['read*'], ['200']],
  ['delete', '/api/v1/mailboxes/{mailbox}/messages/{message}', 'delete_mailboxes_mailbox_messages_message',
    ['mailbox', 'message'], [], null, ['204']],
  ['get', '/api/v1/mailboxes/{mailbox}/messages/{message}/raw', 'get_mailboxes_mailbox_messages_message_raw',
    ['mailbox', 'message'], [], null, ['200']],
  ['get', '/api/v1/mailboxes/{mailbox}/messages/{message}/attachments/{index}',
    'get_mailboxes_mailbox_messages_message_attachments_index', ['mailbox', 'message', 'index'], [], null, ['200']],
  ['get', '/api/v1/operator/overview', 'get_operator_overview', [], [], null, ['200']],
  ['get', '/api/v1/audit-logs', 'get_audit-logs', [], ['limit', 'offset', 'role', 'search', 'since'], null, ['200']],
  ['get', '/api/v1/email-logs', 'get_email-logs', [], ['limit', 'offset', 'outcome', 'search', 'since'], null, ['200']],
  ['get', '/metrics', 'get_metrics', [], [], null, ['200']],
  // Namespaces; a body marked with ? may be left out.
  ['get', '/api/v1/namespaces', 'get_namespaces', [], [], null, ['200']],
  ['post', '/api/v1/namespaces', 'post_namespaces', [], [], ['?', 'expires_in', 'name', 'quota_bytes'], ['201']],
  ['get', '/api/v1/namespaces/{namespace}', 'get_namespaces_namespace', ['namespace'], [], null, ['200']],
  ['patch', '/api/v1/namespaces/{namespace}', 'patch_namespaces_namespace', ['namespace'], [],
    ['expires_in', 'name', 'quota_bytes'], ['200']],
  ['delete', '/api/v1/namespaces/{namespace}', 'delete_namespaces_namespace', ['namespace'], [], null, ['204']],
  ['get', '/api/v1/namespaces/{namespace}/tokens', 'get_namespaces_namespace_tokens', ['namespace'], [], null, ['200']],
  ['post', '/api/v1/namespaces/{namespace}/tokens', 'post_namespaces_namespace_tokens', ['namespace'], [],
    ['?', 'access'], ['201']],
  ['delete', '/api/v1/namespaces/{namespace}/tokens/{token}', 'delete_namespaces_namespace_tokens_token',
    ['namespace', 'token'], [], null, ['204']],
  // Fault plans.
  ['get', '/api/v1/mailboxes/{mailbox}/faults', 'get_mailboxes_mailbox_faults', ['mailbox'], [], null, ['200']],
  ['put', '/api/v1/mailboxes/{mailbox}/faults', 'put_mailboxes_mailbox_faults', ['mailbox'], [], ['steps*'], ['200']],
  ['delete', '/api/v1/mailboxes/{mailbox}/faults', 'delete_mailboxes_mailbox_faults', ['mailbox'], [], null, ['204']],
];

const SCHEMAS = ['Error', 'Identity', 'Domain', 'Mailbox', 'Message', 'MessageDetail', 'Attachment', 'MessageList',
  'AuditLog', 'EmailLog', 'Overview', 'Namespace', 'NamespaceToken', 'NewNamespaceToken', 'FaultPlan', 'FaultStep'];

function resolve(schema) {
  if (!schema || typeof schema.$ref !== 'string') return schema;
  const name = schema.$ref.replace('#/components/schemas/', '');
  return DOC.components.schemas[name];
}

function* allOperations() {
  for (const [p, item] of Object.entries(DOC.paths)) {
    for (const m of METHODS) if (item[m]) yield [m, p, item[m]];
  }
}

// Every schema of the document with where it sits: the named ones, and the
// inline ones of parameters, request bodies and responses.
function* allSchemas() {
  for (const [name, s] of Object.entries(DOC.components.schemas)) yield [`#/components/schemas/${name}`, s];
  for (const [m, p, op] of allOperations()) {
    const at = `${m.toUpperCase()} ${p}`;
    for (const param of op.parameters || []) yield [`${at} parameter ${param.name}`, param.schema];
    for (const [type, media] of Object.entries(op.requestBody ? op.requestBody.content : {})) {
      yield [`${at} request ${type}`, media.schema];
    }
    for (const [status, res] of Object.entries(op.responses)) {
      for (const [type, media] of Object.entries(res.content || {})) {
        if (media.schema) yield [`${at} ${status} ${type}`, media.schema];
      }
    }
  }
}

// Walks a schema and its sub-schemas.
function* walk(where, schema) {
  if (!schema || typeof schema !== 'object') return;
  yield [where, schema];
  for (const [name, sub] of Object.entries(schema.properties || {})) yield* walk(`${where}.${name}`, sub);
  if (schema.items) yield* walk(`${where}[]`, schema.items);
  if (schema.additionalProperties && typeof schema.additionalProperties === 'object') {
    yield* walk(`${where}{}`, schema.additionalProperties);
  }
  for (const key of ['allOf', 'anyOf', 'oneOf']) {
    for (const [i, sub] of (schema[key] || []).entries()) yield* walk(`${where}.${key}[${i}]`, sub);
  }
}

test('is a valid OpenAPI 3.1 document', async () => {
  const { Validator } = await import('@seriousme/openapi-schema-validator');
  const validator = new Validator();
  // The validator resolves references in place: it gets its own copy.
  const result = await validator.validate(structuredClone(DOC));
  assert.equal(result.valid, true, JSON.stringify(result.errors, null, 2));
  assert.equal(validator.version, '3.1');
  // Every $ref resolves.
  assert.doesNotThrow(() => validator.resolveRefs());
});

test('is pretty-printed with two spaces and ends with a newline', () => {
  assert.equal(TEXT, `${JSON.stringify(DOC, null, 2)}\n`);
});

test('carries the header of this release', () => {
  assert.equal(DOC.openapi, '3.1.0');
  assert.equal(DOC.info.title, 'yav - Incoming mail server');
  assert.equal(DOC.info.version, '0.2.5');
  for (const point of [/receive-only/i, /one mailbox pool/, /agent tokens cannot change domains/i, /250/, /never sends or relays/]) {
    assert.match(DOC.info.description, point);
  }
  assert.deepEqual(DOC.servers, [{ url: 'https://yav.example' }]);
  assert.deepEqual(DOC.security, [{ bearerAuth: [] }]);
  assert.deepEqual(Object.keys(DOC.components.securitySchemes), ['bearerAuth']);
  assert.equal(DOC.components.securitySchemes.bearerAuth.type, 'http');
  assert.equal(DOC.components.securitySchemes.bearerAuth.scheme, 'bearer');
});

test('has the 19 paths, 34 operations and 16 schemas of the service', () => {
  assert.equal(Object.keys(DOC.paths).length, 19);
  const found = [...allOperations()].map(([m, p, op]) => [m, p, op.operationId]);
  assert.deepEqual(found.sort(), OPERATIONS.map(([m, p, id]) => [m, p, id]).sort());
  assert.deepEqual(Object.keys(DOC.components.schemas).sort(), [...SCHEMAS].sort());
});

test('declares the parameters and request bodies the client sends', () => {
  for (const [m, p, id, pathParams, queryParams, body] of OPERATIONS) {
    const op = DOC.paths[p][m];
    assert.equal(DOC.paths[p].parameters, undefined, `${p}: parameters belong to each operation`);
    const params = op.parameters || [];
    const names = (where) => params.filter((x) => x.in === where).map((x) => x.name).sort();
    assert.deepEqual(names('path'), [...pathParams].sort(), `${id} path parameters`);
    assert.deepEqual(names('query'), [...queryParams].sort(), `${id} query parameters`);
    assert.deepEqual(params.filter((x) => !['path', 'query'].includes(x.in)), [], `${id}: only path and query parameters`);
    for (const param of params) {
      assert.equal(param.required, param.in === 'path', `${id} ${param.name}: only path parameters are required`);
      assert.ok(param.description, `${id} ${param.name} needs a description`);
      assert.ok(param.schema && param.schema.type, `${id} ${param.name} needs a typed schema`);
    }
    if (body === null) {
      assert.equal(op.requestBody, undefined, `${id} takes no body`);
      continue;
    }
    const members = body.filter((b) => b !== '?');
    assert.equal(op.requestBody.required, !body.includes('?'), `${id} body`);
    assert.deepEqual(Object.keys(op.requestBody.content), ['application/json'], `${id} body media type`);
    const schema = resolve(op.requestBody.content['application/json'].schema);
    assert.deepEqual(Object.keys(schema.properties).sort(), members.map((b) => b.replace('*', '')).sort(), `${id} body members`);
    assert.deepEqual((schema.required || []).sort(), body.filter((b) => b.endsWith('*')).map((b) => b.slice(0, -1)).sort(),
      `${id} required body members`);
  }
});

test('declares the success and error statuses of every operation', () => {
  for (const [m, p, id, , , body, success] of OPERATIONS) {
    const op = DOC.paths[p][m];
    assert.ok(op.summary && op.description, `${id} needs a summary and a description`);
    for (const [status, res] of Object.entries(op.responses)) {
      assert.ok(res.description, `${id} ${status} needs a description`);
    }
    if (id === 'health') {
      assert.deepEqual(op.security, [], 'the health check needs no token');
      assert.deepEqual(Object.keys(op.responses).sort(), ['200', '503']);
      assert.equal(op.responses['503'].content, undefined, 'no body is declared for 503');
      continue;
    }
    if (id === 'get_metrics') {
      // Outside /api/v1: no parameters to refuse, no conflicts, no rate limit.
      assert.equal(op.security, undefined, 'the metrics use the global bearer requirement');
      assert.deepEqual(Object.keys(op.responses).sort(), ['200', '401', '403', '500']);
      assert.deepEqual(op.responses['200'].content, { 'text/plain': { schema: { type: 'string' } } });
      for (const status of ['401', '403', '500']) {
        assert.deepEqual(op.responses[status].content, { 'application/json': { schema: { $ref: '#/components/schemas/Error' } } },
          `${id} ${status} carries an Error body`);
      }
      continue;
    }
    assert.equal(op.security, undefined, `${id} uses the global bearer requirement`);
    const expected = [...success, ...COMMON, ...(body ? ['415'] : [])].sort();
    assert.deepEqual(Object.keys(op.responses).sort(), expected, `${id} statuses`);
    for (const status of [...COMMON, ...(body ? ['415'] : [])]) {
      assert.deepEqual(op.responses[status].content, { 'application/json': { schema: { $ref: '#/components/schemas/Error' } } },
        `${id} ${status} carries an Error body`);
    }
    for (const status of success) {
      const res = op.responses[status];
      if (status === '204') assert.equal(res.content, undefined, `${id} 204 has no body`);
      else assert.ok(res.content, `${id} ${status} has a body`);
    }
  }
  const download = (p) => Object.keys(DOC.paths[p].get.responses['200'].content);
  assert.deepEqual(download('/api/v1/mailboxes/{mailbox}/messages/{message}/raw'), ['message/rfc822']);
  assert.deepEqual(download('/api/v1/mailboxes/{mailbox}/messages/{message}/attachments/{index}'), ['application/octet-stream']);
});

test('closes every object schema to unlisted members', () => {
  let objects = 0;
  for (const [where, top] of allSchemas()) {
    for (const [at, schema] of walk(where, top)) {
      if (schema.properties || schema.additionalProperties !== undefined) {
        assert.equal(schema.type, 'object', `${at}: a schema with members is an object`);
      }
      if (schema.type !== 'object') continue;
      objects++;
      const extra = schema.additionalProperties;
      if (extra === false) continue;
      // The one kind of open object is a map (header name to values), which
      // lists no members and types its values.
      assert.ok(extra && typeof extra === 'object' && !schema.properties, `${at}: additionalProperties must be false`);
    }
  }
  assert.ok(objects >= 20, `only ${objects} object schemas found`);
});

test('keeps required members among the declared ones, and fits its examples to its schemas', () => {
  const ajv = new Ajv2020({ strict: true, allErrors: true });
  addFormats(ajv);
  // Named schemas are reachable under the document's own reference form.
  const rewrite = (value) => JSON.parse(JSON.stringify(value).replaceAll('"#/components/schemas/', '"contract#/$defs/'));
  ajv.addSchema({ $id: 'contract', $defs: rewrite(DOC.components.schemas) });
  let examples = 0;
  for (const [where, top] of allSchemas()) {
    for (const [at, schema] of walk(where, top)) {
      for (const name of schema.required || []) {
        assert.ok(schema.properties && schema.properties[name], `${at}: required ${name} is not a property`);
      }
    }
    const validate = ajv.compile(rewrite(top));
    for (const example of top.examples || []) {
      examples++;
      assert.ok(validate(example), `${where} example: ${ajv.errorsText(validate.errors)}`);
    }
  }
  for (const [m, p, op] of allOperations()) {
    const media = [
      ...Object.values(op.requestBody ? op.requestBody.content : {}),
      ...Object.values(op.responses).flatMap((r) => Object.values(r.content || {})),
    ];
    for (const { schema, example } of media) {
      if (example === undefined) continue;
      examples++;
      const validate = ajv.compile(rewrite(schema));
      assert.ok(validate(example), `${m.toUpperCase()} ${p} example: ${ajv.errorsText(validate.errors)}`);
    }
  }
  assert.ok(examples > 15, `only ${examples} examples checked`);
});

test('marks identifiers, log times and deletion references with their formats', () => {
  for (const name of ['Domain', 'Mailbox', 'Message', 'MessageDetail', 'AuditLog', 'EmailLog', 'Namespace',
    'NamespaceToken', 'NewNamespaceToken']) {
    assert.equal(DOC.components.schemas[name].properties.id.format, 'uuid', `${name}.id`);
  }
  for (const name of ['AuditLog', 'EmailLog']) {
    assert.equal(DOC.components.schemas[name].properties.created_at.format, 'date-time', `${name}.created_at`);
  }
  for (const [m, p, op] of allOperations()) {
    if (m !== 'delete') continue;
    for (const param of op.parameters.filter((x) => x.in === 'path')) {
      assert.equal(param.schema.format, 'uuid', `DELETE ${p} ${param.name} takes only UUIDs`);
    }
  }
  const messageDetail = DOC.components.schemas.MessageDetail;
  const message = DOC.components.schemas.Message;
  assert.deepEqual(Object.keys(messageDetail.properties).slice(0, 10), Object.keys(message.properties));
  assert.deepEqual(messageDetail.required.slice(0, message.required.length), message.required);
  assert.equal(message.required.includes('read_at'), false);
  assert.equal(messageDetail.required.includes('parse_warning'), false);
  assert.equal(DOC.components.schemas.Overview.required, undefined, 'no member of the overview is required');
});

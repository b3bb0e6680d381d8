// Contract test: one real request to every operation of the served OpenAPI
// document, against the running gateway with its PostgreSQL, ClickHouse and
// PII service; each answer's status must be documented and its body must
// validate against the documented schema. This keeps document and code from
// drifting apart.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import Ajv2020 from 'ajv/dist/2020.js';
import addFormats from 'ajv-formats';
import YAML from 'yaml';

import { startGateway } from './lib/gateway.mjs';
import { startUpstream } from './lib/peers.mjs';
import { startPII } from './lib/pii.mjs';

const DB = process.env.OSTRANE_TEST_DATABASE_URL;
const CH = process.env.OSTRANE_TEST_CLICKHOUSE_DSN;
const TENANT = '00000000-0000-0000-0000-000000000001'; // the development identity

const METHODS = ['get', 'post', 'put', 'delete'];
const pointer = (...parts) => parts.map((p) => String(p).replaceAll('~', '~0').replaceAll('/', '~1')).join('/');

describe('OpenAPI contract', { skip: !(DB && CH) && 'needs the PostgreSQL and ClickHouse of the test command' }, () => {
  let gw;
  let upstream;
  let pii;
  let doc;
  let ajv;
  const seen = new Set();

  before(async () => {
    upstream = await startUpstream();
    pii = await startPII();
    gw = await startGateway({
      env: {
        OSTRANE_DATABASE_URL: DB,
        OSTRANE_CLICKHOUSE_DSN: CH,
        OSTRANE_PII_ENABLED: 'true',
        OSTRANE_PII_SERVICE_ADDR: pii.addr,
        OSTRANE_PII_TIMEOUT_MS: '5000',
        OSTRANE_PROVIDERS_OPENAI_BASE_URL: upstream.url,
        OSTRANE_PROVIDERS_OPENAI_API_KEY: 'sk-test',
        // One caller sends every request here; the limiter is not under test.
        OSTRANE_RATE_LIMIT_DEFAULT_USER_RPM: '100000',
        OSTRANE_RATE_LIMIT_DEFAULT_USER_BURST: '10000',
        OSTRANE_RATE_LIMIT_DEFAULT_TENANT_RPM: '100000',
        OSTRANE_RATE_LIMIT_DEFAULT_TENANT_BURST: '10000',
      },
    });
    doc = YAML.parse(await (await gw.fetch('/docs/openapi.yaml')).text());
    ajv = new Ajv2020({ strict: false, allErrors: true });
    addFormats(ajv);
    ajv.addFormat('binary', true);
    ajv.addSchema(doc, 'openapi');
  });
  after(async () => {
    await gw?.stop();
    upstream?.close();
    await pii?.stop();
  });

  // Sends one request of operation `id` and checks its answer against the
  // document. Returns the parsed JSON body (or the raw text).
  async function call(id, { params = {}, query = '', body, want }) {
    const [route, method] = findOperation(id);
    const path = route.replace(/\{(\w+)\}/g, (_, k) => encodeURIComponent(params[k]));
    const init = { method: method.toUpperCase(), headers: { Authorization: 'Bearer dev' } };
    if (body !== undefined) {
      init.body = JSON.stringify(body);
      init.headers['Content-Type'] = 'application/json';
    }
    const r = await gw.fetch(path + query, init);
    const raw = Buffer.from(await r.arrayBuffer());
    assert.equal(r.status, want, `${id}: ${r.status} ${raw.toString().slice(0, 300)}`);
    const responses = doc.paths[route][method].responses;
    assert.ok(responses[String(r.status)], `${id}: status ${r.status} is not documented`);
    seen.add(id);
    const content = responses[String(r.status)].content;
    if (!content) {
      assert.equal(raw.length, 0, `${id}: documented without a body`);
      return null;
    }
    const type = (r.headers.get('content-type') || '').split(';')[0].trim();
    assert.ok(content[type], `${id}: content type ${type} is not documented`);
    if (type !== 'application/json') return raw;
    const value = JSON.parse(raw.toString());
    const ref = `openapi#/${pointer('paths', route, method, 'responses', String(r.status), 'content', type, 'schema')}`;
    const validate = ajv.getSchema(ref) || ajv.compile({ $ref: ref });
    assert.ok(validate(value), `${id}: ${ajv.errorsText(validate.errors)}\n${raw}`);
    return value;
  }

  function findOperation(id) {
    for (const [route, item] of Object.entries(doc.paths)) {
      for (const m of METHODS) if (item[m]?.operationId === id) return [route, m];
    }
    throw new Error(`operation ${id} is not documented`);
  }

  test('every documented operation answers as documented', async () => {
    await call('healthCheck', { want: 200 });
    await call('playgroundAnalyze', { body: { text: 'Bonjour Marie Dupont' }, want: 200 });
    await call('chatCompletions', { body: { model: 'gpt-4o-mini', messages: [{ role: 'user', content: 'Bonjour' }] }, want: 200 });
    await call('piiAnalyze', { body: { text: 'Ecrivez a marie.dupont@exemple.fr' }, want: 200 });

    const policy = await call('createPolicy', {
      body: { name: 'contrat', priority: 5, is_enabled: true, conditions: [{ field: 'user.department', operator: 'eq', value: 'rh' }], action: { provider: 'openai' } },
      want: 201,
    });
    await call('listPolicies', { want: 200 });
    await call('getPolicy', { params: { id: policy.ID }, want: 200 });
    await call('updatePolicy', { params: { id: policy.ID }, body: { name: 'contrat 2', action: { provider: 'openai' } }, want: 200 });
    await call('seedPolicyTemplate', { params: { template: 'hr' }, want: 201 });
    await call('deletePolicy', { params: { id: policy.ID }, want: 204 });

    const user = await call('createUser', { body: { email: `contrat-${Date.now()}@exemple.fr`, name: 'Contrat' }, want: 201 });
    await call('listUsers', { want: 200 });
    await call('getUser', { params: { id: user.id }, want: 200 });
    await call('updateUser', { params: { id: user.id }, body: { email: user.email, name: 'Contrat 2' }, want: 200 });
    await call('deleteUser', { params: { id: user.id }, want: 204 });

    await call('upsertFlag', { params: { name: 'billing_enabled' }, body: { enabled: true }, want: 200 });
    await call('listFlags', { want: 200 });
    await call('deleteFlag', { params: { name: 'billing_enabled' }, want: 204 });

    await call('getProviderStatus', { want: 200 });

    await call('upsertRateLimit', { params: { tenant_id: TENANT }, body: { requests_per_min: 6000, burst_size: 1000, user_rpm: 6000, user_burst: 1000, is_enabled: true }, want: 200 });
    await call('listRateLimits', { want: 200 });
    await call('getRateLimit', { params: { tenant_id: TENANT }, want: 200 });
    await call('deleteRateLimit', { params: { tenant_id: TENANT }, want: 204 });

    // The chat request above reaches the audit log within about a second.
    let logs;
    for (let i = 0; i < 50; i++) {
      logs = await call('getLogs', { query: '?limit=10', want: 200 });
      if (logs.Total > 0) break;
      await new Promise((r) => setTimeout(r, 100));
    }
    assert.ok(logs.Total > 0, 'the chat request was audited');
    await call('getCosts', { query: '?group_by=model', want: 200 });

    const entry = await call('createComplianceEntry', {
      body: { use_case_name: 'Assistant RH', legal_basis: 'consent', purpose: 'Courriers', retention_period: '12 mois' },
      want: 201,
    });
    await call('listComplianceEntries', { want: 200 });
    await call('getComplianceEntry', { params: { id: entry.id }, want: 200 });
    await call('updateComplianceEntry', {
      params: { id: entry.id },
      body: { use_case_name: 'Assistant RH', legal_basis: 'consent', purpose: 'Courriers RH', retention_period: '12 mois' },
      want: 200,
    });
    await call('classifyComplianceEntry', { params: { id: entry.id }, body: { answers: { q1: true, q2: false } }, want: 200 });
    const pdf = await call('reportArticle30', { want: 200 });
    assert.equal(pdf.subarray(0, 5).toString(), '%PDF-');
    await call('reportArticle30', { query: '?format=json', want: 200 });
    await call('reportAiAct', { want: 200 });
    await call('reportAiAct', { query: '?format=json', want: 200 });
    await call('reportDPIA', { params: { id: entry.id }, want: 200 });
    await call('gdprAccess', { params: { user_id: 'dev-user' }, want: 200 });
    await call('exportLogsCSV', { want: 200 });
    await call('gdprErase', { params: { user_id: 'nobody@exemple.fr' }, query: '?reason=contrat', want: 200 });
    await call('deleteComplianceEntry', { params: { id: entry.id }, want: 204 });

    const documented = Object.values(doc.paths).flatMap((item) => METHODS.filter((m) => item[m]).map((m) => item[m].operationId));
    assert.deepEqual(documented.filter((id) => !seen.has(id)), [], 'operations never exercised');
  });
});

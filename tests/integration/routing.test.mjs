// Tenant routing policies end to end: the policy endpoints of the admin API
// against the real PostgreSQL, and chat requests routed by those policies to
// mock upstreams (OpenAI, Anthropic, Azure, Ollama), with invalidation, the
// cache's time-to-live, the routing_enabled switch and the breaker.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import http from 'node:http';
import { after, before, describe, test } from 'node:test';

import { startGateway } from './lib/gateway.mjs';
import { startIdp, startUpstream } from './lib/peers.mjs';
import { startPII } from './lib/pii.mjs';

const DB = process.env.OSTRANE_TEST_DATABASE_URL;
const BODY = { model: 'gpt-4o-mini', messages: [{ role: 'user', content: 'Bonjour' }] };
const TTL_SECONDS = 2;

const psql = (sql) => execFileSync('psql', [DB, '-v', 'ON_ERROR_STOP=1', '-qAt', '-c', sql], { encoding: 'utf8' });

let seq = 0;
const newTenant = () => `it-routing-${process.pid}-${Date.now()}-${seq++}`;

function enableRouting(tenant) {
  psql(`INSERT INTO feature_flags (tenant_id, name, is_enabled) VALUES ('${tenant}', 'routing_enabled', true)`);
}

// A mock of the Anthropic messages API.
async function startAnthropic() {
  const requests = [];
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      requests.push({ url: req.url, headers: req.headers, body: JSON.parse(body || 'null') });
      res.setHeader('Content-Type', 'application/json');
      res.end(JSON.stringify({
        id: 'msg_1', type: 'message', role: 'assistant', model: 'claude-x',
        content: [{ type: 'text', text: 'Bonjour de Claude' }], stop_reason: 'end_turn',
        usage: { input_tokens: 5, output_tokens: 4 },
      }));
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    url: `http://127.0.0.1:${server.address().port}/v1`,
    requests,
    close() { server.closeAllConnections?.(); server.close(); },
  };
}

// The peers every gateway here talks to; `mode` steers the mock Ollama.
class Peers {
  async start() {
    this.idp = await startIdp();
    this.ollamaMode = 'ok';
    this.openai = await startUpstream((req, body) => (body?.model === 'bad-request' ? { status: 400 } : body?.model === 'fail-me' ? { status: 500 } : {}));
    this.ollama = await startUpstream(() => (this.ollamaMode === 'down' ? { status: 500 } : {}));
    this.azure = await startUpstream();
    this.anthropic = await startAnthropic();
    return this;
  }
  env({ anthropic = true } = {}) {
    return {
      ...this.idp.env(),
      OSTRANE_DATABASE_URL: DB,
      OSTRANE_ROUTING_CACHE_TTL_SECONDS: String(TTL_SECONDS),
      // One test user makes many calls; the limiter is not under test here.
      OSTRANE_RATE_LIMIT_DEFAULT_USER_RPM: '100000',
      OSTRANE_RATE_LIMIT_DEFAULT_USER_BURST: '10000',
      OSTRANE_PROVIDERS_OPENAI_BASE_URL: this.openai.url,
      OSTRANE_PROVIDERS_OPENAI_API_KEY: 'sk-openai',
      OSTRANE_PROVIDERS_OLLAMA_BASE_URL: this.ollama.url,
      OSTRANE_PROVIDERS_AZURE_API_KEY: 'az-key',
      OSTRANE_PROVIDERS_AZURE_RESOURCE_NAME: 'it-resource',
      OSTRANE_PROVIDERS_AZURE_DEPLOYMENT_ID: 'it-deploy',
      OSTRANE_PROVIDERS_AZURE_BASE_URL: this.azure.url.replace(/\/v1$/, ''),
      ...(anthropic ? {
        OSTRANE_PROVIDERS_ANTHROPIC_API_KEY: 'sk-ant',
        OSTRANE_PROVIDERS_ANTHROPIC_BASE_URL: this.anthropic.url,
      } : {}),
    };
  }
  // Which mock received how many chat requests.
  counts() {
    return {
      openai: this.openai.requests.length, ollama: this.ollama.requests.length,
      azure: this.azure.requests.length, anthropic: this.anthropic.requests.length,
    };
  }
  close() {
    for (const p of [this.openai, this.ollama, this.azure, this.anthropic, this.idp]) p?.close();
  }
}

function client(gw, idp) {
  const token = (tenant, roles, extra = {}) => idp.token({ tenant_id: tenant, realm_access: { roles }, ...extra });
  return {
    async admin(tenant, method, path, body, roles = ['admin']) {
      const r = await gw.fetch(`/v1/admin${path}`, {
        method,
        headers: { Authorization: `Bearer ${token(tenant, roles)}`, 'Content-Type': 'application/json' },
        body: body === undefined ? undefined : (typeof body === 'string' ? body : JSON.stringify(body)),
      });
      const text = await r.text();
      return { status: r.status, text, json: text ? JSON.parse(text) : null, headers: r.headers };
    },
    async chat(tenant, department, body = BODY) {
      const r = await gw.fetch('/v1/chat/completions', {
        method: 'POST',
        headers: { Authorization: `Bearer ${token(tenant, ['admin'], { department })}`, 'Content-Type': 'application/json' },
        body: JSON.stringify(body),
      });
      const text = await r.text();
      return { status: r.status, json: text ? JSON.parse(text) : null };
    },
  };
}

// Sends one chat request and names the mock that received it.
async function routedTo(peers, c, tenant, department, body) {
  const before = peers.counts();
  const r = await c.chat(tenant, department, body);
  assert.equal(r.status, 200, JSON.stringify(r.json));
  const after = peers.counts();
  const hit = Object.keys(after).filter((k) => after[k] > before[k]);
  return hit.join('+');
}

const POLICY = {
  name: 'Ops to Ollama',
  description: 'ops <team> & co',
  is_enabled: true,
  conditions: [{ field: 'user.department', operator: 'eq', value: 'ops' }],
  action: { provider: 'ollama', fallback_providers: ['openai'] },
};

describe('routing policies', { skip: !DB }, () => {
  let peers;
  let gw;
  let c;
  before(async () => {
    peers = await new Peers().start();
    gw = await startGateway({ env: peers.env() });
    c = client(gw, peers.idp);
  });
  after(async () => { await gw?.stop(); peers?.close(); });

  test('start-up builds the engine and mounts the admin API', () => {
    const started = gw.log('routing engine started');
    assert.ok(started);
    assert.equal(started.cache_ttl, TTL_SECONDS);
    assert.equal(gw.log('provider router initialised').routing_engine, true);
  });

  test('create, list, get, update and delete a policy', async () => {
    const t = newTenant();
    assert.deepEqual((await c.admin(t, 'GET', '/policies')).text, '{"data":null}\n');

    const created = await c.admin(t, 'POST', '/policies', POLICY);
    assert.equal(created.status, 201, created.text);
    assert.equal(created.headers.get('content-type'), 'application/json');
    const rule = created.json;
    assert.deepEqual(Object.keys(rule), ['ID', 'TenantID', 'Name', 'Description', 'Conditions', 'Action', 'Priority', 'IsEnabled', 'CreatedAt', 'UpdatedAt']);
    assert.equal(rule.TenantID, t);
    assert.equal(rule.Priority, 100);  // absent priority
    assert.equal(rule.IsEnabled, true);
    assert.deepEqual(rule.Conditions, POLICY.conditions);
    assert.deepEqual(rule.Action, POLICY.action);
    assert.ok(created.text.includes('ops \\u003cteam\\u003e \\u0026 co'), created.text);
    assert.match(rule.CreatedAt, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z$/);
    const logged = gw.logs().find((l) => l.msg === 'routing policy created' && l.id === rule.ID);
    assert.equal(logged?.tenant_id, t);

    const list = await c.admin(t, 'GET', '/policies');
    assert.equal(list.status, 200);
    assert.deepEqual(list.json.data.map((r) => r.ID), [rule.ID]);
    assert.deepEqual((await c.admin(t, 'GET', `/policies/${rule.ID}`)).json, rule);

    // The whole rule is replaced: priority 0 stays 0, absent is_enabled disables.
    const updated = await c.admin(t, 'PUT', `/policies/${rule.ID}`, { name: 'renamed', action: { provider: 'openai' } });
    assert.equal(updated.status, 200, updated.text);
    assert.equal(updated.json.Priority, 0);
    assert.equal(updated.json.IsEnabled, false);
    assert.equal(updated.json.Conditions, null);
    assert.deepEqual(updated.json.Action, { provider: 'openai' });
    assert.ok(gw.logs().find((l) => l.msg === 'routing policy updated' && l.id === rule.ID));
    assert.deepEqual((await c.admin(t, 'GET', '/policies')).json, { data: null });
    assert.equal((await c.admin(t, 'GET', `/policies/${rule.ID}`)).json.Name, 'renamed');

    const del = await c.admin(t, 'DELETE', `/policies/${rule.ID}`);
    assert.equal(del.status, 204);
    assert.equal(del.text, '');
    assert.ok(gw.logs().find((l) => l.msg === 'routing policy deleted' && l.id === rule.ID));
    const gone = await c.admin(t, 'DELETE', `/policies/${rule.ID}`);
    assert.equal(gone.status, 404);
    assert.deepEqual(gone.json.error, { type: 'not_found_error', message: 'policy not found', code: '' });
  });

  test('errors: bodies, validation, unknown IDs and templates, other tenants', async () => {
    const t = newTenant();
    const other = newTenant();
    const id = (await c.admin(other, 'POST', '/policies', POLICY)).json.ID;
    const cases = [
      ['POST', '/policies', '', 400, 'invalid JSON: EOF'],
      ['POST', '/policies', '{"name":', 400, 'invalid JSON: unexpected EOF'],
      ['POST', '/policies', { action: {} }, 400, 'name is required'],
      ['POST', '/policies', { name: 'x' }, 400, 'action.provider is required'],
      ['POST', '/policies', { name: 'x', action: { provider: 'openai' }, conditions: [{ field: 'user.role', operator: 'eq', value: 'a' }, { field: 'department', operator: 'eq', value: 'rh' }] }, 400, 'condition[1]: unknown field "department"'],
      ['POST', '/policies', { name: 'x', action: { provider: 'openai' }, conditions: [{ field: 'user.role', operator: 'like', value: 'a' }] }, 400, 'condition[0]: unknown operator "like"'],
      ['POST', '/policies', { name: 'x', action: { provider: 'openai' }, conditions: [{ field: 'request.model', operator: 'matches', value: '[gpt' }] }, 400, 'condition[0]: invalid pattern "[gpt": missing ]: [gpt'],
      ['PUT', `/policies/${id}`, POLICY, 404, 'policy not found'],
      ['GET', `/policies/${id}`, undefined, 404, 'policy not found'],
      ['DELETE', `/policies/${id}`, undefined, 404, 'policy not found'],
      ['GET', '/policies/no-such-id', undefined, 404, 'policy not found'],
      ['POST', '/policies/seed/legal', undefined, 400, 'unknown template "legal"; valid templates: hr, finance, engineering, catchall'],
    ];
    for (const [method, path, body, status, message] of cases) {
      const r = await c.admin(t, method, path, body);
      assert.equal(r.status, status, `${method} ${path} ${JSON.stringify(body)}: ${r.text}`);
      assert.equal(r.json.error.message, message);
    }
    // The other tenant's policy is untouched.
    assert.equal((await c.admin(other, 'GET', `/policies/${id}`)).json.Name, POLICY.name);
    // A known path with another method is 405.
    const r = await gw.fetch('/v1/admin/policies', { method: 'PATCH', headers: { Authorization: `Bearer ${peers.idp.token({ tenant_id: t, realm_access: { roles: ['admin'] } })}` } });
    assert.equal(r.status, 405);
  });

  test('who may call: a tenant first (401), then the admin role (403)', async () => {
    const t = newTenant();
    const routes = [['GET', '/policies'], ['POST', '/policies'], ['GET', '/policies/x'], ['PUT', '/policies/x'], ['DELETE', '/policies/x'], ['POST', '/policies/seed/legal']];
    for (const [method, path] of routes) {
      const body = method === 'GET' ? undefined : '{';
      const noTenant = await c.admin('', method, path, body, ['admin']);
      assert.equal(noTenant.status, 401, `${method} ${path}`);
      assert.deepEqual(noTenant.json.error, { type: 'authentication_error', message: 'missing authentication', code: 'invalid_api_key' });
      for (const roles of [['user'], ['auditor'], []]) {
        const r = await c.admin(t, method, path, body, roles);
        assert.equal(r.status, 403, `${method} ${path} ${roles}`);
        assert.deepEqual(r.json.error, { type: 'permission_error', message: 'admin role required', code: 'insufficient_permissions' });
      }
      const admin = await c.admin(t, method, path, body, ['user', 'ADMIN']);
      assert.ok(![401, 403].includes(admin.status), `${method} ${path}: ${admin.status}`);
    }
    // Nothing was written by the refused calls.
    assert.deepEqual((await c.admin(t, 'GET', '/policies')).json, { data: null });
  });

  test('seeded "engineering" sends engineering to Anthropic', async () => {
    const t = newTenant();
    enableRouting(t);
    const seeded = await c.admin(t, 'POST', '/policies/seed/engineering');
    assert.equal(seeded.status, 201, seeded.text);
    assert.equal(seeded.json.Name, 'Engineering — modèle avancé');
    assert.deepEqual(seeded.json.Action, { provider: 'anthropic', fallback_providers: ['openai'] });
    const line = gw.logs().find((l) => l.msg === 'routing template seeded' && l.rule_id === seeded.json.ID);
    assert.equal(line?.template, 'engineering');
    assert.equal(line?.tenant_id, t);

    assert.equal(await routedTo(peers, c, t, 'engineering'), 'anthropic');
    assert.equal(peers.anthropic.requests.at(-1).url, '/v1/messages');
    // Other departments are not matched: the static choice.
    assert.equal(await routedTo(peers, c, t, 'sales'), 'openai');
    // Seeding twice makes two policies.
    const again = await c.admin(t, 'POST', '/policies/seed/engineering');
    assert.notEqual(again.json.ID, seeded.json.ID);
    assert.equal((await c.admin(t, 'GET', '/policies')).json.data.length, 2);
  });

  test('"hr" needs medium sensitivity or more: a request without personal data is not matched', async () => {
    const t = newTenant();
    enableRouting(t);
    assert.equal((await c.admin(t, 'POST', '/policies/seed/hr')).status, 201);
    assert.equal(await routedTo(peers, c, t, 'rh'), 'openai');
  });

  test('a policy created through the API is seen by the very next request', async () => {
    const t = newTenant();
    enableRouting(t);
    assert.equal(await routedTo(peers, c, t, 'ops'), 'openai');  // caches "no rules"
    assert.equal((await c.admin(t, 'POST', '/policies', POLICY)).status, 201);
    assert.equal(await routedTo(peers, c, t, 'ops'), 'ollama');
  });

  test('a row changed directly in the table is seen within one time-to-live', async () => {
    const t = newTenant();
    enableRouting(t);
    const id = (await c.admin(t, 'POST', '/policies', POLICY)).json.ID;
    assert.equal(await routedTo(peers, c, t, 'ops'), 'ollama');
    psql(`UPDATE routing_rules SET action = '{"provider":"azure"}' WHERE id = '${id}'`);
    const changedAt = Date.now();
    let to;
    while (Date.now() - changedAt < 3 * TTL_SECONDS * 1000) {
      to = await routedTo(peers, c, t, 'ops');
      if (to === 'azure') break;
      assert.equal(to, 'ollama');
      await new Promise((r) => setTimeout(r, 100));
    }
    assert.equal(to, 'azure');
    assert.ok(Date.now() - changedAt < 2 * TTL_SECONDS * 1000 + 1000);
  });

  test('Azure is reached through a policy', async () => {
    const t = newTenant();
    enableRouting(t);
    await c.admin(t, 'POST', '/policies', { ...POLICY, action: { provider: 'azure' } });
    assert.equal(await routedTo(peers, c, t, 'ops'), 'azure');
    const sent = peers.azure.requests.at(-1);
    assert.equal(sent.url, '/openai/deployments/it-deploy/chat/completions?api-version=2024-02-01');
    assert.equal(sent.headers['api-key'], 'az-key');
  });

  test('with routing_enabled off the rules are ignored', async () => {
    const t = newTenant();
    await c.admin(t, 'POST', '/policies', { ...POLICY, conditions: [] });
    assert.equal(await routedTo(peers, c, t, 'ops'), 'openai');
    psql(`INSERT INTO feature_flags (tenant_id, name, is_enabled) VALUES ('${t}', 'routing_enabled', false)`);
    assert.equal(await routedTo(peers, c, t, 'ops'), 'openai');
  });

  test('a policy naming only unconfigured providers falls back to the static choice with a warning', async () => {
    const t = newTenant();
    enableRouting(t);
    await c.admin(t, 'POST', '/policies', { ...POLICY, action: { provider: 'mistral', fallback_providers: ['nowhere'] } });
    assert.equal(await routedTo(peers, c, t, 'ops'), 'openai');
    const warn = gw.logs().find((l) => l.msg === 'routing engine matched but providers not configured, using static rules' && l.provider === 'mistral');
    assert.equal(warn?.level, 'warn');
  });
});

describe('routing without an Anthropic key', { skip: !DB }, () => {
  test('"engineering" is answered by the OpenAI fallback, without a warning', async () => {
    const peers = await new Peers().start();
    const gw = await startGateway({ env: peers.env({ anthropic: false }) });
    try {
      const c = client(gw, peers.idp);
      const t = newTenant();
      enableRouting(t);
      assert.equal((await c.admin(t, 'POST', '/policies/seed/engineering')).status, 201);
      assert.equal(await routedTo(peers, c, t, 'engineering'), 'openai');
      assert.equal(gw.logs().filter((l) => l.level === 'warn' && /routing|provider/.test(l.msg)).length, 0, gw.stdout);
    } finally {
      await gw.stop();
      peers.close();
    }
  });
});

describe('routing and the breaker', { skip: !DB }, () => {
  let peers;
  let gw;
  let c;
  before(async () => {
    peers = await new Peers().start();
    gw = await startGateway({ env: peers.env() });
    c = client(gw, peers.idp);
  });
  after(async () => { await gw?.stop(); peers?.close(); });

  test('five upstream 400s do not open the breaker; five 500s do', async () => {
    const t = newTenant();
    for (let i = 0; i < 5; i++) {
      const r = await c.chat(t, 'ops', { ...BODY, model: 'bad-request' });
      assert.equal(r.status, 400);
      assert.equal(r.json.error.message, 'OpenAI rejected the request');
    }
    assert.equal(await routedTo(peers, c, t, 'ops'), 'openai');
    for (let i = 0; i < 5; i++) {
      assert.equal((await c.chat(t, 'ops', { ...BODY, model: 'fail-me' })).status, 502);
    }
    const before = peers.counts().openai;
    const r = await c.chat(t, 'ops');
    assert.equal(r.status, 502);
    assert.equal(r.json.error.message, 'circuit breaker open for provider openai');
    assert.equal(peers.counts().openai, before);
  });

  test('a policy chain walks past a failing provider, then skips its open circuit', async () => {
    const t = newTenant();
    enableRouting(t);
    await c.admin(t, 'POST', '/policies', { ...POLICY, action: { provider: 'ollama', fallback_providers: ['azure'] } });
    peers.ollamaMode = 'down';
    for (let i = 0; i < 5; i++) {
      assert.equal(await routedTo(peers, c, t, 'ops'), 'ollama+azure');
    }
    assert.equal(gw.logs().filter((l) => l.msg === 'provider failed, trying fallback' && l.provider === 'ollama').length, 5);
    // The circuit is open: straight to the fallback.
    assert.equal(await routedTo(peers, c, t, 'ops'), 'azure');
    const skip = gw.logs().find((l) => l.msg === 'circuit breaker open, skipping provider' && l.provider === 'ollama');
    assert.equal(skip?.level, 'warn');
  });
});

describe('routing on the sensitivity of the prompt', { skip: !DB }, () => {
  const peers = new Peers();
  let pii;
  let gw;
  let c;
  before(async () => {
    await peers.start();
    pii = await startPII();
    gw = await startGateway({
      env: { ...peers.env(), OSTRANE_PII_ENABLED: 'true', OSTRANE_PII_SERVICE_ADDR: pii.addr, OSTRANE_PII_TIMEOUT_MS: '5000' },
    });
    c = client(gw, peers.idp);
  });
  after(async () => {
    await gw?.stop();
    await pii?.stop();
    peers.close();
  });

  test('"hr" sends a department "rh" prompt holding personal data to ollama, with openai as fallback', async () => {
    const t = newTenant();
    enableRouting(t);
    psql(`INSERT INTO feature_flags (tenant_id, name, is_enabled) VALUES ('${t}', 'pii_enabled', true)`);
    assert.equal((await c.admin(t, 'POST', '/policies/seed/hr')).status, 201);
    const personal = {
      model: 'gpt-4o-mini',
      messages: [{ role: 'user', content: 'Prepare le dossier de Marie Dupont, IBAN FR76 3000 6000 0112 3456 7890 189' }],
    };
    assert.equal(await routedTo(peers, c, t, 'rh', personal), 'ollama');
    // The prompt left the gateway pseudonymised.
    const sent = peers.ollama.requests.at(-1).body.messages.at(-1).content;
    assert.doesNotMatch(sent, /Marie Dupont|FR76/);
    assert.match(sent, /\[PII:PERSON:[0-9a-f]{8}\]/);
    // Without personal data the policy does not match: the static choice.
    assert.equal(await routedTo(peers, c, t, 'rh'), 'openai');
    // Ollama failing: the policy's fallback answers.
    peers.ollamaMode = 'down';
    try {
      assert.equal(await routedTo(peers, c, t, 'rh', personal), 'openai+ollama');
    } finally {
      peers.ollamaMode = 'ok';
    }
  });
});

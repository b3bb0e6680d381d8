// The admin API's user directory, rate-limit overrides, feature flags,
// provider status, audit log and costs through the real binary, against the
// real PostgreSQL of the test command (and ClickHouse when it is given):
// who may call what, tenant isolation, and changes that the very next chat
// request sees.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { after, before, describe, test } from 'node:test';

import { startGateway } from './lib/gateway.mjs';
import { startIdp, startUpstream } from './lib/peers.mjs';

const DB = process.env.OSTRANE_TEST_DATABASE_URL;
const CH = process.env.OSTRANE_TEST_CLICKHOUSE_DSN;
const RUN = `${process.pid}-${Date.now()}`;
const CHAT = { model: 'gpt-4o-mini', messages: [{ role: 'user', content: 'Bonjour' }] };

function psql(sql) {
  return execFileSync('psql', [DB, '-v', 'ON_ERROR_STOP=1', '-qAt', '-c', sql], { encoding: 'utf8' }).trim();
}

// The roles a test caller can hold, each with its own user ID (separate
// per-user buckets).
function tokens(idp, tenant) {
  const t = (roles, sub, extra = {}) => idp.token({ tenant_id: tenant, realm_access: { roles }, sub, ...extra });
  return {
    admin: t(['admin'], `adm-${tenant}`),
    auditor: t(['auditor'], `aud-${tenant}`),
    user: t(['user'], `usr-${tenant}`),
    noTenant: t(['admin'], `nt-${tenant}`, { tenant_id: '' }),
  };
}

async function call(gw, method, path, token, body) {
  const headers = { Authorization: `Bearer ${token}` };
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  const r = await gw.fetch(`/v1/admin${path}`, {
    method, headers, body: body === undefined ? undefined : (typeof body === 'string' ? body : JSON.stringify(body)),
  });
  const text = await r.text();
  let json;
  try { json = text ? JSON.parse(text) : undefined; } catch { json = undefined; }
  return { status: r.status, text, json, type: r.headers.get('content-type') };
}

async function chat(gw, token, body = CHAT) {
  const r = await gw.fetch('/v1/chat/completions', {
    method: 'POST',
    headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  });
  const text = await r.text();
  return { status: r.status, text };
}

// A gateway with a real identity provider, the test database and a mock
// upstream, with default limits high enough that the tests' own admin calls
// are never throttled.
async function startStack(extraEnv = {}) {
  const idp = await startIdp();
  const upstream = await startUpstream();
  const gw = await startGateway({
    env: {
      ...idp.env(),
      OSTRANE_DATABASE_URL: DB,
      OSTRANE_PROVIDERS_OPENAI_BASE_URL: upstream.url,
      OSTRANE_PROVIDERS_OPENAI_API_KEY: 'sk-test',
      OSTRANE_RATE_LIMIT_DEFAULT_TENANT_BURST: '100000',
      OSTRANE_RATE_LIMIT_DEFAULT_USER_BURST: '100000',
      ...(CH ? { OSTRANE_CLICKHOUSE_DSN: CH } : {}),
      ...extraEnv,
    },
  });
  return {
    idp, upstream, gw,
    async stop() { await gw.stop(); upstream.close(); idp.close(); },
  };
}

function cleanup(...tenants) {
  for (const t of tenants) {
    psql(`DELETE FROM users WHERE tenant_id = '${t}'`);
    psql(`DELETE FROM rate_limit_configs WHERE tenant_id = '${t}'`);
    psql(`DELETE FROM feature_flags WHERE tenant_id = '${t}'`);
  }
}

describe('admin operations', { skip: !DB && 'OSTRANE_TEST_DATABASE_URL not set' }, () => {
  const A = `it-ops-a-${RUN}`;
  const B = `it-ops-b-${RUN}`;
  const R = `it-ops-r-${RUN}`;
  let s;
  let ta;
  let tb;
  let tr;
  before(async () => {
    s = await startStack();
    ta = tokens(s.idp, A);
    tb = tokens(s.idp, B);
    tr = tokens(s.idp, R);
  });
  after(async () => {
    await s?.stop();
    if (DB) {
      cleanup(A, B, R);
      psql(`DELETE FROM routing_rules WHERE tenant_id = '${R}'`);
    }
  });

  test('who may call each route: route × caller → status', async () => {
    // Read-only rows admit auditors; writes and the user directory need
    // "admin"; a token without a tenant is refused on tenant routes. Rows run
    // in order, the admin last, so the admin's writes happen once.
    const audit = CH ? 200 : 501;
    const policy = { name: 'p', is_enabled: false, action: { provider: 'openai' } };
    const rows = [
      { m: 'GET', p: '/policies', admin: 200, auditor: 403, user: 403, noTenant: 401 },
      { m: 'POST', p: '/policies', b: policy, admin: 201, auditor: 403, user: 403, noTenant: 401 },
      { m: 'GET', p: '/policies/00000000-0000-0000-0000-000000000000', admin: 404, auditor: 403, user: 403, noTenant: 401 },
      { m: 'PUT', p: '/policies/00000000-0000-0000-0000-000000000000', b: policy, admin: 404, auditor: 403, user: 403, noTenant: 401 },
      { m: 'DELETE', p: '/policies/00000000-0000-0000-0000-000000000000', admin: 404, auditor: 403, user: 403, noTenant: 401 },
      { m: 'POST', p: '/policies/seed/finance', admin: 201, auditor: 403, user: 403, noTenant: 401 },
      { m: 'GET', p: '/logs', admin: audit, auditor: audit, user: CH ? 403 : 501, noTenant: CH ? 401 : 501 },
      { m: 'GET', p: '/costs', admin: audit, auditor: audit, user: CH ? 403 : 501, noTenant: CH ? 401 : 501 },
      { m: 'GET', p: '/users', admin: 200, auditor: 403, user: 403, noTenant: 401 },
      { m: 'POST', p: '/users', b: { email: `role-${RUN}@x.fr`, name: 'R' }, admin: 201, auditor: 403, user: 403, noTenant: 401 },
      { m: 'GET', p: '/users/nobody', admin: 404, auditor: 403, user: 403, noTenant: 401 },
      { m: 'PUT', p: '/users/nobody', b: {}, admin: 404, auditor: 403, user: 403, noTenant: 401 },
      { m: 'DELETE', p: '/users/nobody', admin: 404, auditor: 403, user: 403, noTenant: 401 },
      // Not tenant-specific: a caller without a tenant but with a role is served.
      { m: 'GET', p: '/providers/status', admin: 200, auditor: 200, user: 403, noTenant: 200 },
      { m: 'GET', p: '/rate-limits', admin: 200, auditor: 403, user: 403, noTenant: 401 },
      { m: 'GET', p: `/rate-limits/${R}`, admin: 200, auditor: 403, user: 403, noTenant: 401 },
      { m: 'PUT', p: `/rate-limits/${R}`, b: { requests_per_min: 100000, burst_size: 100000, user_rpm: 100000, user_burst: 100000, is_enabled: true }, admin: 200, auditor: 403, user: 403, noTenant: 401 },
      { m: 'DELETE', p: `/rate-limits/${R}`, admin: 204, auditor: 403, user: 403, noTenant: 401 },
      // Another tenant's limits: refused even to its administrator's peers.
      { m: 'GET', p: `/rate-limits/${A}`, admin: 403, auditor: 403, user: 403, noTenant: 401 },
      { m: 'PUT', p: `/rate-limits/${A}`, b: { requests_per_min: 0, is_enabled: true }, admin: 403, auditor: 403, user: 403, noTenant: 401 },
      { m: 'DELETE', p: `/rate-limits/${A}`, admin: 403, auditor: 403, user: 403, noTenant: 401 },
      { m: 'GET', p: '/flags', admin: 200, auditor: 403, user: 403, noTenant: 401 },
      { m: 'PUT', p: '/flags/zero_retention', b: { enabled: true }, admin: 200, auditor: 403, user: 403, noTenant: 401 },
      { m: 'DELETE', p: '/flags/zero_retention', admin: 204, auditor: 403, user: 403, noTenant: 401 },
    ];
    const got = [];
    const want = [];
    for (const row of rows) {
      for (const who of ['user', 'auditor', 'noTenant', 'admin']) {
        const r = await call(s.gw, row.m, row.p, tr[who], row.b);
        got.push(`${row.m} ${row.p} as ${who}: ${r.status}`);
        want.push(`${row.m} ${row.p} as ${who}: ${row[who]}`);
        if (r.status === 403 && who !== 'admin') {
          assert.deepEqual(r.json.error, { type: 'permission_error', message: 'admin role required', code: 'insufficient_permissions' });
        }
      }
    }
    assert.deepEqual(got, want);
    // The tenant rule's own answer, distinct from the role refusal.
    const other = await call(s.gw, 'PUT', `/rate-limits/${A}`, tr.admin, { requests_per_min: 1 });
    assert.deepEqual(other.json.error, {
      type: 'permission_error', message: "cannot manage another tenant's rate limits", code: 'insufficient_permissions',
    });
  });

  test('user directory: create, read, update, delete, tenant isolation and the active flag', async () => {
    const post = (t, body) => call(s.gw, 'POST', '/users', t, body);
    const cases = [
      { name: 'e-mail and name only', body: { email: `ann-${RUN}@x.fr`, name: 'Ann' }, status: 201, want: { role: 'user', department: '', is_active: true } },
      { name: 'created inactive', body: { email: `bob-${RUN}@x.fr`, name: 'Bob', is_active: false, department: 'RH' }, status: 201, want: { is_active: false, department: 'RH' } },
      { name: 'no name', body: { email: `c-${RUN}@x.fr` }, status: 400, error: 'email and name are required' },
      { name: 'not JSON', body: '{', status: 400, errorPrefix: 'invalid JSON: ' },
      { name: 'same e-mail twice in a tenant', body: { email: `ann-${RUN}@x.fr`, name: 'Ann 2' }, status: 502, errorPrefix: 'failed to create user: ' },
    ];
    const ids = {};
    for (const c of cases) {
      const r = await post(ta.admin, c.body);
      assert.equal(r.status, c.status, `${c.name}: ${r.text}`);
      if (c.want) {
        for (const [k, v] of Object.entries(c.want)) assert.equal(r.json[k], v, `${c.name}: ${k}`);
        assert.equal(r.json.tenant_id, A);
        assert.deepEqual(Object.keys(r.json), ['id', 'tenant_id', 'email', 'name', 'department', 'role', 'is_active', 'created_at', 'updated_at']);
        ids[c.name] = r.json.id;
      }
      if (c.error) assert.equal(r.json.error.message, c.error, c.name);
      if (c.errorPrefix) assert.ok(r.json.error.message.startsWith(c.errorPrefix), `${c.name}: ${r.text}`);
    }
    // The same e-mail in another tenant is a different user.
    assert.equal((await post(tb.admin, { email: `ann-${RUN}@x.fr`, name: 'Ann B' })).status, 201);

    const bob = ids['created inactive'];
    const list = await call(s.gw, 'GET', '/users', ta.admin);
    assert.equal(list.status, 200);
    assert.deepEqual(list.json.data.map((u) => u.id), [bob, ids['e-mail and name only']], 'newest first, inactive included');

    // Another tenant's administrator sees nothing of tenant A.
    for (const [m, body] of [['GET'], ['PUT', { name: 'X' }], ['DELETE']]) {
      const r = await call(s.gw, m, `/users/${bob}`, tb.admin, body);
      assert.equal(r.status, 404, m);
      assert.deepEqual(r.json.error, { type: 'not_found_error', message: 'user not found', code: '' });
    }
    // A PUT without is_active reactivates.
    const put = await call(s.gw, 'PUT', `/users/${bob}`, ta.admin, { email: `bob-${RUN}@x.fr`, name: 'Bob', role: 'auditor' });
    assert.equal(put.status, 200, put.text);
    assert.equal(put.json.is_active, true);
    assert.equal(put.json.department, '', 'the whole record is replaced');
    assert.equal((await call(s.gw, 'GET', `/users/${bob}`, ta.admin)).json.role, 'auditor');

    const del = await call(s.gw, 'DELETE', `/users/${bob}`, ta.admin);
    assert.equal(del.status, 204);
    assert.equal(del.text, '');
    assert.equal((await call(s.gw, 'DELETE', `/users/${bob}`, ta.admin)).status, 404, 'second delete');
    assert.equal((await call(s.gw, 'GET', '/users', tb.admin)).json.data.length, 1);
  });

  test('flags: {} stores false, a global-only flag cannot be deleted, and the list holds the tenant and global flags', async () => {
    const global = `it_global_${RUN.replace(/-/g, '_')}`;
    psql(`INSERT INTO feature_flags (tenant_id, name, is_enabled) VALUES (NULL, '${global}', true)`);
    try {
      const put = await call(s.gw, 'PUT', '/flags/pii_enabled', ta.admin, {});
      assert.equal(put.status, 200, put.text);
      assert.equal(put.json.IsEnabled, false);
      assert.equal(put.json.TenantID, A);
      assert.deepEqual(Object.keys(put.json), ['ID', 'TenantID', 'Name', 'IsEnabled', 'CreatedAt', 'UpdatedAt']);
      assert.equal(psql(`SELECT is_enabled FROM feature_flags WHERE tenant_id = '${A}' AND name = 'pii_enabled'`), 'f');

      const del = await call(s.gw, 'DELETE', `/flags/${global}`, ta.admin);
      assert.equal(del.status, 404);
      assert.deepEqual(del.json.error, { type: 'not_found_error', message: 'feature flag not found', code: '' });
      assert.equal(psql(`SELECT count(*) FROM feature_flags WHERE tenant_id IS NULL AND name = '${global}'`), '1');

      const list = await call(s.gw, 'GET', '/flags', ta.admin);
      const mine = list.json.data.filter((f) => f.TenantID === A || f.Name === global).map((f) => `${f.TenantID}:${f.Name}`);
      assert.deepEqual(mine.sort(), [`:${global}`, `${A}:pii_enabled`]);
      const theirs = await call(s.gw, 'GET', '/flags', tb.admin);
      assert.ok(!theirs.json.data.some((f) => f.TenantID === A), "another tenant never sees A's flags");
    } finally {
      psql(`DELETE FROM feature_flags WHERE tenant_id IS NULL AND name = '${global}'`);
    }
  });

  test('provider status is a bare array', async () => {
    const r = await call(s.gw, 'GET', '/providers/status', ta.auditor);
    assert.equal(r.status, 200);
    assert.equal(r.type, 'application/json');
    assert.ok(Array.isArray(r.json));
    for (const st of r.json) assert.deepEqual(Object.keys(st).slice(0, 3), ['provider', 'state', 'failures']);
  });
});

describe('rate-limit overrides through the API', { skip: !DB && 'OSTRANE_TEST_DATABASE_URL not set' }, () => {
  test('a burst of 2 set on the own tenant makes the third chat request 429; the same PUT on another tenant is 403 and changes nothing', async () => {
    const A = `it-rl-a-${RUN}`;
    const B = `it-rl-b-${RUN}`;
    const s = await startStack();
    try {
      const ta = tokens(s.idp, A);
      const tb = tokens(s.idp, B);
      const body = { requests_per_min: 1, burst_size: 2, user_rpm: 100, user_burst: 100, is_enabled: true };
      // Tenant A's administrator cannot throttle tenant B. (Asked first: A's
      // own admin calls count against A's bucket.)
      const other = await call(s.gw, 'PUT', `/rate-limits/${B}`, ta.admin, body);
      assert.equal(other.status, 403, other.text);
      assert.equal(psql(`SELECT count(*) FROM rate_limit_configs WHERE tenant_id = '${B}'`), '0');

      const put = await call(s.gw, 'PUT', `/rate-limits/${A}`, ta.admin, body);
      assert.equal(put.status, 200, put.text);
      assert.deepEqual(put.json, { TenantID: A, RequestsPerMin: 1, BurstSize: 2, UserRPM: 100, UserBurst: 100, IsEnabled: true });
      assert.equal(s.gw.logs().filter((l) => l.msg === 'rate limit config updated' && l.tenant_id === A && l.rpm === 1).length, 1);
      const statuses = [];
      for (let i = 0; i < 3; i++) statuses.push((await chat(s.gw, ta.user)).status);
      assert.deepEqual(statuses, [200, 200, 429]);

      const bStatuses = [];
      for (let i = 0; i < 3; i++) bStatuses.push((await chat(s.gw, tb.user)).status);
      assert.deepEqual(bStatuses, [200, 200, 200]);

      // B's list holds no override (A's own reads are throttled by now).
      assert.deepEqual((await call(s.gw, 'GET', '/rate-limits', tb.admin)).json, { data: [] });
    } finally {
      await s.stop();
      cleanup(A, B);
    }
  });

  test('{"requests_per_min": 60} stores an unlimited tenant; without an override GET shows the defaults', async () => {
    const A = `it-rl-c-${RUN}`;
    const s = await startStack({ OSTRANE_RATE_LIMIT_DEFAULT_TENANT_BURST: '3', OSTRANE_RATE_LIMIT_DEFAULT_TENANT_RPM: '1' });
    try {
      const ta = tokens(s.idp, A);
      const defaults = await call(s.gw, 'GET', `/rate-limits/${A}`, ta.admin);
      assert.equal(defaults.status, 200);
      assert.deepEqual(defaults.json, { TenantID: A, RequestsPerMin: 1, BurstSize: 3, UserRPM: 100, UserBurst: 100000, IsEnabled: true });
      const put = await call(s.gw, 'PUT', `/rate-limits/${A}`, ta.admin, { requests_per_min: 60 });
      assert.deepEqual(put.json, { TenantID: A, RequestsPerMin: 60, BurstSize: 0, UserRPM: 0, UserBurst: 0, IsEnabled: false });
      assert.equal(psql(`SELECT requests_per_min || ',' || burst_size || ',' || is_enabled FROM rate_limit_configs WHERE tenant_id = '${A}'`), '60,0,false');
      // Far past the default burst of 3: the tenant is not limited at all.
      const statuses = await Promise.all(Array.from({ length: 10 }, () => chat(s.gw, ta.user).then((r) => r.status)));
      assert.deepEqual(statuses, Array(10).fill(200));
    } finally {
      await s.stop();
      cleanup(A);
    }
  });

  test('DELETE without a stored override is 404 and leaves the override in force in memory', async () => {
    const A = `it-rl-d-${RUN}`;
    // Loaded at start, then removed from the table behind the gateway's back.
    psql(`INSERT INTO rate_limit_configs (tenant_id, requests_per_min, burst_size, user_rpm, user_burst, is_enabled)
          VALUES ('${A}', 1, 2, 100, 100, true)`);
    const s = await startStack();
    try {
      psql(`DELETE FROM rate_limit_configs WHERE tenant_id = '${A}'`);
      const ta = tokens(s.idp, A);
      const del = await call(s.gw, 'DELETE', `/rate-limits/${A}`, ta.admin);
      assert.equal(del.status, 404);
      assert.deepEqual(del.json.error, { type: 'not_found_error', message: 'rate limit config not found', code: '' });
      assert.ok(!s.gw.log('rate limit config deleted'));
      // The in-memory override still applies (the DELETE took one token).
      const statuses = [];
      for (let i = 0; i < 2; i++) statuses.push((await chat(s.gw, ta.user)).status);
      assert.deepEqual(statuses, [200, 429]);
    } finally {
      await s.stop();
      cleanup(A);
    }
  });
});

// Statements on the test ClickHouse over its HTTP interface
// (OSTRANE_TEST_CLICKHOUSE_HTTP_URL, else the native port + 1 as
// scripts/ch-local.sh sets it up), as the DSN's user.
async function chQuery(sql) {
  const dsn = new URL(CH);
  const http = new URL(process.env.OSTRANE_TEST_CLICKHOUSE_HTTP_URL || `http://${dsn.hostname}:${Number(dsn.port) + 1}/`);
  http.searchParams.set('database', dsn.pathname.slice(1) || 'default');
  http.searchParams.set('user', decodeURIComponent(dsn.username || 'default'));
  http.searchParams.set('password', decodeURIComponent(dsn.password || ''));
  const r = await fetch(http, { method: 'POST', body: sql });
  const text = await r.text();
  if (!r.ok) throw new Error(`clickhouse: ${r.status} ${text}`);
  return text;
}

describe('audit log and costs through ClickHouse', { skip: !(DB && CH) && 'OSTRANE_TEST_DATABASE_URL or OSTRANE_TEST_CLICKHOUSE_DSN not set' }, () => {
  const L = `it-logs-${RUN}`;
  const C = `it-chat-${RUN}`;
  const BASE = Date.UTC(2026, 0, 10, 0, 0, 0);
  const at = (i) => new Date(BASE + i * 1000).toISOString().replace('T', ' ').slice(0, 19);
  let s;
  let tl;
  before(async () => {
    // 60 records one second apart: fx-0 oldest, fx-59 newest; two models,
    // providers and departments in turn.
    const rows = Array.from({ length: 60 }, (_, i) => [
      `'fx-${i}'`, `'${L}'`, "'u1'", `'${at(i)}'`, `'m-${i % 2 ? 'b' : 'a'}'`, `'m-${i % 2 ? 'b' : 'a'}'`,
      `'${i % 3 ? 'openai' : 'anthropic'}'`, `'${i % 2 ? 'rh' : 'it'}'`, "'user'", "'h'", "'h'", "''", "'none'",
      1, 1, 2, 0.5, 10, "'ok'", "''", 0, 0,
    ].join(','));
    await chQuery(`INSERT INTO audit_logs VALUES ${rows.map((r) => `(${r})`).join(',')}`);
    s = await startStack();
    tl = tokens(s.idp, L);
  });
  after(async () => {
    await s?.stop();
    if (CH) await chQuery(`ALTER TABLE audit_logs DELETE WHERE tenant_id IN ('${L}', '${C}')`).catch(() => {});
  });

  test('paging, bounds and filters of /logs', async () => {
    const ids = (r) => (r.json.Data || []).map((e) => e.RequestID);
    const fx = (from, to) => Array.from({ length: from - to + 1 }, (_, k) => `fx-${from - k}`);
    const cases = [
      { q: 'limit=500', want: fx(59, 10) },
      { q: 'limit=10&offset=10', want: fx(49, 40) },
      { q: 'limit=200', want: fx(59, 0) },
      { q: 'limit=abc&offset=-1', want: fx(59, 10) },
      { q: `start=${encodeURIComponent(at(55).replace(' ', 'T'))}Z`, want: fx(59, 55) },
      { q: `start=${encodeURIComponent(at(55).replace(' ', 'T'))}%2B01:00`, want: fx(59, 0).slice(0, 50) },
      { q: `start=not-a-time&end=${at(5).replace(' ', 'T')}Z`, want: fx(5, 0) },
      { q: 'provider=anthropic&limit=3', want: ['fx-57', 'fx-54', 'fx-51'] },
    ];
    for (const c of cases) {
      const r = await call(s.gw, 'GET', `/logs?${c.q}`, tl.auditor);
      assert.equal(r.status, 200, `${c.q}: ${r.text}`);
      assert.deepEqual(ids(r), c.want, c.q);
      assert.equal(r.json.Total, c.want.length, c.q);
    }
    const one = (await call(s.gw, 'GET', '/logs?limit=1', tl.admin)).json.Data[0];
    assert.deepEqual(Object.keys(one).slice(0, 4), ['RequestID', 'TenantID', 'UserID', 'Timestamp']);
    assert.equal(one.Timestamp, new Date(BASE + 59000).toISOString().replace('.000Z', 'Z'));
    // Another tenant reads none of it.
    const other = await call(s.gw, 'GET', '/logs', tokens(s.idp, `${L}-other`).admin);
    assert.deepEqual(other.json, { Data: null, Total: 0 });
  });

  test('costs grouped by model, department and provider', async () => {
    const cases = [
      { q: 'group_by=model', want: [['m-a', 60, 15, 30], ['m-b', 60, 15, 30]] },
      { q: 'group_by=department', want: [['it', 60, 15, 30], ['rh', 60, 15, 30]] },
      { q: 'group_by=nonsense', want: [['anthropic', 40, 10, 20], ['openai', 80, 20, 40]] },
      { q: `group_by=model&start=${at(58).replace(' ', 'T')}Z`, want: [['m-a', 2, 0.5, 1], ['m-b', 2, 0.5, 1]] },
    ];
    for (const c of cases) {
      const r = await call(s.gw, 'GET', `/costs?${c.q}`, tl.auditor);
      assert.equal(r.status, 200, `${c.q}: ${r.text}`);
      assert.deepEqual(r.json.Data.map((d) => [d.Key, d.TotalTokens, d.TotalCostUSD, d.RequestCount]), c.want, c.q);
    }
  });

  test('the records the chat requests just wrote come back newest first', async () => {
    const tc = tokens(s.idp, C);
    const sent = [];
    for (let i = 0; i < 2; i++) {
      if (i > 0) await new Promise((r) => setTimeout(r, 1100)); // records are dated to the second
      const id = `it-chat-${RUN}-${i}`;
      const r = await s.gw.fetch('/v1/chat/completions', {
        method: 'POST',
        headers: { Authorization: `Bearer ${tc.user}`, 'Content-Type': 'application/json', 'X-Request-Id': id },
        body: JSON.stringify(CHAT),
      });
      assert.equal(r.status, 200, await r.text());
      sent.push(id);
    }
    // The writer flushes in batches (at least once a second).
    let got = [];
    for (let tries = 0; tries < 50 && got.length < 2; tries++) {
      await new Promise((r) => setTimeout(r, 100));
      const r = await call(s.gw, 'GET', '/logs', tc.auditor);
      assert.equal(r.status, 200, r.text);
      got = r.json.Data || [];
    }
    assert.deepEqual(got.map((e) => e.RequestID), [...sent].reverse());
    assert.ok(got.every((e) => e.TenantID === C && e.Provider === 'openai' && e.Status === 'ok'));
  });
});

describe('routing managed only through the admin API', { skip: !DB && 'OSTRANE_TEST_DATABASE_URL not set' }, () => {
  test('a policy and the routing_enabled flag steer the next chat request, with fallback', async () => {
    const T = `it-route-${RUN}`;
    const idp = await startIdp();
    let ollamaDown = false;
    const openai = await startUpstream();
    const ollama = await startUpstream(() => (ollamaDown ? { status: 500 } : {}));
    const mistral = await startUpstream();
    const gw = await startGateway({
      env: {
        ...idp.env(),
        OSTRANE_DATABASE_URL: DB,
        OSTRANE_PROVIDERS_OPENAI_BASE_URL: openai.url,
        OSTRANE_PROVIDERS_OPENAI_API_KEY: 'sk-test',
        OSTRANE_PROVIDERS_OLLAMA_BASE_URL: ollama.url,
        OSTRANE_PROVIDERS_MISTRAL_BASE_URL: mistral.url,
        OSTRANE_PROVIDERS_MISTRAL_API_KEY: 'mk-test',
      },
    });
    const t = tokens(idp, T);
    const served = [];
    // Which upstream answered each chat request.
    const send = async () => {
      const before = [openai, ollama, mistral].map((u) => u.requests.length);
      const r = await chat(gw, t.user);
      assert.equal(r.status, 200, r.text);
      const after = [openai, ollama, mistral].map((u) => u.requests.length);
      served.push(['openai', 'ollama', 'mistral'].filter((_, i) => after[i] > before[i]).join('+'));
    };
    try {
      await send(); // static choice for gpt-4o-mini
      const policy = await call(gw, 'POST', '/policies', t.admin, {
        name: 'local first', priority: 1, is_enabled: true, conditions: [],
        action: { provider: 'ollama', fallback_providers: ['mistral'] },
      });
      assert.equal(policy.status, 201, policy.text);
      await send(); // the flag is off: the policy is not consulted
      assert.equal((await call(gw, 'PUT', '/flags/routing_enabled', t.admin, { enabled: true })).status, 200);
      await send(); // the very next request follows the policy
      ollamaDown = true;
      await send(); // ollama fails, its fallback answers
      assert.ok(gw.logs().some((l) => l.msg === 'provider failed, trying fallback' && l.provider === 'ollama'));
      assert.equal((await call(gw, 'PUT', '/flags/routing_enabled', t.admin, {})).status, 200);
      await send(); // {} turns the flag off again
      assert.deepEqual(served, ['openai', 'openai', 'ollama', 'ollama+mistral', 'openai']);
    } finally {
      await gw.stop();
      for (const u of [openai, ollama, mistral]) u.close();
      idp.close();
      psql(`DELETE FROM routing_rules WHERE tenant_id = '${T}'`);
      cleanup(T);
    }
  });
});

describe('admin operations without audit logging', { skip: !DB && 'OSTRANE_TEST_DATABASE_URL not set' }, () => {
  test('/logs and /costs answer 501 with an empty code, before any caller check', async () => {
    const T = `it-noaudit-${RUN}`;
    const s = await startStack({ OSTRANE_CLICKHOUSE_DSN: '' });
    try {
      assert.ok(s.gw.log('clickhouse.dsn not set — audit logging disabled'));
      const t = tokens(s.idp, T);
      for (const path of ['/logs', '/costs?group_by=model']) {
        for (const who of ['admin', 'auditor', 'user']) {
          const r = await call(s.gw, 'GET', path, t[who]);
          assert.equal(r.status, 501, `${path} as ${who}`);
          assert.deepEqual(r.json.error, { type: 'not_implemented', message: 'audit logging not enabled', code: '' });
        }
      }
      // Everything else still works.
      assert.equal((await call(s.gw, 'GET', '/users', t.admin)).status, 200);
    } finally {
      await s.stop();
    }
  });
});

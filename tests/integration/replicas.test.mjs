// Three gateway replicas on loopback sharing one PostgreSQL and one Redis:
// one user's requests spread round-robin across them spend from the same
// buckets; rate-limit and policy changes made through one replica reach the
// others within a second; a Redis outage falls back to each replica's own
// buckets and ends with exact limits again.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { after, before, describe, test } from 'node:test';

import { startGateway } from './lib/gateway.mjs';
import { startIdp, startUpstream } from './lib/peers.mjs';
import { Redis, redisAvailable } from './lib/redis.mjs';

const DB = process.env.OSTRANE_TEST_DATABASE_URL;
const BODY = JSON.stringify({ model: 'gpt-4o-mini', messages: [{ role: 'user', content: 'Bonjour' }] });
const RUN = `${process.pid}-${Date.now()}`;

function post(gw, token) {
  return gw.fetch('/v1/chat/completions', {
    method: 'POST',
    headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
    body: BODY,
  }).then(async (r) => { await r.arrayBuffer(); return r.status; });
}

// `n` requests at once, request i on replica i mod 3; the status counts.
async function spread(gws, token, n) {
  const statuses = await Promise.all(Array.from({ length: n }, (_, i) => post(gws[i % gws.length], token)));
  const count = (s) => statuses.filter((x) => x === s).length;
  return { ok: count(200), limited: count(429), other: n - count(200) - count(429) };
}

async function startReplicas(idp, upstream, extraEnv, ollama) {
  return Promise.all([0, 1, 2].map(() => startGateway({
    env: {
      ...idp.env(),
      OSTRANE_DATABASE_URL: DB,
      OSTRANE_PROVIDERS_OPENAI_BASE_URL: upstream.url,
      ...(ollama ? { OSTRANE_PROVIDERS_OLLAMA_BASE_URL: ollama.url } : {}),
      // One token a minute after the burst: whatever is admitted beyond the
      // burst during a run would be a fault, not a refill.
      OSTRANE_RATE_LIMIT_DEFAULT_USER_RPM: '1',
      ...extraEnv,
    },
  })));
}

const psql = (sql) => execFileSync('psql', [DB, '-v', 'ON_ERROR_STOP=1', '-qAt', '-c', sql], { encoding: 'utf8' });

const warnings = (gw) => gw.logs().filter((l) => l.msg === 'rate limit: Redis unavailable — using in-process buckets');

describe('replicas sharing Redis', { skip: !DB || !redisAvailable() }, () => {
  let idp;
  let upstream;
  let redis;
  let ollama;
  let gws = [];
  // Each test its own tenant and user, so that no bucket carries over.
  const token = (name) => idp.token({ tenant_id: `it-${name}-${RUN}`, sub: `${name}-${RUN}` });

  before(async () => {
    idp = await startIdp();
    upstream = await startUpstream();
    ollama = await startUpstream();
    redis = await new Redis().start();
    // A generous reply time-out: the sanitizer build under a burst of
    // requests must not fall back by accident.
    gws = await startReplicas(idp, upstream, { OSTRANE_REDIS_URL: `${redis.url}?timeout_ms=250` }, ollama);
  });
  after(async () => {
    await Promise.all(gws.map((g) => g.stop()));
    await redis?.close();
    upstream?.close();
    ollama?.close();
    idp?.close();
  });

  // An admin API call by the tenant's administrator on `gw`.
  const admin = async (gw, tenant, method, path, body) => {
    const r = await gw.fetch(`/v1/admin${path}`, {
      method,
      headers: {
        Authorization: `Bearer ${idp.token({ tenant_id: tenant, sub: `admin-${RUN}`, realm_access: { roles: ['admin'] } })}`,
        'Content-Type': 'application/json',
      },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    return { status: r.status, text: await r.text() };
  };

  test('1,000 requests of one user across three replicas admit exactly the burst of 20', async () => {
    const tok = token('thousand');
    const got = await spread(gws, tok, 1000);
    assert.deepEqual(got, { ok: 20, limited: 980, other: 0 });
    for (const gw of gws) assert.ok(gw.log('rate limits shared through Redis'));
    // A refusal from the shared buckets is the usual 429 envelope.
    const r = await gws[1].fetch('/v1/chat/completions', {
      method: 'POST',
      headers: { Authorization: `Bearer ${tok}`, 'Content-Type': 'application/json', 'X-Request-Id': 'shared-429' },
      body: BODY,
    });
    assert.equal(r.status, 429);
    assert.equal(r.headers.get('retry-after'), '1');
    assert.equal(r.headers.get('x-request-id'), 'shared-429');
    assert.deepEqual((await r.json()).error, {
      type: 'rate_limit_error', message: 'rate limit exceeded — try again later', code: 'rate_limit_exceeded',
    });
  });

  test('100 simultaneous requests: 20 with Redis, up to 60 without (side by side)', async (t) => {
    const shared = await spread(gws, token('hundred'), 100);
    const alone = await startReplicas(idp, upstream, {});
    let separate;
    try {
      separate = await spread(alone, token('hundred-alone'), 100);
    } finally {
      await Promise.all(alone.map((g) => g.stop()));
    }
    t.diagnostic(`3 replicas, user burst 20, 100 simultaneous requests: with Redis ${shared.ok} x 200 / ${shared.limited} x 429; without Redis ${separate.ok} x 200 / ${separate.limited} x 429`);
    assert.deepEqual(shared, { ok: 20, limited: 80, other: 0 });
    assert.equal(separate.other, 0);
    assert.ok(separate.ok > 20 && separate.ok <= 60, `without Redis: ${separate.ok}`);
  });

  test('a rate-limit PUT on replica 1 is in force on replicas 2 and 3 within a second; so is its DELETE', async () => {
    const tenant = `it-override-${RUN}`;
    let probes = 0;
    // Three sequential requests of a fresh user on `gw`: the third is refused
    // once the override (user burst 2) is in force there.
    const inForce = async (gw) => {
      const tok = idp.token({ tenant_id: tenant, sub: `probe-${probes++}-${RUN}` });
      const got = [];
      for (let i = 0; i < 3; i++) got.push(await post(gw, tok));
      return got[2] === 429;
    };
    // Within a second of `since`, `gw` answers `want`.
    const reaches = async (gw, want, since) => {
      while ((await inForce(gw)) !== want) {
        assert.ok(Date.now() - since < 1000, `not in force on ${gw.base} within a second`);
        await new Promise((r) => setTimeout(r, 20));
      }
    };
    assert.equal(await inForce(gws[2]), false);
    try {
      const put = await admin(gws[0], tenant, 'PUT', `/rate-limits/${tenant}`,
        { requests_per_min: 1000, burst_size: 200, user_rpm: 1, user_burst: 2, is_enabled: true });
      assert.equal(put.status, 200, put.text);
      const start = Date.now();
      await reaches(gws[1], true, start);
      await reaches(gws[2], true, start);

      const del = await admin(gws[0], tenant, 'DELETE', `/rate-limits/${tenant}`);
      assert.equal(del.status, 204, del.text);
      const removed = Date.now();
      await reaches(gws[1], false, removed);
      await reaches(gws[2], false, removed);
    } finally {
      psql(`DELETE FROM rate_limit_configs WHERE tenant_id = '${tenant}'`);
    }
  });

  test('a policy created on replica 1 steers the next request served by replica 3', async () => {
    const tenant = `it-policy-${RUN}`;
    psql(`INSERT INTO feature_flags (tenant_id, name, is_enabled) VALUES ('${tenant}', 'routing_enabled', true)`);
    const chat = (gw) => post(gw, idp.token({ tenant_id: tenant, sub: `chat-${RUN}`, department: 'ops' }));
    // Replica 3 has the tenant's (empty) rules cached: static routing to OpenAI.
    const before = ollama.requests.length;
    assert.equal(await chat(gws[2]), 200);
    assert.equal(ollama.requests.length, before);
    const created = await admin(gws[0], tenant, 'POST', '/policies', {
      name: 'Ops to Ollama', is_enabled: true,
      conditions: [{ field: 'user.department', operator: 'eq', value: 'ops' }],
      action: { provider: 'ollama' },
    });
    assert.equal(created.status, 201, created.text);
    const start = Date.now();
    for (;;) {
      assert.equal(await chat(gws[2]), 200);
      if (ollama.requests.length > before) break;
      assert.ok(Date.now() - start < 1000, 'policy not in force on replica 3 within a second');
      await new Promise((r) => setTimeout(r, 20));
    }
  });

  test('a replica whose notification connection was cut reloads overrides and rules when it reconnects', async () => {
    const tenant = `it-resync-${RUN}`;
    psql(`INSERT INTO feature_flags (tenant_id, name, is_enabled) VALUES ('${tenant}', 'routing_enabled', true)`);
    const chat = (gw, sub) => post(gw, idp.token({ tenant_id: tenant, sub: `${sub}-${RUN}`, department: 'ops' }));
    const before = ollama.requests.length;
    assert.equal(await chat(gws[2], 'first'), 200);  // empty rules now cached
    assert.equal(ollama.requests.length, before);
    try {
      // Changed behind the replicas' backs: no announcement at all.
      psql(`INSERT INTO rate_limit_configs (tenant_id, requests_per_min, burst_size, user_rpm, user_burst, is_enabled)
            VALUES ('${tenant}', 1000, 200, 1, 1, true)`);
      psql(`INSERT INTO routing_rules (tenant_id, name, conditions, action, priority, is_enabled) VALUES
            ('${tenant}', 'ops', '[{"field":"user.department","operator":"eq","value":"ops"}]', '{"provider":"ollama"}', 10, true)`);
      const cut = psql(`SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE query = 'LISTEN "ostrane_changes"'`);
      assert.equal(cut.trim(), '3');
      for (const gw of gws) await gw.waitForLog('notification listener reconnected', 5000);
      // The override (user burst 1) and the rule are both in force on replica 3.
      const statuses = [await chat(gws[2], 'second'), await chat(gws[2], 'second')];
      assert.deepEqual(statuses, [200, 429]);
      assert.equal(ollama.requests.length, before + 1);
    } finally {
      psql(`DELETE FROM rate_limit_configs WHERE tenant_id = '${tenant}'`);
      psql(`DELETE FROM routing_rules WHERE tenant_id = '${tenant}'`);
    }
  });

  test('Redis stopped mid-run: requests keep flowing, one warning per replica, exact again after', async () => {
    await redis.stop();
    // Ten requests per replica, within each replica's own burst of 20.
    const during = await spread(gws, token('outage'), 30);
    assert.deepEqual(during, { ok: 30, limited: 0, other: 0 });
    const more = await spread(gws, token('outage-2'), 30);
    assert.deepEqual(more, { ok: 30, limited: 0, other: 0 });
    for (const gw of gws) assert.equal(warnings(gw).length, 1, gw.stdout);

    await redis.start();
    // Traffic brings every replica back to the shared buckets.
    const warm = token('warm-up');
    const deadline = Date.now() + 10000;
    while (Date.now() < deadline &&
      !gws.every((g) => g.log('rate limit: Redis available again — shared buckets in force'))) {
      await spread(gws, warm, 30);
      await new Promise((r) => setTimeout(r, 50));
    }
    for (const gw of gws) assert.ok(gw.log('rate limit: Redis available again — shared buckets in force'));
    const after = await spread(gws, token('after'), 100);
    assert.deepEqual(after, { ok: 20, limited: 80, other: 0 });
    for (const gw of gws) assert.equal(warnings(gw).length, 1, gw.stdout);
  });
});

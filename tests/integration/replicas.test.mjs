// Three gateway replicas on loopback sharing one PostgreSQL and one Redis:
// one user's requests spread round-robin across them spend from the same
// buckets; a Redis outage falls back to each replica's own buckets and ends
// with exact limits again.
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

async function startReplicas(idp, upstream, extraEnv) {
  return Promise.all([0, 1, 2].map(() => startGateway({
    env: {
      ...idp.env(),
      OSTRANE_DATABASE_URL: DB,
      OSTRANE_PROVIDERS_OPENAI_BASE_URL: upstream.url,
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
  let gws = [];
  // Each test its own tenant and user, so that no bucket carries over.
  const token = (name) => idp.token({ tenant_id: `it-${name}-${RUN}`, sub: `${name}-${RUN}` });

  before(async () => {
    idp = await startIdp();
    upstream = await startUpstream();
    redis = await new Redis().start();
    // A generous reply time-out: the sanitizer build under a burst of
    // requests must not fall back by accident.
    gws = await startReplicas(idp, upstream, { OSTRANE_REDIS_URL: `${redis.url}?timeout_ms=250` });
  });
  after(async () => {
    await Promise.all(gws.map((g) => g.stop()));
    await redis?.close();
    upstream?.close();
    idp?.close();
  });

  test('1,000 requests of one user across three replicas admit exactly the burst of 20', async () => {
    const got = await spread(gws, token('thousand'), 1000);
    assert.deepEqual(got, { ok: 20, limited: 980, other: 0 });
    for (const gw of gws) assert.ok(gw.log('rate limits shared through Redis'));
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

  test('a rate-limit override changed through replica 1 is in force on replicas 2 and 3 within a second', async () => {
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
    assert.equal(await inForce(gws[1]), false);
    try {
      // What the rate-limit endpoint of replica 1 does after its write.
      psql(`INSERT INTO rate_limit_configs (tenant_id, requests_per_min, burst_size, user_rpm, user_burst, is_enabled)
            VALUES ('${tenant}', 1000, 200, 1, 2, true)`);
      psql(`SELECT pg_notify('ostrane_changes', '{"kind":"rate_limit","tenant_id":"${tenant}","origin":"replica-1"}')`);
      const start = Date.now();
      for (const gw of [gws[1], gws[2]]) {
        while (!(await inForce(gw))) {
          assert.ok(Date.now() - start < 1000, 'override not in force within a second');
          await new Promise((r) => setTimeout(r, 20));
        }
      }
      // Removal travels the same way.
      psql(`DELETE FROM rate_limit_configs WHERE tenant_id = '${tenant}'`);
      psql(`SELECT pg_notify('ostrane_changes', '{"kind":"rate_limit","tenant_id":"${tenant}","origin":"replica-1"}')`);
      const removed = Date.now();
      for (const gw of [gws[1], gws[2]]) {
        while (await inForce(gw)) {
          assert.ok(Date.now() - removed < 1000, 'removal not in force within a second');
          await new Promise((r) => setTimeout(r, 20));
        }
      }
    } finally {
      psql(`DELETE FROM rate_limit_configs WHERE tenant_id = '${tenant}'`);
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
    for (const gw of gws) assert.equal(warnings(gw).length, 1);
  });
});

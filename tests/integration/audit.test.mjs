// The audit trail end to end: the real binary writes one row per chat
// completion into a real ClickHouse (native protocol), read back here through
// ClickHouse's HTTP interface. Also: ClickHouse down at start, ClickHouse
// going away while serving, the built-in schema, the final flush at stop.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import net from 'node:net';
import { after, before, describe, test } from 'node:test';

import { runToExit, startGateway } from './lib/gateway.mjs';
import { COMPLETION, startIdp, startUpstream } from './lib/peers.mjs';

const DSN = process.env.OSTRANE_TEST_CLICKHOUSE_DSN;
const HTTP = process.env.OSTRANE_TEST_CLICKHOUSE_HTTP_URL;
const PG = process.env.OSTRANE_TEST_DATABASE_URL;
const skip = !DSN || !HTTP ? 'OSTRANE_TEST_CLICKHOUSE_DSN / _HTTP_URL not set (scripts/test.sh sets them)' : false;

const sha256 = (s) => crypto.createHash('sha256').update(s, 'utf8').digest('hex');

// The DSN of the test server with another database.
function dsnFor(db, { host, port } = {}) {
  const u = new URL(DSN);
  u.pathname = `/${db}`;
  if (host) u.hostname = host;
  if (port) u.port = String(port);
  return u.toString();
}

async function ch(sql, db = 'default') {
  const u = new URL(DSN);
  const auth = Buffer.from(`${decodeURIComponent(u.username)}:${decodeURIComponent(u.password)}`).toString('base64');
  const r = await fetch(`${HTTP}/?database=${encodeURIComponent(db)}`, {
    method: 'POST', body: sql, headers: { Authorization: `Basic ${auth}` },
  });
  const text = await r.text();
  if (!r.ok) throw new Error(`clickhouse: ${text}`);
  return text.split('\n').filter(Boolean).map((l) => JSON.parse(l));
}

// The row of one request, polled until it lands.
async function rowOf(db, requestID, timeoutMs = 5000) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    const rows = await ch(`SELECT * FROM audit_logs WHERE request_id = '${requestID.replace(/[^0-9a-f-]/g, '')}' FORMAT JSONEachRow`, db);
    if (rows.length > 0) {
      assert.equal(rows.length, 1, 'one row per request');
      return rows[0];
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  return null;
}

// AES-256-GCM text as the gateway writes it: URL-safe Base64 of nonce || ciphertext || tag.
function decrypt(keyB64, sealed) {
  const raw = Buffer.from(sealed, 'base64url');
  const d = crypto.createDecipheriv('aes-256-gcm', Buffer.from(keyB64, 'base64'), raw.subarray(0, 12));
  d.setAuthTag(raw.subarray(raw.length - 16));
  return Buffer.concat([d.update(raw.subarray(12, raw.length - 16)), d.final()]).toString('utf8');
}

function post(gw, body, token = 'dev') {
  return gw.fetch('/v1/chat/completions', {
    method: 'POST',
    headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  });
}

const BODY = { model: 'gpt-4o-mini', messages: [{ role: 'system', content: 'Sois bref.' }, { role: 'user', content: 'Bonjour' }] };

// A TCP relay to ClickHouse that can be taken down (connections cut, new ones
// closed at once) and brought back, on the same port.
async function startRelay(target) {
  let up = true;
  const sockets = new Set();
  const server = net.createServer((client) => {
    if (!up) { client.destroy(); return; }
    const upstream = net.connect(target.port, target.host);
    for (const s of [client, upstream]) {
      sockets.add(s);
      s.on('close', () => sockets.delete(s));
      s.on('error', () => {});
    }
    client.pipe(upstream);
    upstream.pipe(client);
    client.on('close', () => upstream.destroy());
    upstream.on('close', () => client.destroy());
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    port: server.address().port,
    down() { up = false; for (const s of sockets) s.destroy(); },
    up() { up = true; },
    close() { up = false; for (const s of sockets) s.destroy(); server.close(); },
  };
}

describe('audit log in ClickHouse', { skip }, () => {
  const db = `it_audit_${process.pid}`;
  let upstream;
  before(async () => {
    await ch(`CREATE DATABASE IF NOT EXISTS ${db}`);
    upstream = await startUpstream();
  });
  after(async () => {
    upstream.close();
    await ch(`DROP DATABASE IF EXISTS ${db}`);
  });

  const baseEnv = () => ({
    OSTRANE_PROVIDERS_OPENAI_BASE_URL: upstream.url,
    OSTRANE_PROVIDERS_OPENAI_API_KEY: 'sk-test',
    OSTRANE_CLICKHOUSE_DSN: dsnFor(db),
  });

  test('plain and streamed requests: one row each, hashes, tokens, cost, sealed prompt', { skip: !PG && 'OSTRANE_TEST_DATABASE_URL not set' }, async () => {
    const idp = await startIdp();
    const key = crypto.randomBytes(32).toString('base64');
    const tenant = `audit-${process.pid}-${crypto.randomUUID()}`;
    // Cost is only recorded for tenants with "billing_enabled".
    execFileSync('psql', [PG, '-X', '-q', '-v', 'ON_ERROR_STOP=1', '-c',
      `INSERT INTO feature_flags (tenant_id, name, is_enabled) VALUES ('${tenant}', 'billing_enabled', true)`]);
    const gw = await startGateway({
      env: { ...baseEnv(), ...idp.env(), OSTRANE_DATABASE_URL: PG, OSTRANE_CRYPTO_AES_KEY_BASE64: key },
    });
    try {
      assert.ok(gw.log('AES-256-GCM encryptor enabled'));
      const started = gw.log('ClickHouse audit logger started');
      assert.ok(started);
      assert.ok(!started.dsn.includes(new URL(DSN).password), 'password masked');
      assert.ok(gw.log('ClickHouse schema applied from file'));
      const proxyStarted = gw.log('Ostrane IA proxy started');
      assert.equal(proxyStarted.audit_logging, true);
      assert.equal(proxyStarted.encryption, true);
      const token = idp.token({ tenant_id: tenant, department: 'Juridique' });

      const t0 = Date.now();
      const plain = await post(gw, BODY, token);
      assert.equal(plain.status, 200);
      await plain.text();
      const id = plain.headers.get('x-request-id');
      const row = await rowOf(db, id);
      assert.ok(row, `row of ${id} not found`);
      assert.ok(Date.now() - t0 < 3000, 'written within about a second');
      assert.equal(row.tenant_id, tenant);
      assert.equal(row.user_id, 'user-1');
      assert.equal(row.user_role, 'user');
      assert.equal(row.model_requested, 'gpt-4o-mini');
      assert.equal(row.model_used, COMPLETION.model);
      assert.equal(row.provider, 'openai');
      assert.equal(row.prompt_hash, sha256('Bonjour'));
      assert.equal(row.response_hash, sha256(COMPLETION.choices[0].message.content));
      assert.equal(row.sensitivity_level, 'none');
      assert.deepEqual([row.token_input, row.token_output, row.token_total], [9, 3, 12]);
      assert.ok(Math.abs(row.cost_usd - 0.00015 * 12 / 1000) < 1e-15, String(row.cost_usd));
      assert.equal(row.status, 'ok');
      assert.equal(row.error_type, '');
      assert.equal(row.stream, 0);
      assert.equal(decrypt(key, row.prompt_anonymized), 'Bonjour');

      const streamed = await post(gw, { ...BODY, stream: true }, token);
      assert.equal(streamed.status, 200);
      await streamed.text();
      const srow = await rowOf(db, streamed.headers.get('x-request-id'));
      assert.ok(srow);
      assert.equal(srow.stream, 1);
      assert.equal(srow.provider, 'openai');
      assert.equal(srow.model_used, 'gpt-4o-mini');
      // Estimated: 10 bytes / 4 + 7 bytes / 4.
      assert.deepEqual([srow.token_input, srow.token_output, srow.token_total], [0, 0, 3]);
      assert.equal(srow.response_hash, '');
      assert.ok(Math.abs(srow.cost_usd - 0.00015 * 3 / 1000) < 1e-15);
      assert.equal(decrypt(key, srow.prompt_anonymized), 'Bonjour');

      // A failed dispatch is recorded too.
      const failed = await post(gw, { ...BODY, model: 'gpt-4o' }, token);
      assert.equal(failed.status, 403);
      await failed.text();
      const frow = await rowOf(db, failed.headers.get('x-request-id'));
      assert.equal(frow.status, 'error');
      assert.equal(frow.error_type, 'permission_error');
    } finally {
      await gw.stop();
      idp.close();
      execFileSync('psql', [PG, '-X', '-q', '-c', `DELETE FROM feature_flags WHERE tenant_id = '${tenant}'`]);
    }
  });

  test('without a key no prompt is stored; without the billing flag the cost is 0', async () => {
    const gw = await startGateway({ env: baseEnv() });
    try {
      assert.ok(gw.log('OSTRANE_CRYPTO_AES_KEY_BASE64 not set — prompt encryption disabled'));
      const r = await post(gw, BODY);
      await r.text();
      const row = await rowOf(db, r.headers.get('x-request-id'));
      assert.ok(row);
      assert.equal(row.prompt_anonymized, '');
      assert.equal(row.cost_usd, 0);
      assert.equal(row.tenant_id, '00000000-0000-0000-0000-000000000001');
      assert.equal(row.user_role, 'admin');
    } finally {
      await gw.stop();
    }
  });

  test('the final flush at stop writes what is still queued', async () => {
    const gw = await startGateway({ env: baseEnv() });
    const ids = [];
    for (let i = 0; i < 3; i++) {
      const r = await post(gw, BODY);
      await r.text();
      ids.push(r.headers.get('x-request-id'));
    }
    const { code } = await gw.stop();
    assert.equal(code, 0);
    for (const id of ids) {
      assert.ok(await rowOf(db, id, 1000), `row of ${id} after stop`);
    }
  });

  test('ClickHouse down at start: development warns and serves, production exits', async () => {
    const nowhere = dsnFor(db, { port: 1 });
    const gw = await startGateway({ env: { ...baseEnv(), OSTRANE_CLICKHOUSE_DSN: nowhere } });
    try {
      const warn = gw.log('ClickHouse unavailable — audit logging disabled');
      assert.ok(warn);
      assert.equal(warn.level, 'warn');
      assert.match(warn.error, /^clickhouse: ping: dial tcp 127\.0\.0\.1:1: /);
      assert.equal(gw.log('Ostrane IA proxy started').audit_logging, false);
      const r = await post(gw, BODY);
      assert.equal(r.status, 200);
      await r.text();
    } finally {
      await gw.stop();
    }
    const idp = await startIdp();
    try {
      const res = await runToExit({ env: { ...baseEnv(), OSTRANE_CLICKHOUSE_DSN: nowhere, OSTRANE_SERVER_ENV: 'production', ...idp.env() } });
      assert.equal(res.code, 1);
      assert.ok(res.logs.find((l) => l.msg === 'ClickHouse init failed' && l.level === 'fatal'), res.stdout);
      assert.ok(!res.stdout.includes(new URL(DSN).password));
    } finally {
      idp.close();
    }
  });

  test('ClickHouse stopped while serving: requests unaffected, failed batches logged, recovery', async () => {
    const target = new URL(DSN);
    const relay = await startRelay({ host: target.hostname, port: Number(target.port) });
    const gw = await startGateway({ env: { ...baseEnv(), OSTRANE_CLICKHOUSE_DSN: dsnFor(db, { port: relay.port }) } });
    try {
      const first = await post(gw, BODY);
      await first.text();
      assert.ok(await rowOf(db, first.headers.get('x-request-id')));

      relay.down();
      const lost = [];
      for (let i = 0; i < 5; i++) {
        const t = Date.now();
        const r = await post(gw, BODY);
        assert.equal(r.status, 200);
        await r.text();
        assert.ok(Date.now() - t < 1000, 'a request never waits for the audit store');
        lost.push(r.headers.get('x-request-id'));
      }
      // Every lost entry is accounted for in the failed batches' counts.
      const deadline = Date.now() + 8000;
      let failed = [];
      while (Date.now() < deadline) {
        failed = gw.logs().filter((l) => l.msg === 'audit log batch insert failed');
        if (failed.reduce((n, l) => n + l.count, 0) >= 5) break;
        await new Promise((r) => setTimeout(r, 50));
      }
      assert.equal(failed.reduce((n, l) => n + l.count, 0), 5, gw.stdout);
      assert.equal(failed[0].level, 'error');
      assert.ok(failed[0].error.startsWith('clickhouse: '), failed[0].error);

      relay.up();
      const back = await post(gw, BODY);
      await back.text();
      assert.ok(await rowOf(db, back.headers.get('x-request-id')), 'records arrive again');
      for (const id of lost) {
        assert.equal(await rowOf(db, id, 10), null, 'a failed batch is not retried');
      }
    } finally {
      await gw.stop();
      relay.close();
    }
  });

  test('started away from the checkout: the built-in schema is applied', async () => {
    const fresh = `${db}_builtin`;
    await ch(`CREATE DATABASE IF NOT EXISTS ${fresh}`);
    const gw = await startGateway({ env: { ...baseEnv(), OSTRANE_CLICKHOUSE_DSN: dsnFor(fresh) }, noMigrations: true });
    try {
      const line = gw.log('ClickHouse schema file not found — built-in schema applied');
      assert.ok(line, gw.stdout);
      assert.equal(line.level, 'info');
      const r = await post(gw, BODY);
      await r.text();
      assert.ok(await rowOf(fresh, r.headers.get('x-request-id')));
    } finally {
      await gw.stop();
      await ch(`DROP DATABASE IF EXISTS ${fresh}`);
    }
  });
});

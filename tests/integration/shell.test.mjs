// The service shell through the real binary: configuration precedence,
// start-up lines, global headers, routing answers, CORS, metrics, database
// start-up rules and graceful stop.
import assert from 'node:assert/strict';
import http from 'node:http';
import { after, before, describe, test } from 'node:test';

import { runToExit, startGateway } from './lib/gateway.mjs';
import { startIdp } from './lib/peers.mjs';

const SECURITY_HEADERS = {
  'x-content-type-options': 'nosniff',
  'x-frame-options': 'DENY',
  'x-xss-protection': '1; mode=block',
  'referrer-policy': 'strict-origin-when-cross-origin',
  'permissions-policy': 'geolocation=(), microphone=(), camera=()',
  'content-security-policy': "default-src 'none'; base-uri 'self'; connect-src 'self'; frame-ancestors 'none'",
  'cross-origin-opener-policy': 'same-origin',
};
const UUID_V7 = /^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

describe('development defaults', () => {
  let gw;
  before(async () => { gw = await startGateway(); });
  after(async () => { await gw.stop(); });

  test('healthz answers ok with security headers and a version-7 request id', async () => {
    const r = await gw.fetch('/healthz');
    assert.equal(r.status, 200);
    assert.equal(r.headers.get('content-type'), 'application/json');
    const text = await r.text();
    assert.match(text, /^\{"status":"ok","timestamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"\}\n$/);
    for (const [k, v] of Object.entries(SECURITY_HEADERS)) assert.equal(r.headers.get(k), v, k);
    assert.equal(r.headers.get('strict-transport-security'), null);
    assert.match(r.headers.get('x-request-id'), UUID_V7);
    assert.equal(r.headers.get('access-control-allow-origin'), null);

    const own = await gw.fetch('/healthz', { headers: { 'X-Request-Id': 'abc' } });
    await own.text();
    assert.equal(own.headers.get('x-request-id'), 'abc');
  });

  test('start-up lines of a bare development configuration', () => {
    const names = gw.logs().map((l) => l.msg);
    for (const msg of [
      'initialising OIDC verifier',
      'OIDC verifier unavailable — JWT auth will reject all requests',
      'Ollama adapter enabled',
      'circuit breaker initialised',
      'provider router initialised',
      'OSTRANE_CRYPTO_AES_KEY_BASE64 not set — prompt encryption disabled',
      'clickhouse.dsn not set — audit logging disabled',
      'feature flag store: in-memory (no database)',
      'rate limiter initialised',
      'running in DEV mode — JWT validation is DISABLED',
      'Ostrane IA proxy started',
    ]) {
      assert.ok(names.includes(msg), `missing log line ${msg}`);
    }
    assert.ok(names.indexOf('initialising OIDC verifier') < names.indexOf('Ostrane IA proxy started'));
    assert.ok(gw.log('OIDC verifier unavailable — JWT auth will reject all requests').error);
    const started = gw.log('Ostrane IA proxy started');
    assert.equal(started.env, 'development');
    assert.equal(started.metrics, true);
    assert.equal(started.audit_logging, false);
    assert.equal(started.encryption, false);
    assert.match(started.addr, /^:\d+$/);
    const line = gw.stdout.split('\n').find((l) => l.includes('"Ostrane IA proxy started"'));
    assert.match(line, /^\{"level":"info","timestamp":"[^"]+[+-]\d\d:\d\d","caller":"[^"]+:\d+","msg":/);
  });

  test('unknown path is 404 text, wrong method is 405 with Allow', async () => {
    const nf = await gw.fetch('/nope');
    assert.equal(nf.status, 404);
    assert.equal(await nf.text(), '404 page not found\n');
    assert.match(nf.headers.get('content-type'), /^text\/plain/);
    assert.equal(nf.headers.get('x-frame-options'), 'DENY');

    const na = await gw.fetch('/healthz', { method: 'POST' });
    assert.equal(na.status, 405);
    assert.equal(na.headers.get('allow'), 'GET');
    assert.equal(await na.text(), '');
  });

  test('CORS on /v1: preflight from the default origin, nothing for others', async () => {
    const pre = await gw.fetch('/v1/chat/completions', {
      method: 'OPTIONS',
      headers: {
        Origin: 'http://localhost:3000',
        'Access-Control-Request-Method': 'POST',
        'Access-Control-Request-Headers': 'authorization,content-type',
      },
    });
    assert.equal(pre.status, 204);
    assert.equal(pre.headers.get('access-control-allow-origin'), 'http://localhost:3000');
    assert.equal(pre.headers.get('access-control-allow-credentials'), 'true');
    assert.equal(pre.headers.get('access-control-allow-headers'), 'AUTHORIZATION,CONTENT-TYPE');
    assert.equal(pre.headers.get('access-control-allow-methods'), 'GET, POST, PUT, PATCH, DELETE, OPTIONS');
    assert.equal(pre.headers.get('access-control-max-age'), '86400');
    assert.equal(pre.headers.get('vary'), 'Origin');

    const other = await gw.fetch('/v1/chat/completions', { method: 'POST', headers: { Origin: 'https://evil.example' } });
    await other.text();
    assert.equal(other.status, 401);
    assert.equal(other.headers.get('access-control-allow-origin'), null);

    const health = await gw.fetch('/healthz', { headers: { Origin: 'http://localhost:3000' } });
    await health.text();
    assert.equal(health.headers.get('access-control-allow-origin'), null);
  });

  test('v1 without a token is 401 with the envelope', async () => {
    const r = await gw.fetch('/v1/chat/completions', { method: 'POST', body: '{}' });
    assert.equal(r.status, 401);
    assert.deepEqual(await r.json(), {
      error: { type: 'authentication_error', message: 'missing Authorization header', code: 'invalid_api_key' },
    });
    assert.ok(r.headers.get('x-request-id'));
  });

  test('without a database the admin paths are 404 after authentication', async () => {
    const r = await gw.fetch('/v1/admin/policies', { headers: { Authorization: 'Bearer dev' } });
    assert.equal(r.status, 404);
    assert.equal(await r.text(), '404 page not found\n');
  });

  test('metrics count requests with the fixed provider label', async () => {
    await (await gw.fetch('/healthz')).text();
    await (await gw.fetch('/v1/chat/completions', { method: 'POST' })).text();
    for (const p of ['/random-a1', '/random-b2', '/v1/random-c3']) await (await gw.fetch(p)).text();
    const r = await gw.fetch('/metrics');
    assert.equal(r.status, 200);
    const text = await r.text();
    assert.match(text, /ostrane_requests_total\{method="GET",path="\/healthz",status="200",provider="openai"\} \d+/);
    assert.match(text, /ostrane_request_errors_total\{method="POST",path="\/v1\/chat\/completions",error_type="authentication_error"\} \d+/);
    assert.match(text, /ostrane_request_duration_seconds_bucket\{method="GET",path="\/healthz",status="200",le="0.005"\}/);
    // Unknown paths share one label instead of adding series.
    assert.ok(!text.includes('random-'), text);
    assert.match(text, /ostrane_requests_total\{method="GET",path="unmatched",status="404",provider="openai"\} \d+/);
  });
});

describe('configuration', () => {
  test('a file port loses to OSTRANE_SERVER_PORT', async () => {
    const { freePort } = await import('./lib/gateway.mjs');
    const envPort = await freePort();
    const gw = await startGateway({
      noPortEnv: true, port: envPort,
      config: 'server:\n  port: 8000\n',
      env: { OSTRANE_SERVER_PORT: String(envPort) },
    });
    const r = await gw.fetch('/healthz');
    assert.equal(r.status, 200);
    await r.text();
    await gw.stop();
  });

  test('./config/config.yaml is used when the working directory has none', async () => {
    const { freePort } = await import('./lib/gateway.mjs');
    const port = await freePort();
    const gw = await startGateway({ noPortEnv: true, port, configDir: `server:\n  port: ${port}\n` });
    const r = await gw.fetch('/healthz');
    assert.equal(r.status, 200);
    await r.text();
    await gw.stop();
  });

  const failures = [
    { name: 'non-numeric port', config: 'server:\n  port: abc\n', prefix: 'failed to load config: unmarshaling config: ' },
    { name: 'YAML syntax error', config: 'server: [port: 1\n', prefix: 'failed to load config: reading config: ' },
    { name: 'non-numeric port from env', env: { OSTRANE_SERVER_PORT: 'abc' }, prefix: 'failed to load config: unmarshaling config: ' },
    { name: 'port above 65535', env: { OSTRANE_SERVER_PORT: '70000' }, prefix: "failed to load config: invalid config: 'server.port' must be between 1 and 65535, got 70000" },
    { name: 'rate limit past its bound', config: 'rate_limit:\n  default_user_rpm: 10000000000\n', prefix: "failed to load config: invalid config: 'rate_limit.default_user_rpm' must be between -1000000000 and 1000000000" },
  ];
  for (const c of failures) {
    test(`load failure: ${c.name}`, async () => {
      const res = await runToExit({ config: c.config, env: c.env, noPortEnv: true });
      assert.equal(res.code, 1);
      assert.ok(res.stderr.startsWith(c.prefix), res.stderr);
      assert.equal(res.stdout, '');
    });
  }

  test('metrics.enabled=false removes the route and the counting', async () => {
    const gw = await startGateway({ env: { OSTRANE_METRICS_ENABLED: 'false' } });
    const r = await gw.fetch('/metrics');
    assert.equal(r.status, 404);
    await r.text();
    await gw.stop();
  });
});

describe('environments and the database', () => {
  let idp;
  before(async () => { idp = await startIdp(); });
  after(() => idp.close());

  test('production without an identity provider is fatal', async () => {
    const res = await runToExit({ env: { OSTRANE_SERVER_ENV: 'production' } });
    assert.equal(res.code, 1);
    const fatal = res.logs.find((l) => l.msg === 'failed to initialise OIDC verifier');
    assert.ok(fatal, res.stdout);
    assert.equal(fatal.level, 'fatal');
  });

  test('HSTS only for exactly "production"', async () => {
    for (const [env, want] of [['production', 'max-age=31536000; includeSubDomains'], ['Production', null], ['prod', null]]) {
      const gw = await startGateway({ env: { OSTRANE_SERVER_ENV: env, ...idp.env() } });
      const r = await gw.fetch('/healthz');
      await r.text();
      assert.equal(r.headers.get('strict-transport-security'), want, env);
      assert.equal(gw.log('running in DEV mode — JWT validation is DISABLED'), undefined);
      await gw.stop();
    }
  });

  test('an unreachable database: development warns, production exits', async () => {
    const nowhere = 'postgres://ostrane:s3cret@127.0.0.1:1/ostrane?sslmode=disable&connect_timeout=2';
    const gw = await startGateway({ env: { OSTRANE_DATABASE_URL: nowhere } });
    const warn = gw.log('database unavailable — routing engine disabled');
    assert.ok(warn);
    assert.equal(warn.level, 'warn');
    assert.ok(gw.log('feature flag store: in-memory (no database)'));
    await gw.stop();

    const res = await runToExit({ env: { OSTRANE_DATABASE_URL: nowhere, OSTRANE_SERVER_ENV: 'production', ...idp.env() } });
    assert.equal(res.code, 1);
    assert.ok(res.logs.find((l) => l.msg === 'database ping failed' && l.level === 'fatal'), res.stdout);
    assert.ok(!res.stdout.includes('s3cret'));
  });

  test('a reachable database is logged with its password masked', { skip: !process.env.OSTRANE_TEST_DATABASE_URL }, async () => {
    const url = new URL(process.env.OSTRANE_TEST_DATABASE_URL);
    url.password = 'hunter2';
    const gw = await startGateway({ env: { OSTRANE_DATABASE_URL: process.env.OSTRANE_TEST_DATABASE_URL } });
    const line = gw.log('database connected');
    assert.ok(line);
    assert.ok(gw.log('feature flag store: PostgreSQL'));
    await gw.stop();
    const masked = await startGateway({ env: { OSTRANE_DATABASE_URL: url.toString() } });
    assert.ok(!masked.stdout.includes('hunter2'));
    await masked.stop();
  });
});

describe('graceful stop', () => {
  test('SIGTERM while idle drains and exits 0', async () => {
    const gw = await startGateway();
    const { code } = await gw.stop('SIGTERM');
    assert.equal(code, 0);
    const msgs = gw.logs().map((l) => l.msg);
    assert.ok(msgs.includes('shutdown signal received, draining connections...'));
    assert.ok(msgs.includes('server stopped cleanly'));
  });

  test('SIGINT does the same', async () => {
    const gw = await startGateway();
    const { code } = await gw.stop('SIGINT');
    assert.equal(code, 0);
  });

  test('a signal received during start-up is a clean stop, not a server error', async () => {
    // A slow identity provider holds start-up open long enough for the
    // signal to be pending before the server has started listening.
    const idp = http.createServer((req, res) => {
      setTimeout(() => { res.writeHead(404); res.end(); }, 300);
    });
    await new Promise((r) => idp.listen(0, '127.0.0.1', r));
    try {
      const gw = await startGateway({
        wait: false,
        env: { OSTRANE_KEYCLOAK_BASE_URL: `http://127.0.0.1:${idp.address().port}` },
      });
      await gw.waitForLog('initialising OIDC verifier');
      const { code } = await gw.stop('SIGTERM');
      assert.equal(code, 0, gw.stdout);
      const msgs = gw.logs().map((l) => l.msg);
      assert.ok(!msgs.includes('server error'), gw.stdout);
      assert.ok(msgs.includes('server stopped cleanly'), gw.stdout);
    } finally {
      idp.close();
    }
  });
});

// Chat completions end to end through the real binary: the development
// identity and real RS256 tokens, plain and streamed delivery, model access,
// the breaker, static resolution, the OpenAI SDK as a client, rate limits and
// a stream that outlives the shutdown grace period.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import OpenAI from 'openai';

import { startGateway } from './lib/gateway.mjs';
import { chunk, COMPLETION, startIdp, startUpstream } from './lib/peers.mjs';

const BODY = { model: 'gpt-4o-mini', messages: [{ role: 'user', content: 'Bonjour' }] };

function post(gw, body, token = 'dev', headers = {}) {
  return gw.fetch('/v1/chat/completions', {
    method: 'POST',
    headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json', ...headers },
    body: typeof body === 'string' ? body : JSON.stringify(body),
  });
}

describe('development identity against a mock OpenAI upstream', () => {
  let upstream;
  let gw;
  before(async () => {
    upstream = await startUpstream((req, body) => {
      if (body?.model === 'fail-me') return { status: 500 };
      if (body?.model === 'slow-429') return { status: 429 };
      return {};
    });
    gw = await startGateway({ env: { OSTRANE_PROVIDERS_OPENAI_BASE_URL: upstream.url, OSTRANE_PROVIDERS_OPENAI_API_KEY: 'sk-test' } });
  });
  after(async () => { await gw.stop(); upstream.close(); });

  test('plain completion is re-encoded without extra keys', async () => {
    const r = await post(gw, { ...BODY, temperature: 0 });
    assert.equal(r.status, 200);
    assert.equal(r.headers.get('content-type'), 'application/json');
    const text = await r.text();
    assert.ok(text.endsWith('}\n'));
    assert.ok(text.includes('\\u003cb\\u003e'), text);
    const got = JSON.parse(text);
    assert.deepEqual(got, {
      id: COMPLETION.id, object: 'chat.completion', created: COMPLETION.created, model: COMPLETION.model,
      choices: [{ index: 0, message: { role: 'assistant', content: 'Bonjour <b>!</b>' }, finish_reason: 'stop' }],
      usage: COMPLETION.usage,
    });
    const sent = upstream.requests.at(-1);
    assert.equal(sent.url, '/v1/chat/completions');
    assert.equal(sent.headers.authorization, 'Bearer sk-test');
    assert.equal(sent.body.temperature, 0);
    assert.equal(sent.body.stream, undefined);
    // The answer leaves before its log line is written.
    assert.ok(await gw.waitForLog('proxy send ok'));
    assert.equal(gw.log('routing request').provider, 'openai');
  });

  test('an absent temperature is not forwarded', async () => {
    await (await post(gw, BODY)).text();
    assert.ok(!('temperature' in upstream.requests.at(-1).body));
  });

  test('streamed completion relays every event and [DONE]', async () => {
    const r = await post(gw, { ...BODY, stream: true });
    assert.equal(r.status, 200);
    assert.equal(r.headers.get('content-type'), 'text/event-stream');
    assert.equal(r.headers.get('cache-control'), 'no-cache');
    assert.equal(r.headers.get('x-accel-buffering'), 'no');
    const text = await r.text();
    const events = text.split('\n\n').filter(Boolean);
    assert.equal(events.length, 4);
    assert.equal(events.at(-1), 'data: [DONE]');
    assert.equal(JSON.parse(events[0].slice(6)).choices[0].delta.content, 'Bon');
    assert.equal(upstream.requests.at(-1).body.stream, true);
  });

  test('bad bodies are 400 before anything is sent', async () => {
    const before = upstream.requests.length;
    const cases = [
      ['not json', /^invalid JSON body: /],
      [{ messages: [{ role: 'user', content: 'x' }] }, /^field 'model' is required$/],
      [{ model: 'gpt-4o-mini', messages: [] }, /^field 'messages' must not be empty$/],
      [{ ...BODY, stop: 'END' }, /^invalid JSON body: /],
      [{ model: 'gpt-4o-mini', messages: [{ role: 'user', content: [{ type: 'text', text: 'x' }] }] }, /^invalid JSON body: /],
    ];
    for (const [body, want] of cases) {
      const r = await post(gw, body);
      assert.equal(r.status, 400, JSON.stringify(body));
      const e = (await r.json()).error;
      assert.equal(e.type, 'invalid_request_error');
      assert.equal(e.code, 'invalid_request');
      assert.match(e.message, want);
    }
    assert.equal(upstream.requests.length, before);
  });

  test('upstream 429 passes through with Retry-After', async () => {
    const r = await post(gw, { ...BODY, model: 'slow-429' });
    assert.equal(r.status, 429);
    assert.equal(r.headers.get('retry-after'), '1');
    assert.deepEqual((await r.json()).error, { type: 'rate_limit_error', message: 'OpenAI rate limit reached', code: 'rate_limit_exceeded' });
  });

  test('five upstream failures open the breaker, the sixth is refused at once', async () => {
    // A success first: the breaker counts consecutive failures only.
    assert.equal((await post(gw, BODY).then(async (r) => { await r.text(); return r; })).status, 200);
    for (let i = 0; i < 5; i++) {
      const r = await post(gw, { ...BODY, model: 'fail-me' });
      assert.equal(r.status, 502);
      assert.equal((await r.json()).error.message, 'OpenAI returned HTTP 500');
    }
    const before = upstream.requests.length;
    const r = await post(gw, { ...BODY, model: 'fail-me' });
    assert.equal(r.status, 502);
    assert.deepEqual((await r.json()).error, {
      type: 'api_error', message: 'circuit breaker open for provider openai', code: 'upstream_error',
    });
    assert.equal(upstream.requests.length, before);
    assert.ok(gw.log('circuit breaker open, skipping provider'));
  });
});

describe('claude without an Anthropic key', () => {
  test('is served by the OpenAI adapter', async () => {
    const upstream = await startUpstream();
    const gw = await startGateway({ env: { OSTRANE_PROVIDERS_OPENAI_BASE_URL: upstream.url } });
    const r = await post(gw, { ...BODY, model: 'claude-3-haiku' });
    assert.equal(r.status, 200);
    await r.text();
    assert.equal(upstream.requests.at(-1).body.model, 'claude-3-haiku');
    // The bare "Bearer " prefix (Node's parser trims the trailing blank).
    assert.equal(upstream.requests.at(-1).headers.authorization, 'Bearer');
    assert.equal(gw.log('routing request').provider, 'openai');
    await gw.stop();
    upstream.close();
  });
});

describe('the official OpenAI SDK as a client', () => {
  let upstream;
  let gw;
  before(async () => {
    const first = `data: ${JSON.stringify(chunk(0, 'Bon'))}`;
    upstream = await startUpstream((req, body) => {
      if (body?.model === 'cut-midway') return { sse: [first], cut: true };
      if (body?.model === 'error-midway') {
        return { sse: [first, 'data: {"error":{"message":"model overloaded","type":"server_error","code":"overloaded"}}'] };
      }
      return {};
    });
    gw = await startGateway({ env: { OSTRANE_PROVIDERS_OPENAI_BASE_URL: upstream.url } });
  });
  after(async () => { await gw.stop(); upstream.close(); });

  test('plain and streamed completions read back', async () => {
    const client = new OpenAI({ apiKey: 'dev-token', baseURL: `${gw.base}/v1`, maxRetries: 0 });
    const res = await client.chat.completions.create(BODY);
    assert.equal(res.choices[0].message.content, 'Bonjour <b>!</b>');
    assert.equal(res.usage.total_tokens, 12);

    const stream = await client.chat.completions.create({ ...BODY, stream: true });
    let text = '';
    for await (const part of stream) text += part.choices[0]?.delta?.content ?? '';
    assert.equal(text, 'Bonjour');
  });

  // A stream that fails after its first event must not read as a complete
  // answer: the SDK raises the final error event.
  for (const c of [
    { model: 'cut-midway', message: /^reading SSE body: / },
    { model: 'error-midway', message: /^model overloaded$/ },
  ]) {
    test(`a stream failing midway is an error for the SDK: ${c.model}`, async () => {
      const client = new OpenAI({ apiKey: 'dev-token', baseURL: `${gw.base}/v1`, maxRetries: 0 });
      const stream = await client.chat.completions.create({ ...BODY, model: c.model, stream: true });
      let text = '';
      await assert.rejects(async () => {
        for await (const part of stream) text += part.choices[0]?.delta?.content ?? '';
      }, (err) => {
        assert.ok(err instanceof OpenAI.APIError, String(err));
        assert.match(err.error?.message ?? '', c.message);
        return true;
      });
      assert.equal(text, 'Bon');
    });
  }

  test('the raw stream ends with one error event and no [DONE]', async () => {
    const r = await post(gw, { ...BODY, model: 'error-midway', stream: true });
    assert.equal(r.status, 200);
    const events = (await r.text()).split('\n\n').filter(Boolean);
    assert.equal(events.length, 2);
    assert.deepEqual(JSON.parse(events[1].slice('data: '.length)),
      { error: { type: 'server_error', message: 'model overloaded', code: 'overloaded' } });
  });
});

describe('real tokens and model access', () => {
  let idp;
  let upstream;
  let gw;
  before(async () => {
    idp = await startIdp();
    upstream = await startUpstream();
    gw = await startGateway({ env: { ...idp.env(), OSTRANE_PROVIDERS_OPENAI_BASE_URL: upstream.url } });
  });
  after(async () => { await gw.stop(); upstream.close(); idp.close(); });

  test('a valid RS256 token is accepted; bad ones are 401', async () => {
    const ok = await post(gw, BODY, idp.token());
    assert.equal(ok.status, 200);
    await ok.text();
    assert.equal((await gw.waitForLog('proxy send ok')).tenant_id, 'tenant-a');
    for (const bad of [idp.token({ aud: 'other' }), idp.token({ exp: 1 }), 'dev', `${idp.token()}x`]) {
      const r = await post(gw, BODY, bad);
      assert.equal(r.status, 401);
      assert.equal((await r.json()).error.message, 'invalid or expired token');
    }
  });

  test('role user asking for gpt-4o is refused, plain and streamed', async () => {
    const want = {
      type: 'permission_error',
      message: 'model "gpt-4o" is not available for your role — allowed models for your role: [gpt-4o-mini, gpt-3.5-turbo, mistral-small]. Contact your administrator to request access.',
      code: 'insufficient_permissions',
    };
    const before = upstream.requests.length;
    for (const stream of [false, true]) {
      const r = await post(gw, { ...BODY, model: 'gpt-4o', stream }, idp.token());
      assert.equal(r.status, 403, `stream=${stream}`);
      assert.equal(r.headers.get('content-type'), 'application/json');
      assert.deepEqual((await r.json()).error, want);
    }
    assert.equal(upstream.requests.length, before);
    assert.ok(gw.log('proxy stream error'));
  });
});

describe('rate limits', () => {
  test('the 21st simultaneous request of one user gets 429 with the request id', async () => {
    const upstream = await startUpstream();
    const gw = await startGateway({ env: { OSTRANE_PROVIDERS_OPENAI_BASE_URL: upstream.url } });
    const answers = await Promise.all(Array.from({ length: 21 }, (_, i) =>
      post(gw, BODY, 'dev', { 'X-Request-Id': `rl-${i}` }).then(async (r) => ({ r, body: await r.text(), i }))));
    const limited = answers.filter((a) => a.r.status === 429);
    assert.equal(limited.length, 1);
    assert.equal(answers.filter((a) => a.r.status === 200).length, 20);
    const { r, body, i } = limited[0];
    assert.equal(r.headers.get('retry-after'), '1');
    assert.equal(r.headers.get('x-request-id'), `rl-${i}`);
    assert.deepEqual(JSON.parse(body).error, {
      type: 'rate_limit_error', message: 'rate limit exceeded — try again later', code: 'rate_limit_exceeded',
    });
    await gw.stop();
    upstream.close();
  });
});

describe('shutdown with a request in flight', () => {
  test('a stream running past the grace period makes the process exit 1', async () => {
    const upstream = await startUpstream(() => ({ lineDelayMs: 400, keepOpen: true, sse: Array(50).fill('data: {}') }));
    const gw = await startGateway({
      env: { OSTRANE_PROVIDERS_OPENAI_BASE_URL: upstream.url, OSTRANE_SERVER_SHUTDOWN_TIMEOUT_SECONDS: '1' },
    });
    const r = await post(gw, { ...BODY, stream: true });
    assert.equal(r.status, 200);
    const reader = r.body.getReader();
    await reader.read();
    const { code } = await gw.stop('SIGTERM');
    assert.equal(code, 1);
    assert.ok(gw.log('graceful shutdown failed'));
    assert.equal(gw.log('server stopped cleanly'), undefined);
    reader.cancel().catch(() => {});
    upstream.close();
  });

  test('a short request in flight finishes and the process exits 0', async () => {
    const upstream = await startUpstream(() => ({ delayMs: 300 }));
    const gw = await startGateway({ env: { OSTRANE_PROVIDERS_OPENAI_BASE_URL: upstream.url } });
    const pending = post(gw, BODY);
    await new Promise((res) => setTimeout(res, 100));
    const stopping = gw.stop('SIGTERM');
    const r = await pending;
    assert.equal(r.status, 200);
    await r.text();
    assert.equal((await stopping).code, 0);
    upstream.close();
  });
});

describe('stored rate-limit overrides', { skip: !process.env.OSTRANE_TEST_DATABASE_URL }, () => {
  test('an override stored before start is in force after start', async () => {
    const { execFileSync } = await import('node:child_process');
    const url = process.env.OSTRANE_TEST_DATABASE_URL;
    const tenant = `it-rl-${process.pid}-${Date.now()}`;
    const psql = (sql) => execFileSync('psql', [url, '-v', 'ON_ERROR_STOP=1', '-qAt', '-c', sql], { encoding: 'utf8' });
    psql(`INSERT INTO rate_limit_configs (tenant_id, requests_per_min, burst_size, user_rpm, user_burst, is_enabled)
          VALUES ('${tenant}', 600, 50, 1, 2, true)`);
    const idp = await startIdp();
    const upstream = await startUpstream();
    const gw = await startGateway({ env: { ...idp.env(), OSTRANE_DATABASE_URL: url, OSTRANE_PROVIDERS_OPENAI_BASE_URL: upstream.url } });
    try {
      const loaded = gw.log('rate limit overrides loaded');
      assert.ok(loaded);
      assert.ok(loaded.count >= 1);
      const token = idp.token({ tenant_id: tenant });
      const statuses = [];
      for (let i = 0; i < 3; i++) {
        const r = await post(gw, BODY, token);
        await r.text();
        statuses.push(r.status);
      }
      assert.deepEqual(statuses, [200, 200, 429]);
      // Another tenant still has the defaults.
      const other = await post(gw, BODY, idp.token({ tenant_id: `${tenant}-other` }));
      await other.text();
      assert.equal(other.status, 200);
    } finally {
      await gw.stop();
      upstream.close();
      idp.close();
      psql(`DELETE FROM rate_limit_configs WHERE tenant_id = '${tenant}'`);
    }
  });
});

// Pseudonymisation end to end: the gateway, the reference PII service over
// gRPC, and a mock upstream that shows what left the gateway.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import net from 'node:net';
import { after, before, describe, test } from 'node:test';

import OpenAI from 'openai';

import { startGateway } from './lib/gateway.mjs';
import { chunk, COMPLETION, startIdp, startUpstream } from './lib/peers.mjs';
import { startPII } from './lib/pii.mjs';

const DB = process.env.OSTRANE_TEST_DATABASE_URL;
const TOKEN = /\[PII:[A-Z_]+:[0-9a-f]{8}\]/g;
const PROMPT = 'Bonjour, je suis Marie Dupont (marie.dupont@exemple.fr), IBAN FR76 3000 6000 0112 3456 7890 189, '
  + 'tél 06 12 34 56 78. Pouvez-vous répéter mes coordonnées ?';
const ORIGINALS = ['Marie Dupont', 'marie.dupont@exemple.fr', 'FR76 3000 6000 0112 3456 7890 189', '06 12 34 56 78'];

function psql(sql) {
  return execFileSync('psql', [DB, '-v', 'ON_ERROR_STOP=1', '-qAt', '-c', sql], { encoding: 'utf8' });
}

function post(gw, body, token) {
  return gw.fetch('/v1/chat/completions', {
    method: 'POST',
    headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  });
}

// An upstream that answers with the last user message it received, plain or
// as one event per character.
function echoUpstream() {
  return startUpstream((req, body) => {
    const said = body?.messages?.filter((m) => m.role === 'user').at(-1)?.content ?? '';
    if (body?.stream) {
      return { sse: [...[...said].map((c, i) => `data: ${JSON.stringify(chunk(i, c))}`),
        `data: ${JSON.stringify(chunk(said.length, '', 'stop'))}`, 'data: [DONE]'] };
    }
    return { json: { ...COMPLETION, choices: [{ ...COMPLETION.choices[0], message: { role: 'assistant', content: `Vous avez dit : ${said}` } }] } };
  });
}

describe('pseudonymisation with the reference PII service', { skip: !DB }, () => {
  const tenant = `it-pii-${process.pid}-${Date.now()}`;
  let pii; let idp; let upstream; let gw; let token;
  before(async () => {
    psql(`INSERT INTO feature_flags (tenant_id, name, is_enabled) VALUES ('${tenant}', 'pii_enabled', true),
          ('${tenant}-rs', 'pii_enabled', true), ('${tenant}-rs', 'pii_restore_stream', true)`);
    pii = await startPII();
    idp = await startIdp();
    upstream = await echoUpstream();
    gw = await startGateway({
      env: {
        ...idp.env(), OSTRANE_DATABASE_URL: DB, OSTRANE_PROVIDERS_OPENAI_BASE_URL: upstream.url,
        OSTRANE_PII_ENABLED: 'true', OSTRANE_PII_SERVICE_ADDR: pii.addr, OSTRANE_PII_TIMEOUT_MS: '5000',
      },
    });
    token = idp.token({ tenant_id: tenant });
  });
  after(async () => {
    await gw?.stop();
    await pii?.stop();
    upstream?.close();
    idp?.close();
    psql(`DELETE FROM feature_flags WHERE tenant_id IN ('${tenant}', '${tenant}-rs', '${tenant}-sql')`);
  });

  test('four tokens leave the gateway and the plain answer comes back restored', async () => {
    const client = new OpenAI({ baseURL: `${gw.base}/v1`, apiKey: token });
    const answer = await client.chat.completions.create({
      model: 'gpt-4o-mini',
      messages: [{ role: 'system', content: 'Assistant RH' }, { role: 'user', content: PROMPT }],
    });
    const sent = upstream.requests.at(-1).body.messages;
    assert.equal(sent[0].content, 'Assistant RH');
    const tokens = sent[1].content.match(TOKEN);
    assert.equal(tokens.length, 4, sent[1].content);
    assert.deepEqual(tokens.map((t) => t.split(':')[1]), ['PERSON', 'EMAIL', 'IBAN', 'PHONE_FR']);
    for (const v of ORIGINALS) assert.ok(!upstream.requests.at(-1).raw.includes(v), v);
    assert.equal(answer.choices[0].message.content, `Vous avez dit : ${PROMPT}`);
  });

  test('a streamed answer keeps the tokens', async () => {
    const r = await post(gw, { model: 'gpt-4o-mini', stream: true, messages: [{ role: 'user', content: PROMPT }] }, token);
    assert.equal(r.status, 200);
    const text = (await r.text()).split('\n\n').filter((e) => e.startsWith('data: {'))
      .map((e) => JSON.parse(e.slice(6)).choices[0].delta.content ?? '').join('');
    assert.equal(text.match(TOKEN).length, 4, text);
    for (const v of ORIGINALS) assert.ok(!text.includes(v), v);
  });

  test('with pii_restore_stream, a stream of one character per event reads restored through the SDK', async () => {
    const client = new OpenAI({ baseURL: `${gw.base}/v1`, apiKey: idp.token({ tenant_id: `${tenant}-rs` }) });
    const stream = await client.chat.completions.create({
      model: 'gpt-4o-mini', stream: true, messages: [{ role: 'user', content: PROMPT }],
    });
    let text = '';
    let events = 0;
    for await (const c of stream) {
      text += c.choices[0]?.delta?.content ?? '';
      events++;
    }
    // The provider saw tokens; the client reads what the plain path gives.
    assert.equal(upstream.requests.at(-1).body.messages[0].content.match(TOKEN).length, 4);
    assert.equal(text, PROMPT);
    assert.ok(events > 100, `${events} events`);
  });

  test('the analysis endpoint names types and offsets only', async () => {
    const r = await gw.fetch('/v1/pii/analyze', {
      method: 'POST', headers: { Authorization: `Bearer ${token}` }, body: JSON.stringify({ text: PROMPT }),
    });
    assert.equal(r.status, 200);
    const raw = await r.text();
    const got = JSON.parse(raw);
    assert.deepEqual(got.entities.map((e) => e.type), ['PERSON', 'EMAIL', 'IBAN', 'PHONE_FR']);
    assert.deepEqual(Object.keys(got.entities[0]), ['type', 'start', 'end', 'confidence', 'layer']);
    const bytes = Buffer.from(PROMPT);
    assert.equal(bytes.subarray(got.entities[0].start, got.entities[0].end).toString(), 'Marie Dupont');
    for (const v of ORIGINALS) assert.ok(!raw.includes(v), v);
    assert.equal(got.anonymized.match(TOKEN).length, 4);
  });

  test('a tenant without the flag is not pseudonymised', async () => {
    const other = idp.token({ tenant_id: `${tenant}-off` });
    const r = await post(gw, { model: 'gpt-4o-mini', messages: [{ role: 'user', content: PROMPT }] }, other);
    assert.equal(r.status, 200);
    await r.text();
    assert.equal(upstream.requests.at(-1).body.messages[0].content, PROMPT);
  });

  test('a flag written straight into the table is seen at once, not after the cache lifetime', async () => {
    const t = `${tenant}-sql`;
    const who = idp.token({ tenant_id: t });
    const sentFor = async () => {
      const r = await post(gw, { model: 'gpt-4o-mini', messages: [{ role: 'user', content: PROMPT }] }, who);
      assert.equal(r.status, 200);
      await r.text();
      return upstream.requests.at(-1).body.messages[0].content;
    };
    // Remembered as off, then switched on and off again behind the gateway's
    // back: each change is announced by the database and seen well within
    // the 30 s the answers would otherwise be kept.
    assert.equal(await sentFor(), PROMPT);
    for (const [sql, tokens] of [
      [`INSERT INTO feature_flags (tenant_id, name, is_enabled) VALUES ('${t}', 'pii_enabled', true)`, 4],
      [`DELETE FROM feature_flags WHERE tenant_id = '${t}'`, 0],
    ]) {
      psql(sql);
      const deadline = Date.now() + 5000;
      let sent;
      do {
        sent = await sentFor();
      } while ((sent.match(TOKEN)?.length ?? 0) !== tokens && Date.now() < deadline);
      assert.equal(sent.match(TOKEN)?.length ?? 0, tokens, sent);
    }
  });

  test('a stray byte that is not UTF-8 does not switch pseudonymisation off', async () => {
    // Raw bytes: JSON.stringify cannot write them.
    const body = Buffer.concat([
      Buffer.from(`{"model":"gpt-4o-mini","messages":[{"role":"user","content":"${PROMPT} `),
      Buffer.from([0xff]), Buffer.from('"}]}'),
    ]);
    const r = await gw.fetch('/v1/chat/completions', {
      method: 'POST', headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' }, body,
    });
    assert.equal(r.status, 200);
    await r.text();
    const sent = upstream.requests.at(-1).body.messages[0].content;
    assert.equal(sent.match(TOKEN).length, 4, sent);
    assert.ok(sent.endsWith(' \ufffd'), sent);
    for (const v of ORIGINALS) assert.ok(!upstream.requests.at(-1).raw.includes(v), v);
  });
});

describe('the PII service unreachable', { skip: !DB }, () => {
  const tenant = `it-pii-down-${process.pid}-${Date.now()}`;
  let idp; let upstream; let blackhole; let holes = [];
  before(async () => {
    psql(`INSERT INTO feature_flags (tenant_id, name, is_enabled) VALUES ('${tenant}', 'pii_enabled', true)`);
    idp = await startIdp();
    upstream = await echoUpstream();
    // Accepts connections and never answers: only the deadline ends a call.
    blackhole = net.createServer((s) => { holes.push(s); });
    await new Promise((r) => blackhole.listen(0, '127.0.0.1', r));
  });
  after(() => {
    for (const s of holes) s.destroy();
    blackhole.close();
    upstream.close();
    idp.close();
    psql(`DELETE FROM feature_flags WHERE tenant_id = '${tenant}'`);
  });

  async function gateway(addr, failOpen) {
    return startGateway({
      env: {
        ...idp.env(), OSTRANE_DATABASE_URL: DB, OSTRANE_PROVIDERS_OPENAI_BASE_URL: upstream.url,
        OSTRANE_PII_ENABLED: 'true', OSTRANE_PII_SERVICE_ADDR: addr, OSTRANE_PII_TIMEOUT_MS: '200',
        OSTRANE_PII_FAIL_OPEN: failOpen ? 'true' : 'false',
      },
    });
  }

  test('stopped service: fail-open passes the prompt with one warning per call, fail-closed answers 502', async () => {
    const pii = await startPII();
    const addr = pii.addr;
    await pii.stop();
    const token = idp.token({ tenant_id: tenant });
    const body = { model: 'gpt-4o-mini', messages: [{ role: 'user', content: PROMPT }] };

    const open = await gateway(addr, true);
    try {
      for (let i = 0; i < 2; i++) {
        const r = await post(open, body, token);
        assert.equal(r.status, 200);
        await r.text();
        assert.equal(upstream.requests.at(-1).body.messages[0].content, PROMPT);
      }
      const warns = open.logs().filter((l) => l.msg === 'pii service unavailable — fail open, returning original text');
      assert.equal(warns.length, 2);
      assert.equal(warns[0].tenant_id, tenant);
      assert.match(warns[0].error, /^rpc error: code = Unavailable/);
    } finally {
      await open.stop();
    }

    const closed = await gateway(addr, false);
    try {
      const before = upstream.requests.length;
      const r = await post(closed, body, token);
      assert.equal(r.status, 502);
      const e = (await r.json()).error;
      assert.equal(e.type, 'api_error');
      assert.equal(e.code, 'upstream_error');
      assert.match(e.message, /^PII service error: pii: detect RPC: rpc error: code = Unavailable/);
      assert.equal(upstream.requests.length, before);
    } finally {
      await closed.stop();
    }
  });

  test('a service that never answers ends at the deadline', async () => {
    const token = idp.token({ tenant_id: tenant });
    const gw = await gateway(`127.0.0.1:${blackhole.address().port}`, false);
    try {
      const start = Date.now();
      const r = await post(gw, { model: 'gpt-4o-mini', messages: [{ role: 'user', content: PROMPT }] }, token);
      const took = Date.now() - start;
      assert.equal(r.status, 502);
      assert.match((await r.json()).error.message, /^PII service error: pii: detect RPC: rpc error: code = DeadlineExceeded/);
      assert.ok(took < 1500, `took ${took} ms`);
    } finally {
      await gw.stop();
    }
  });
});


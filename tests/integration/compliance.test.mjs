// The compliance API through the running gateway: real bearer tokens from a
// local OpenID provider, the real PostgreSQL of the test command, PDF checks
// with poppler-utils and qpdf.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { REPO, freePort, startGateway } from './lib/gateway.mjs';
import { startIdp } from './lib/peers.mjs';

const DB = process.env.OSTRANE_TEST_DATABASE_URL;
const BASE = '/v1/admin/compliance';
// Many calls per test from one user: room enough in the token buckets.
const LIMITS = {
  OSTRANE_RATE_LIMIT_DEFAULT_TENANT_RPM: '100000', OSTRANE_RATE_LIMIT_DEFAULT_TENANT_BURST: '10000',
  OSTRANE_RATE_LIMIT_DEFAULT_USER_RPM: '100000', OSTRANE_RATE_LIMIT_DEFAULT_USER_BURST: '10000',
};

function pdfTool(bytes, args) {
  const file = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'ostrane-pdf-')), 'doc.pdf');
  fs.writeFileSync(file, bytes);
  try {
    return execFileSync(args[0], [...args.slice(1), file, ...(args[0] === 'pdftotext' ? ['-'] : [])],
      { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
  } finally {
    fs.rmSync(path.dirname(file), { recursive: true, force: true });
  }
}

describe('compliance API', { skip: !DB }, () => {
  let idp;
  let gw;
  const tenant = `it-compliance-${process.pid}-${Date.now()}`;
  const token = (role, claims = {}) => idp.token({ tenant_id: tenant, sub: `u-${role}`, realm_access: { roles: [role] }, ...claims });
  const call = async (method, p, { body, role = 'admin', claims } = {}) => {
    const r = await gw.fetch(`${BASE}${p}`, {
      method,
      headers: { Authorization: `Bearer ${token(role, claims)}`, 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : (typeof body === 'string' ? body : JSON.stringify(body)),
    });
    const buf = Buffer.from(await r.arrayBuffer());
    let json;
    try { json = JSON.parse(buf.toString('utf8')); } catch { json = undefined; }
    return { status: r.status, headers: r.headers, buf, text: buf.toString('utf8'), json };
  };
  const minimal = (name = 'Assistant') => ({ use_case_name: name, legal_basis: 'custom', purpose: 'p', retention_period: '12 mois' });

  before(async () => {
    idp = await startIdp();
    gw = await startGateway({ env: { ...idp.env(), OSTRANE_DATABASE_URL: DB, OSTRANE_SERVER_TENANT_NAME: 'Mon Entreprise', ...LIMITS } });
    assert.ok(gw.log('compliance module started'));
  });
  after(async () => {
    await gw?.stop();
    idp?.close();
    execFileSync('psql', [DB, '-qAt', '-c', `DELETE FROM processing_registry WHERE tenant_id LIKE '${tenant}%'; DELETE FROM gdpr_erasure_log WHERE tenant_id LIKE '${tenant}%'`]);
  });

  test('register: the edge cases of the entries', async () => {
    let r = await call('GET', '/entries', { claims: { tenant_id: `${tenant}-new` } });
    assert.equal(r.status, 200);
    assert.equal(r.text, '{"data":[]}\n');

    r = await call('POST', '/entries', { body: minimal() });
    assert.equal(r.status, 201, r.text);
    const id = r.json.id;
    for (const [k, v] of [['data_categories', []], ['recipients', []], ['processors', []],
      ['security_measures', ''], ['controller_name', ''], ['risk_level', ''], ['legal_basis', 'custom'], ['is_active', true]]) {
      assert.deepEqual(r.json[k], v, k);
    }
    assert.ok(!('ai_act_answers' in r.json));

    const bad = [
      [{ use_case_name: 'a', legal_basis: 'consent' }, 'purpose is required'],
      [{}, 'use_case_name is required'],
      ['{"use_case_name":', /^invalid JSON: /],
    ];
    for (const [body, message] of bad) {
      const res = await call('POST', '/entries', { body });
      assert.equal(res.status, 400);
      assert.equal(res.json.error.code, 'invalid_request');
      if (message instanceof RegExp) assert.match(res.json.error.message, message);
      else assert.equal(res.json.error.message, message);
    }

    // Classified then updated: unclassified again.
    r = await call('POST', `/entries/${id}/classify`, { body: { answers: { q1: true, q3: true } } });
    assert.equal(r.json.risk_level, 'limited');
    r = await call('PUT', `/entries/${id}`, { body: minimal('Renommé') });
    assert.equal(r.status, 200);
    assert.equal(r.json.risk_level, '');
    assert.ok(!('ai_act_answers' in r.json));

    // Deleted: out of the list, still readable, deletable again.
    assert.equal((await call('DELETE', `/entries/${id}`)).status, 204);
    assert.equal((await call('DELETE', `/entries/${id}`)).status, 204);
    assert.deepEqual((await call('GET', '/entries')).json, { data: [] });
    r = await call('GET', `/entries/${id}`);
    assert.equal(r.status, 200);
    assert.equal(r.json.is_active, false);

    // Another tenant sees nothing of it.
    for (const [method, p, body] of [['GET', `/entries/${id}`], ['PUT', `/entries/${id}`, minimal()],
      ['DELETE', `/entries/${id}`], ['POST', `/entries/${id}/classify`, { answers: { q1: true } }]]) {
      const res = await call(method, p, { body, claims: { tenant_id: `${tenant}-other` } });
      assert.equal(res.status, 404, `${method} ${p}`);
      assert.deepEqual(res.json, { error: { type: 'not_found_error', message: 'entry not found', code: '' } });
    }
  });

  test('classification: the score of the answers', async () => {
    const id = (await call('POST', '/entries', { body: minimal() })).json.id;
    const T = true;
    const F = false;
    const cases = [
      [{}, 400, 'answers is required'],
      [undefined, 400, 'answers is required'],
      [{ q1: F, q2: F, q3: F, q4: F, q5: F }, 200, 'minimal'],
      [{ q1: T, q2: F, q3: T, q4: F, q5: F }, 200, 'limited'],
      [{ q1: T, q2: T, q3: T }, 200, 'high'],
      [{ q1: T, q2: T, q3: T, q4: T, q5: T }, 200, 'forbidden'],
      [{ q1: T, q2: T, q3: T, q4: T, q5: T, x: T }, 200, 'high'],
      [{ x: T }, 200, 'limited'],
    ];
    for (const [answers, status, want] of cases) {
      const r = await call('POST', `/entries/${id}/classify`, { body: answers === undefined ? {} : { answers } });
      assert.equal(r.status, status, JSON.stringify(answers));
      if (status !== 200) {
        assert.equal(r.json.error.message, want);
        continue;
      }
      assert.equal(r.json.risk_level, want, JSON.stringify(answers));
      assert.deepEqual(r.json.ai_act_answers, answers);
    }
  });

  test('roles: admin for everything, auditor for reading', async () => {
    const id = (await call('POST', '/entries', { body: minimal() })).json.id;
    const routes = [
      ['GET', '/entries', true], ['POST', '/entries', false], ['GET', `/entries/${id}`, true],
      ['PUT', `/entries/${id}`, false], ['DELETE', `/entries/${id}`, false],
      ['POST', `/entries/${id}/classify`, false], ['GET', '/report/article30', true],
      ['GET', '/report/aiact', true], ['GET', `/dpia/${id}`, true],
      ['GET', '/gdpr/access/someone', true], ['DELETE', '/gdpr/erase/someone', false],
      ['GET', '/export/logs', true],
    ];
    for (const [method, p, reading] of routes) {
      // Without ClickHouse, access and export answer 501 before any other check.
      if (p.startsWith('/gdpr/access') || p.startsWith('/export')) {
        assert.equal((await call(method, p, { role: 'user', claims: { tenant_id: '' } })).status, 501);
        continue;
      }
      const user = await call(method, p, { role: 'user', body: method === 'GET' || method === 'DELETE' ? undefined : minimal() });
      assert.equal(user.status, 403, `${method} ${p}`);
      assert.deepEqual(user.json.error, { type: 'permission_error', message: 'admin role required', code: 'insufficient_permissions' });
      const auditor = await call(method, p, { role: 'auditor', body: method === 'GET' || method === 'DELETE' ? undefined : minimal() });
      if (reading) assert.notEqual(auditor.status, 403, `${method} ${p}`);
      else assert.equal(auditor.status, 403, `${method} ${p}`);
      // Without a tenant, 401 comes before the role.
      const noTenant = await call(method, p, { role: 'user', claims: { tenant_id: '' } });
      assert.equal(noTenant.status, 401, `${method} ${p}`);
    }
    // Without ClickHouse, access and export are not implemented.
    assert.equal((await call('GET', '/gdpr/access/x')).status, 501);
    assert.equal((await call('GET', '/export/logs')).json.error.message, 'audit logging not enabled');
  });

  test('reports: the three PDFs in French, and their JSON forms', async () => {
    const t = `${tenant}-reports`;
    const claims = { tenant_id: t };
    const entries = [
      { use_case_name: 'Tri des candidatures', legal_basis: 'legitimate_interest', purpose: 'Présélection des candidatures reçues pour les postes ouverts, avec analyse des compétences', data_categories: ['identité', 'parcours'], processors: ['OpenAI (GPT-4o)'], retention_period: '24 mois', security_measures: 'Accès restreint' },
      { use_case_name: 'Assistant de rédaction', legal_basis: 'contract', purpose: 'Courriels', processors: ['Anthropic (Claude)'], recipients: ['OpenAI (GPT-4o)'], retention_period: '12 mois' },
    ];
    const ids = [];
    for (const e of entries) ids.push((await call('POST', '/entries', { body: e, claims })).json.id);
    await call('POST', `/entries/${ids[0]}/classify`, { body: { answers: { q1: true, q2: true, q3: true } }, claims });

    const day = new Date();
    const ymd = `${day.getFullYear()}-${String(day.getMonth() + 1).padStart(2, '0')}-${String(day.getDate()).padStart(2, '0')}`;
    const reports = [
      ['/report/article30', `article30_rgpd_${ymd}.pdf`, ['Registre des Activités de Traitement', 'Organisation : Mon Entreprise', 'dpo@monentreprise.fr', 'Présélection des candidatures reçue...', 'Intérêt légitime (Art. 6.1.f)', '• OpenAI (GPT-4o) — fournisseur LLM', 'Droit à l\'effacement — Endpoint DELETE']],
      ['/report/aiact?format=pdf', `aiact_report_${ymd}.pdf`, ['Rapport de Classification AI Act', 'Niveau : Haut risque', 'Critères AI Act :', '• Le système prend-il des décisions autonomes', 'Note Réglementaire']],
      [`/dpia/${ids[0]}`, `dpia_${ids[0].slice(0, 8)}_${ymd}.pdf`, ['Analyse d\'Impact relative à la Protection des Données', 'Mesures spécifiques:', 'Accès restreint', 'Journaux d\'audit immuables avec conservation 24 mois', 'Délégué à la Protection des Données']],
    ];
    for (const [p, filename, lines] of reports) {
      const r = await call('GET', p, { role: 'auditor', claims });
      assert.equal(r.status, 200, p);
      assert.equal(r.headers.get('content-type'), 'application/pdf');
      assert.equal(r.headers.get('content-disposition'), `attachment; filename="${filename}"`);
      const info = pdfTool(r.buf, ['pdfinfo']);
      const pages = Number(/Pages:\s+(\d+)/.exec(info)[1]);
      assert.ok(pages >= 2, info);
      const text = pdfTool(r.buf, ['pdftotext', '-raw']);
      for (const l of lines) assert.ok(text.includes(l), `${p}: ${l}\n${text}`);
      assert.ok(text.includes('⚠ DOCUMENT CONFIDENTIEL') || text.includes('⚠  DOCUMENT CONFIDENTIEL'), text);
      const page2 = pdfTool(r.buf, ['pdftotext', '-layout', '-f', '2', '-l', '2']);
      assert.ok(page2.includes(`Page 2/${pages}`), page2);
      assert.match(pdfTool(r.buf, ['qpdf', '--check']), /No syntax or stream encoding errors/);
    }
    let r = await call('GET', '/report/article30?format=json', { claims });
    assert.equal(r.json.data.length, 2);
    r = await call('GET', '/report/aiact?format=json', { claims: { tenant_id: `${t}-empty` } });
    assert.equal(r.text, '{"data":null}\n');
    r = await call('GET', '/dpia/00000000-0000-0000-0000-000000000000', { claims });
    assert.equal(r.status, 404);
  });

  test('erasure deactivates the tenant\'s users by e-mail address', async () => {
    const users = (sql) => execFileSync('psql', [DB, '-qAt', '-c', sql], { encoding: 'utf8' });
    const hasUsers = users("SELECT to_regclass('users') IS NOT NULL").trim() === 't';
    if (!hasUsers) {
      const r = await call('DELETE', '/gdpr/erase/nobody@example.org');
      assert.equal(r.status, 502);
      assert.match(r.json.error.message, /^GDPR erasure failed: /);
      return;
    }
    users(`INSERT INTO users (tenant_id, email, name) VALUES ('${tenant}', 'alice@example.org', 'Alice')`);
    try {
      let r = await call('DELETE', '/gdpr/erase/alice@example.org?reason=Art.%2017');
      assert.equal(r.status, 200, r.text);
      assert.equal(r.json.records_deleted, 1);
      assert.equal(r.json.status, 'completed');
      assert.equal(r.json.erasure_id, '');
      assert.equal(r.json.reason, 'Art. 17');
      r = await call('DELETE', '/gdpr/erase/nobody@example.org');
      assert.equal(r.json.records_deleted, 0);
      assert.equal(users(`SELECT count(*) FROM gdpr_erasure_log WHERE tenant_id = '${tenant}'`).trim(), '2');
    } finally {
      users(`DELETE FROM users WHERE tenant_id = '${tenant}'`);
    }
  });
});

describe('erasure with the database gone', { skip: !DB }, () => {
  test('answers 502, never "completed"', async () => {
    // A cluster of its own, stopped once the gateway has started on it.
    const dir = fs.mkdtempSync(path.join(REPO, '.local', 'pg-erase-'));
    const env = { ...process.env, OSTRANE_PG_DIR: dir, OSTRANE_PG_PORT: String(await freePort()) };
    const script = path.join(REPO, 'scripts', 'pg-local.sh');
    const url = execFileSync(script, ['start'], { env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }).trim();
    const idp = await startIdp();
    let gw;
    try {
      gw = await startGateway({ env: { ...idp.env(), OSTRANE_DATABASE_URL: url } });
      assert.ok(gw.log('compliance module started'));
      execFileSync(script, ['stop'], { env, stdio: 'ignore' });
      const r = await gw.fetch(`${BASE}/gdpr/erase/alice@example.org`, {
        method: 'DELETE',
        headers: { Authorization: `Bearer ${idp.token({ realm_access: { roles: ['admin'] } })}` },
      });
      const body = await r.json();
      assert.equal(r.status, 502);
      assert.equal(body.error.type, 'api_error');
      assert.equal(body.error.code, 'upstream_error');
      assert.match(body.error.message, /^GDPR erasure failed: /);
      assert.ok(gw.log('GDPR erase: users table update failed'));
      assert.ok(gw.log('GDPR erase: failed to write erasure log'));
    } finally {
      await gw?.stop();
      idp.close();
      try { execFileSync(script, ['stop'], { env, stdio: 'ignore' }); } catch { /* already stopped */ }
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
});

const CH_DSN = process.env.OSTRANE_TEST_CLICKHOUSE_DSN;
const CH_HTTP = process.env.OSTRANE_TEST_CLICKHOUSE_HTTP_URL;

// An RFC 4180 reader: rows of fields, quoted fields with doubled quotes.
function parseCSV(text) {
  const rows = [];
  let row = [];
  let field = '';
  let quoted = false;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (quoted) {
      if (c === '"' && text[i + 1] === '"') { field += '"'; i++; } else if (c === '"') quoted = false; else field += c;
    } else if (c === '"') quoted = true;
    else if (c === ',') { row.push(field); field = ''; } else if (c === '\n') { row.push(field); rows.push(row); row = []; field = ''; } else field += c;
  }
  return rows;
}

describe('data-subject access and export against ClickHouse', { skip: !DB || !CH_DSN || !CH_HTTP }, () => {
  let idp;
  let gw;
  const db = `it_compliance_${process.pid}_${Date.now()}`;
  const tenant = `it-rights-${process.pid}`;
  const ch = async (sql, database = 'default') => {
    const u = new URL(CH_DSN);
    const auth = Buffer.from(`${decodeURIComponent(u.username)}:${decodeURIComponent(u.password)}`).toString('base64');
    const r = await fetch(`${CH_HTTP}/?database=${encodeURIComponent(database)}`, { method: 'POST', body: sql, headers: { Authorization: `Basic ${auth}` } });
    const text = await r.text();
    if (!r.ok) throw new Error(`clickhouse: ${text}`);
    return text;
  };
  const get = async (p, role = 'auditor') => {
    const r = await gw.fetch(`${BASE}${p}`, { headers: { Authorization: `Bearer ${idp.token({ tenant_id: tenant, sub: 'dpo', realm_access: { roles: [role] } })}` } });
    return { status: r.status, headers: r.headers, text: await r.text() };
  };

  before(async () => {
    await ch(`CREATE DATABASE ${db}`);
    const u = new URL(CH_DSN);
    u.pathname = `/${db}`;
    idp = await startIdp();
    gw = await startGateway({ env: { ...idp.env(), ...LIMITS, OSTRANE_DATABASE_URL: DB, OSTRANE_CLICKHOUSE_DSN: u.toString() } });
    assert.ok(gw.log('ClickHouse audit logger started'));
    // 250 records of alice, 50 in each second, so that pages end inside a
    // second; 25 of bob; 25 of alice in another tenant.
    const row = (who, t, n) => `SELECT concat('${who}-', toString(number)), '${t}', '${who.startsWith('alice') ? 'alice' : 'bob'}',
      toDateTime(1767605400 - intDiv(number, 50)), if(number = 7, '=HYPERLINK("http://x")', 'gpt-4o'), 'gpt-4o-2024', 'openai',
      if(number = 3, 'R&D, "Labo"', 'RH'), 'user', 'h', '', '', 'low', 10, 20, 30, 0.0012, 42, 'ok', '', 1, toUInt8(number = 5)
      FROM system.numbers LIMIT ${n}`;
    await ch(`INSERT INTO audit_logs ${row('alice', tenant, 250)}`, db);
    await ch(`INSERT INTO audit_logs ${row('bob', tenant, 25)}`, db);
    await ch(`INSERT INTO audit_logs ${row('alice-other', `${tenant}-other`, 25)}`, db);
  });
  after(async () => {
    await gw?.stop();
    idp?.close();
    await ch(`DROP DATABASE IF EXISTS ${db}`);
  });

  test('access returns every record of the user', async () => {
    let r = await get('/gdpr/access/alice');
    assert.equal(r.status, 200, r.text);
    const body = JSON.parse(r.text);
    assert.deepEqual(Object.keys(body), ['generated_at', 'records', 'total', 'user_id']);
    assert.equal(body.total, 250);
    assert.equal(body.records.length, 250);
    assert.equal(new Set(body.records.map((e) => e.RequestID)).size, 250);
    assert.ok(body.records.every((e) => e.TenantID === tenant && e.UserID === 'alice'));
    assert.match(body.generated_at, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)$/);
    const line = gw.logs().find((l) => l.msg === 'GDPR Art. 15 access request');
    assert.equal(line.records, 250);
    assert.equal(line.target_user, 'alice');
    assert.equal(line.requested_by, 'dpo');

    r = await get('/gdpr/access/nobody');
    assert.deepEqual(JSON.parse(r.text).records, null);
    assert.equal(JSON.parse(r.text).total, 0);
  });

  test('a second holding more records than a page, written in many batches: all of them or an error', async () => {
    // Each batch is a part of its own in the store, and the order of records
    // sharing a second may then differ from one page read to the next.
    const busy = `${tenant}-busy`;
    for (let b = 0; b < 10; b++) {
      await ch(`INSERT INTO audit_logs SELECT concat('carol-${b}-', toString(number)), '${busy}', 'carol',
        toDateTime(1767605400), 'gpt-4o', 'gpt-4o', 'openai', 'RH', 'user', 'h', '', '', 'low', 1, 1, 2, 0.1, 1, 'ok', '', 0, 0
        FROM system.numbers LIMIT 50`, db);
    }
    const token = idp.token({ tenant_id: busy, sub: 'dpo', realm_access: { roles: ['auditor'] } });
    const r = await gw.fetch(`${BASE}/gdpr/access/carol`, { headers: { Authorization: `Bearer ${token}` } });
    const body = await r.json();
    if (r.status === 200) {
      assert.equal(body.total, 500);
      assert.equal(new Set(body.records.map((e) => e.RequestID)).size, 500);
    } else {
      assert.equal(r.status, 502, JSON.stringify(body));
      assert.match(body.error.message, /^failed to query logs: audit records of one second could not all be read: \d+ of 500$/);
    }
  });

  test('export: every record, 19 columns, formulas written as text', async () => {
    const cases = [
      ['', 275],
      ['?start=not-a-date', 275],
      ['?provider=anthropic', 0],
      ['?start=2026-01-05T09:29:59Z', 100 + 25],
      ['?end=2026-01-05T09:29:59%2B00:00', 200],
    ];
    for (const [query, want] of cases) {
      const r = await get(`/export/logs${query}`);
      assert.equal(r.status, 200, query);
      assert.equal(r.headers.get('content-type'), 'text/csv; charset=utf-8');
      assert.match(r.headers.get('content-disposition'), /^attachment; filename="audit_logs_it-right_\d{4}-\d\d-\d\d\.csv"$/);
      const rows = parseCSV(r.text);
      assert.equal(rows[0].join(','), 'request_id,timestamp,user_id,tenant_id,provider,model_requested,model_used,department,user_role,sensitivity_level,token_input,token_output,token_total,cost_usd,latency_ms,status,error_type,pii_entity_count,stream');
      assert.equal(rows.length - 1, want, query);
      assert.ok(rows.every((f) => f.length === 19), query);
      assert.equal(new Set(rows.slice(1).map((f) => f[0])).size, want, query);
    }
    const rows = parseCSV((await get('/export/logs')).text);
    const byID = Object.fromEntries(rows.slice(1).map((f) => [f[0], f]));
    assert.equal(byID['alice-7'][5], '\'=HYPERLINK("http://x")');
    assert.equal(byID['alice-3'][7], 'R&D, "Labo"');
    assert.equal(byID['alice-0'][1], '2026-01-05T09:30:00Z');
    assert.equal(byID['alice-0'][13], '0.001200');
    assert.equal(byID['alice-5'][18], 'true');
    assert.equal(byID['alice-0'][18], 'false');
  });
});

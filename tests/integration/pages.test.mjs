// The public pages through the real binary: bytes and headers of the three
// routes, the OpenAPI document validated as OpenAPI 3.1, and both pages in a
// real browser with nothing leaving the gateway.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import SwaggerParser from '@apidevtools/swagger-parser';
import YAML from 'yaml';

import { REPO, startGateway } from './lib/gateway.mjs';
import { launchBrowser, openRecordedPage } from './lib/browser.mjs';

const LANDING_POLICY = "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self'";
const OTHER_SECURITY_HEADERS = {
  'x-content-type-options': 'nosniff',
  'x-frame-options': 'DENY',
  'referrer-policy': 'strict-origin-when-cross-origin',
  'cross-origin-opener-policy': 'same-origin',
};
const source = (rel) => fs.readFileSync(path.join(REPO, rel));

describe('public pages', () => {
  let gw;
  let browser;
  before(async () => {
    gw = await startGateway();
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await gw?.stop();
  });

  test('routes answer their bytes, types and policies without authentication', async () => {
    const rows = [
      { path: '/', file: 'internal/health/landing/index.html', type: 'text/html; charset=utf-8', csp: LANDING_POLICY },
      { path: '/docs', file: 'internal/health/docs/index.html', type: 'text/html; charset=utf-8', csp: /script-src 'self';/ },
      { path: '/docs/openapi.yaml', file: 'docs/openapi.yaml', type: 'application/yaml', csp: /^default-src 'none'; base-uri 'self'/ },
    ];
    for (const row of rows) {
      const r = await gw.fetch(row.path);
      assert.equal(r.status, 200, row.path);
      assert.equal(r.headers.get('content-type'), row.type, row.path);
      const csp = r.headers.get('content-security-policy');
      if (typeof row.csp === 'string') assert.equal(csp, row.csp, row.path);
      else assert.match(csp, row.csp, row.path);
      for (const [k, v] of Object.entries(OTHER_SECURITY_HEADERS)) assert.equal(r.headers.get(k), v, `${row.path} ${k}`);
      assert.ok(Buffer.from(await r.arrayBuffer()).equals(source(row.file)), `${row.path} byte for byte`);

      const post = await gw.fetch(row.path, { method: 'POST' });
      await post.arrayBuffer();
      assert.equal(post.status, 405, `POST ${row.path}`);
      assert.equal(post.headers.get('allow'), 'GET');
    }
  });

  test('the document is valid OpenAPI 3.1', async () => {
    const doc = YAML.parse(source('docs/openapi.yaml').toString());
    assert.equal(doc.openapi, '3.1.0');
    await SwaggerParser.validate(structuredClone(doc));
  });

  test('landing page shows its sections with no error and no blocked resource', async () => {
    const { page, rec } = await openRecordedPage(browser);
    await page.setViewport({ width: 1280, height: 900 });
    await page.goto(`${gw.base}/`, { waitUntil: 'networkidle0' });
    assert.equal(await page.title(), "Ostrane IA — Gouvernance IA pour l'entreprise");
    for (const id of ['fonctionnalites', 'securite', 'personas', 'contact']) {
      assert.ok(await page.$(`#${id}`), `section #${id}`);
    }
    // The hero is revealed shortly after load; a section once scrolled to.
    await page.waitForSelector('.hero-reveal.visible');
    await page.click('a[href="#contact"].btn');
    await page.waitForSelector('#contact .reveal.visible', { timeout: 5000 });
    assert.deepEqual(rec.errors, []);
    assert.deepEqual(rec.failed, []);
    for (const u of rec.urls) assert.ok(u.startsWith(gw.base) || u.startsWith('data:'), u);
    await page.close();
  });

  test('documentation page renders every operation from the gateway alone; try-it-out reaches /healthz', async () => {
    const doc = YAML.parse(source('docs/openapi.yaml').toString());
    const operations = Object.values(doc.paths)
      .reduce((n, item) => n + ['get', 'post', 'put', 'delete'].filter((m) => item[m]).length, 0);
    const { page, rec } = await openRecordedPage(browser);
    await page.setViewport({ width: 1280, height: 900 });
    await page.goto(`${gw.base}/docs`, { waitUntil: 'networkidle0' });
    await page.waitForSelector('.opblock');
    assert.equal((await page.$$('.opblock')).length, operations);

    await page.click('#operations-health-healthCheck .opblock-summary');
    const execute = await page.waitForSelector('#operations-health-healthCheck .execute');
    await execute.click();
    await page.waitForSelector('#operations-health-healthCheck .live-responses-table tbody .response-col_status');
    const status = await page.$eval('#operations-health-healthCheck .live-responses-table tbody .response-col_status',
      (el) => el.textContent.trim());
    assert.equal(status, '200');

    assert.deepEqual(rec.errors, []);
    assert.deepEqual(rec.failed, []);
    for (const u of rec.urls) assert.ok(u.startsWith(gw.base) || u.startsWith('data:'), u);
    await page.close();
  });
});

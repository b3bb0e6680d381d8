// The public playground page in a real browser (Debian's chromium, headless,
// driven by puppeteer-core) against the gateway and the reference PII service.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, describe, test } from 'node:test';

import puppeteer from 'puppeteer-core';

import { startGateway } from './lib/gateway.mjs';
import { startPII } from './lib/pii.mjs';

const CHROMIUM = process.env.OSTRANE_CHROMIUM || '/usr/bin/chromium';

describe('playground page', { skip: !fs.existsSync(CHROMIUM) && `no browser at ${CHROMIUM}` }, () => {
  let pii; let gw; let browser; let page;
  before(async () => {
    pii = await startPII();
    // The first call also opens the channel: give the sanitizer build time.
    gw = await startGateway({ env: { OSTRANE_PII_ENABLED: 'true', OSTRANE_PII_SERVICE_ADDR: pii.addr, OSTRANE_PII_TIMEOUT_MS: '5000' } });
    browser = await puppeteer.launch({
      executablePath: CHROMIUM,
      headless: true,
      // The sandbox cannot start as root; elsewhere it stays on.
      args: process.getuid?.() === 0 ? ['--no-sandbox'] : [],
    });
    page = await browser.newPage();
    page.errors = [];
    page.on('pageerror', (e) => page.errors.push(String(e)));
    // The browser's own favicon request is no page error.
    page.on('console', (m) => {
      if (m.type() === 'error' && !m.location()?.url?.endsWith('/favicon.ico')) page.errors.push(m.text());
    });
  });
  after(async () => {
    await browser?.close();
    await gw?.stop();
    await pii?.stop();
  });

  async function analyze(text, { keyboard = false } = {}) {
    await page.$eval('#input', (el) => { el.value = ''; });
    await page.type('#input', text);
    const answered = page.waitForResponse((r) => r.url().endsWith('/playground/analyze'));
    if (keyboard) {
      await page.keyboard.down('Control');
      await page.keyboard.press('Enter');
      await page.keyboard.up('Control');
    } else {
      await page.click('#analyze');
    }
    await answered;
    await page.waitForFunction(() => !document.getElementById('analyze').disabled);
  }
  const state = () => page.evaluate(() => ({
    badges: [...document.querySelectorAll('#entities .badge')].map((b) => b.textContent),
    anonymized: document.getElementById('anonymized').textContent,
    status: document.getElementById('status').textContent,
    error: document.getElementById('error').textContent,
    images: document.querySelectorAll('img').length,
    pwned: window.__pwned === 1,
  }));

  test('shows the entities found in a text with a name and an e-mail', async () => {
    const r = await page.goto(`${gw.base}/playground`);
    assert.equal(r.status(), 200);
    assert.match(r.headers()['content-security-policy'], /script-src 'self' 'unsafe-inline'/);
    assert.equal(await page.title(), 'Ostrane IA — PII Playground');
    await analyze('Bonjour, je suis Marie Dupont, écrivez à marie.dupont@exemple.fr merci.');
    const s = await state();
    assert.deepEqual(s.badges, ['PERSON: Marie Dupont', 'EMAIL: marie.dupont@exemple.fr']);
    assert.match(s.anonymized, /^Bonjour, je suis \[PII:PERSON:[0-9a-f]{8}\], écrivez à \[PII:EMAIL:[0-9a-f]{8}\] merci\.$/);
    assert.equal(s.status, '2 entities detected');
    const colours = await page.$$eval('#entities .badge', (bs) => bs.map((b) => getComputedStyle(b).backgroundColor));
    assert.notEqual(colours[0], colours[1]);
    assert.deepEqual(page.errors, []);
  });

  test('markup in the text is shown as text, never run', async () => {
    await analyze('<img src=x onerror="window.__pwned=1"> Jean Martin', { keyboard: true });
    const s = await state();
    assert.equal(s.images, 0);
    assert.equal(s.pwned, false);
    assert.match(s.anonymized, /^<img src=x onerror="window.__pwned=1"> \[PII:PERSON:[0-9a-f]{8}\]$/);
    assert.deepEqual(s.badges, ['PERSON: Jean Martin']);
    assert.equal(s.status, '1 entity detected');
  });

  test('a text without personal data, then clear', async () => {
    await analyze('Le comité se réunit jeudi.');
    let s = await state();
    assert.deepEqual(s.badges, []);
    assert.equal(await page.$eval('#entities', (el) => el.textContent), 'No PII entities found.');
    assert.equal(s.status, 'No PII detected');
    await page.click('#clear');
    s = await state();
    assert.equal(await page.$eval('#input', (el) => el.value), '');
    assert.equal(await page.$eval('#results', (el) => getComputedStyle(el).display), 'none');
    assert.equal(s.status, '');
  });

  test('the limiter shows as an error message', async () => {
    // Spend what is left of this IP's burst, then ask once more from the page.
    await page.evaluate(async () => {
      for (let i = 0; i < 5; i++) {
        await fetch('/playground/analyze', { method: 'POST', body: '{"text":"x"}' });
      }
    });
    await analyze('Marie Dupont');
    const s = await state();
    assert.equal(s.error, 'Error: playground rate limit exceeded — max 20 requests/minute per IP');
  });
});

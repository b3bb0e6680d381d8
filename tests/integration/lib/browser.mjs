// Headless Chromium for page tests, driven by puppeteer-core. The browser is
// Debian's (found on PATH, or OSTRANE_CHROMIUM); its background traffic is
// switched off so that every request a page makes is the page's own.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import puppeteer from 'puppeteer-core';

export function findChromium() {
  if (process.env.OSTRANE_CHROMIUM) return process.env.OSTRANE_CHROMIUM;
  for (const dir of (process.env.PATH || '').split(':')) {
    for (const name of ['chromium', 'chromium-browser', 'google-chrome']) {
      const p = path.join(dir, name);
      if (fs.existsSync(p)) return p;
    }
  }
  return null;
}

export async function launchBrowser() {
  const executablePath = findChromium();
  if (!executablePath) throw new Error('chromium not found on PATH (set OSTRANE_CHROMIUM)');
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrane-chromium-'));
  const args = [
    '--headless=new', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--disable-default-apps', '--disable-extensions', `--user-data-dir=${userDataDir}`,
  ];
  // Chromium refuses to start as root with its sandbox on.
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  const browser = await puppeteer.launch({ executablePath, args, headless: true });
  const close = browser.close.bind(browser);
  browser.close = async () => {
    await close();
    fs.rmSync(userDataDir, { recursive: true, force: true });
  };
  return browser;
}

// Opens a page that records console errors, failed and blocked requests and
// every URL it asked for.
export async function openRecordedPage(browser) {
  const page = await browser.newPage();
  const rec = { errors: [], failed: [], urls: [] };
  page.on('console', (m) => { if (m.type() === 'error') rec.errors.push(m.text()); });
  page.on('pageerror', (e) => rec.errors.push(String(e)));
  page.on('request', (r) => rec.urls.push(r.url()));
  page.on('requestfailed', (r) => rec.failed.push(`${r.url()} ${r.failure()?.errorText}`));
  return { page, rec };
}

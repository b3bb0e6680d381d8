// Starts the real gateway binary in a scratch working directory and talks
// HTTP to it. Every process started here is stopped by its own PID.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

export const BIN = process.env.OSTRANE_PROXY_BIN ||
  path.resolve(import.meta.dirname, '../../../build/bin/ostrane-proxy');
export const REPO = path.resolve(import.meta.dirname, '../../..');
if (!fs.existsSync(BIN)) {
  throw new Error(`gateway binary not found at ${BIN} (set OSTRANE_PROXY_BIN)`);
}

export async function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// Environment for a child without any OSTRANE_ variable of the caller.
function cleanEnv(extra) {
  const env = {};
  for (const [k, v] of Object.entries(process.env)) {
    if (!k.startsWith('OSTRANE_')) env[k] = v;
  }
  return { ...env, ...extra };
}

export class Gateway {
  constructor(proc, dir, port) {
    this.proc = proc;
    this.dir = dir;
    this.port = port;
    this.base = `http://127.0.0.1:${port}`;
    this.stdout = '';
    this.stderr = '';
    this.exited = new Promise((resolve) => {
      proc.on('exit', (code, signal) => resolve({ code, signal }));
    });
    proc.stdout.on('data', (d) => { this.stdout += d; });
    proc.stderr.on('data', (d) => { this.stderr += d; });
  }

  // Parsed JSON log lines so far.
  logs() {
    return this.stdout.split('\n').filter((l) => l.startsWith('{')).map((l) => {
      try { return JSON.parse(l); } catch { return { unparsed: l }; }
    });
  }

  log(msg) {
    return this.logs().find((l) => l.msg === msg);
  }

  async waitForLog(msg, timeoutMs = 15000) {
    const deadline = Date.now() + timeoutMs;
    while (Date.now() < deadline) {
      const hit = this.log(msg);
      if (hit) return hit;
      if (this.proc.exitCode !== null) break;
      await new Promise((r) => setTimeout(r, 20));
    }
    throw new Error(`log line ${JSON.stringify(msg)} not seen; stdout:\n${this.stdout}\nstderr:\n${this.stderr}`);
  }

  // Resolves once the HTTP port answers.
  async ready(timeoutMs = 15000) {
    await this.waitForLog('Ostrane IA proxy started', timeoutMs);
    const deadline = Date.now() + timeoutMs;
    while (Date.now() < deadline) {
      try {
        const r = await fetch(`${this.base}/healthz`);
        await r.arrayBuffer();
        return this;
      } catch {
        await new Promise((r) => setTimeout(r, 20));
      }
    }
    throw new Error('gateway did not answer');
  }

  fetch(p, init) {
    return fetch(`${this.base}${p}`, init);
  }

  async stop(signal = 'SIGTERM') {
    if (this.proc.exitCode === null && this.proc.signalCode === null) {
      this.proc.kill(signal);
    }
    const res = await this.exited;
    fs.rmSync(this.dir, { recursive: true, force: true });
    return res;
  }
}

// Starts the binary. opts: env (object), config (YAML text for ./config.yaml),
// configDir (YAML text for ./config/config.yaml), port (default: a free one,
// passed as OSTRANE_SERVER_PORT unless env or files set it), wait (default true),
// noMigrations (no migrations/ in the working directory).
export async function startGateway(opts = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrane-it-'));
  if (opts.config !== undefined) fs.writeFileSync(path.join(dir, 'config.yaml'), opts.config);
  if (opts.configDir !== undefined) {
    fs.mkdirSync(path.join(dir, 'config'));
    fs.writeFileSync(path.join(dir, 'config', 'config.yaml'), opts.configDir);
  }
  // The audit DDL is read relative to the working directory (noMigrations:
  // started elsewhere, as an installed service is).
  if (!opts.noMigrations) fs.symlinkSync(path.join(REPO, 'migrations'), path.join(dir, 'migrations'));
  const port = opts.port ?? await freePort();
  const env = cleanEnv({
    ...(opts.noPortEnv ? {} : { OSTRANE_SERVER_PORT: String(port) }),
    ASAN_OPTIONS: 'detect_leaks=0',
    ...(opts.env || {}),
  });
  const proc = spawn(BIN, [], { cwd: dir, env, stdio: ['ignore', 'pipe', 'pipe'] });
  const gw = new Gateway(proc, dir, port);
  if (opts.wait === false) return gw;
  try {
    await gw.ready();
  } catch (e) {
    await gw.stop('SIGKILL');
    throw e;
  }
  return gw;
}

// Runs the binary to completion (for start-up failures).
export async function runToExit(opts = {}) {
  const gw = await startGateway({ ...opts, wait: false });
  const timer = setTimeout(() => gw.proc.kill('SIGKILL'), opts.timeoutMs ?? 15000);
  const res = await gw.exited;
  clearTimeout(timer);
  fs.rmSync(gw.dir, { recursive: true, force: true });
  return { ...res, stdout: gw.stdout, stderr: gw.stderr, logs: gw.logs() };
}

// Starts the reference PII service (build/bin/ostrane-pii) on a free
// loopback port for a test; stopped by its own PID.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { BIN } from './gateway.mjs';

export const PII_BIN = process.env.OSTRANE_PII_BIN || path.join(path.dirname(BIN), 'ostrane-pii');

export async function startPII(env = {}) {
  if (!fs.existsSync(PII_BIN)) throw new Error(`PII service binary not found at ${PII_BIN} (set OSTRANE_PII_BIN)`);
  const proc = spawn(PII_BIN, [], {
    env: {
      PATH: process.env.PATH,
      ASAN_OPTIONS: 'detect_leaks=0',
      OSTRANE_PIISVC_LISTEN_ADDR: '127.0.0.1:0',
      OSTRANE_PIISVC_PSEUDONYM_KEY: 'integration-test-key',
      ...env,
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stdout = '';
  proc.stdout.on('data', (d) => { stdout += d; });
  proc.stderr.on('data', () => {});
  const exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal })));
  const deadline = Date.now() + 10000;
  let port = 0;
  while (!port && Date.now() < deadline) {
    const line = stdout.split('\n').find((l) => l.includes('"PII service started"'));
    if (line) port = JSON.parse(line).port;
    else await new Promise((r) => setTimeout(r, 20));
  }
  if (!port) {
    proc.kill('SIGKILL');
    throw new Error(`PII service did not start:\n${stdout}`);
  }
  return {
    addr: `127.0.0.1:${port}`,
    logs: () => stdout,
    async stop() {
      if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGTERM');
      return exited;
    },
  };
}

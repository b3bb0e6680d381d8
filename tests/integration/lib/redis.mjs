// A private redis-server for one test file: loopback, no persistence, its
// own directory; stopped (and restarted on the same port) by its PID.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

import { freePort } from './gateway.mjs';

function answers(port) {
  return new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1');
    s.on('connect', () => s.write('PING\r\n'));
    s.on('data', (d) => { s.destroy(); resolve(d.toString().startsWith('+PONG')); });
    s.on('error', () => resolve(false));
  });
}

export function redisAvailable() {
  return (process.env.PATH || '').split(':').some((d) => fs.existsSync(path.join(d, 'redis-server')));
}

export class Redis {
  constructor() {
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrane-it-redis-'));
    this.port = 0;
    this.proc = null;
  }

  get url() { return `redis://127.0.0.1:${this.port}/0`; }

  async start() {
    if (!this.port) this.port = await freePort();
    this.proc = spawn('redis-server', ['--bind', '127.0.0.1', '--port', String(this.port), '--save', '',
      '--appendonly', 'no', '--dir', this.dir, '--logfile', path.join(this.dir, 'redis.log')],
    { stdio: 'ignore' });
    this.exited = new Promise((resolve) => this.proc.on('exit', resolve));
    const deadline = Date.now() + 10000;
    while (Date.now() < deadline) {
      if (await answers(this.port)) return this;
      await new Promise((r) => setTimeout(r, 20));
    }
    throw new Error(`redis-server did not start on ${this.port}`);
  }

  async stop() {
    if (!this.proc || this.proc.exitCode !== null) return;
    this.proc.kill('SIGTERM');
    await this.exited;
    this.proc = null;
  }

  async close() {
    await this.stop();
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

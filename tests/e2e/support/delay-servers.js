// Starts delay-dns-server.mjs as a child process: resolvers of known speed on loopback over
// UDP, TCP, DNS over TLS and DNS over HTTPS. Used by the run suite and the run benchmark.

import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { createInterface } from 'node:readline';

const program = path.join(path.dirname(fileURLToPath(import.meta.url)), 'delay-dns-server.mjs');

// The machine is shared and busy: a resolver (or a probe) that is not scheduled in time answers
// late, by tens of milliseconds at times, and niceness does not help across sessions. The delay
// servers run under a real-time policy when the system allows it (they sleep except for at most
// 2 ms of waiting before each answer), and timing tests start the program the same way.
let prefix;
export function timingPrefix() {
  if (prefix === undefined) {
    try {
      execFileSync('chrt', ['-f', '10', 'true'], { stdio: 'ignore' });
      prefix = ['chrt', '-f', '10'];
    } catch {
      prefix = [];
    }
  }
  return prefix;
}

/**
 * delays: one answer delay (ms) per server; tls: also serve DoT and DoH (with a CA made now);
 * spare: addresses on which nothing listens. Resolves to
 * {servers: [{address, delayMs}], spareAddresses, caFile, tlsName, setDelay(address, ms), stop()}.
 */
export async function startDelayServers({ delays, tls = false, spare = 0 }) {
  const certDir = tls ? mkdtempSync(path.join(tmpdir(), 'nimbrel-delay-ca-')) : null;
  const tlsName = 'delay.nimbrel.test';
  const [file, ...args] = [...timingPrefix(), process.execPath, program, JSON.stringify({ delays, certDir, tlsName, spare })];
  const child = spawn(file, args, {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  const lines = createInterface({ input: child.stdout });
  const waiting = [];
  lines.on('line', (line) => waiting.shift()?.(JSON.parse(line)));
  const nextLine = () =>
    Promise.race([
      new Promise((resolve) => waiting.push(resolve)),
      exited.then((code) => Promise.reject(new Error(`delay servers exited with ${code}`))),
    ]);
  const ready = await nextLine();
  return {
    ...ready,
    tlsName,
    async setDelay(address, delayMs) {
      const answer = nextLine();
      child.stdin.write(`${JSON.stringify({ delay: { address, delayMs } })}\n`);
      return answer;
    },
    async stop() {
      child.stdin.end();
      const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
      await exited;
      clearTimeout(timer);
      if (certDir) rmSync(certDir, { recursive: true, force: true });
    },
  };
}

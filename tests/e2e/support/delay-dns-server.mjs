// Resolvers of known speed on loopback, as a child process of its own so that the test
// runner's event loop never delays an answer. Each server has one address of a /24 in
// 127.90.0.0/15 picked at random (another is tried when one is taken) and answers on
//   UDP 53, TCP 53 (length-prefixed), DNS over TLS 853, DNS over HTTPS 443 (POST /dns-query,
//   HTTP/2 and HTTP/1.1)
// every query after exactly its delay: a timer set short and the last stretch waited out on the
// high-resolution clock. The answer echoes the query's ID and question, with no records.
//
// Usage: node delay-dns-server.mjs CONFIG_JSON
//   {"delays": [ms, ...], "certDir": DIR, "tlsName": NAME, "spare": k}
// certDir: where a CA and a server certificate (tlsName + every address) are made with openssl.
// spare: addresses of the same /24 on which nothing listens (connections are refused).
// Prints one line {"servers": [{address, delayMs}], "spareAddresses": [...], "caFile"} when
// every listener is up; stdin lines {"delay": {"address", "delayMs"}} change a delay (answered
// {"ok": true}); exits when stdin closes.

import dgram from 'node:dgram';
import net from 'node:net';
import tls from 'node:tls';
import http2 from 'node:http2';
import { execFileSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { createInterface } from 'node:readline';

const config = JSON.parse(process.argv[2] || '{}');
const delays = config.delays || [];
const tlsName = config.tlsName || 'delay.nimbrel.test';
const spare = config.spare || 0;

// Waits until `target` (process.hrtime.bigint() nanoseconds): a timer for all but the last
// 2 ms, then the rest on the clock, so an answer leaves within a fraction of a millisecond.
function at(target, fn) {
  const spin = () => {
    while (process.hrtime.bigint() < target);
    const late = Number(process.hrtime.bigint() - target) / 1e6;
    if (process.env.DELAY_DEBUG && late > 1) process.stderr.write(`late ${late.toFixed(1)}\n`);
    fn();
  };
  const remainingMs = Number(target - process.hrtime.bigint()) / 1e6;
  if (remainingMs > 2.5) setTimeout(spin, Math.floor(remainingMs - 2));
  else spin();
}

// The reply: ID and question of the query, QR and RA set, no answers.
function replyFor(query) {
  if (query.length < 12) return null;
  const reply = Buffer.from(query);
  reply[2] = 0x81; // QR, RD
  reply[3] = 0x80; // RA
  reply.writeUInt16BE(0, 6);
  reply.writeUInt16BE(0, 8);
  reply.writeUInt16BE(0, 10);
  return reply;
}

function makeCertificates(dir, addresses) {
  const file = (name) => path.join(dir, name);
  const run = (...args) => execFileSync('openssl', args, { stdio: ['ignore', 'ignore', 'pipe'] });
  run('req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-days', '2',
    '-subj', '/CN=Nimbrel delay test CA', '-keyout', file('ca.key'), '-out', file('ca.pem'),
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign');
  run('req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-subj', `/CN=${tlsName}`,
    '-keyout', file('server.key'), '-out', file('server.csr'));
  const san = [`DNS:${tlsName}`, ...addresses.map((a) => `IP:${a}`)].join(',');
  writeFileSync(file('ext.cnf'), `subjectAltName=${san}\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n`);
  run('x509', '-req', '-in', file('server.csr'), '-CA', file('ca.pem'), '-CAkey', file('ca.key'),
    '-CAcreateserial', '-days', '2', '-extfile', file('ext.cnf'), '-out', file('server.pem'));
  return { caFile: file('ca.pem'), cert: readFileSync(file('server.pem')), key: readFileSync(file('server.key')) };
}

const listenOn = (server, port, address) =>
  new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, address, () => {
      server.off('error', reject);
      resolve();
    });
  });

const bindUdp = (socket, address) =>
  new Promise((resolve, reject) => {
    socket.once('error', reject);
    socket.bind(53, address, () => {
      socket.off('error', reject);
      resolve();
    });
  });

// Length-prefixed DNS messages over a stream (TCP and TLS), answered in arrival order.
function serveStream(socket, entry) {
  socket.setNoDelay(true);
  let buffered = Buffer.alloc(0);
  socket.on('data', (chunk) => {
    const received = process.hrtime.bigint();
    buffered = Buffer.concat([buffered, chunk]);
    while (buffered.length >= 2) {
      const length = buffered.readUInt16BE(0);
      if (buffered.length < 2 + length) break;
      const reply = replyFor(buffered.subarray(2, 2 + length));
      buffered = buffered.subarray(2 + length);
      if (!reply) continue;
      const framed = Buffer.alloc(2 + reply.length);
      framed.writeUInt16BE(reply.length, 0);
      reply.copy(framed, 2);
      at(received + BigInt(entry.delayMs) * 1_000_000n, () => {
        if (!socket.destroyed) socket.write(framed);
      });
    }
  });
  socket.on('error', () => {});
}

async function startOne(entry, closers) {
  const udp = dgram.createSocket('udp4');
  closers.push(() => udp.close());
  await bindUdp(udp, entry.address);
  udp.on('message', (msg, rinfo) => {
    const received = process.hrtime.bigint();
    const reply = replyFor(msg);
    if (reply) at(received + BigInt(entry.delayMs) * 1_000_000n, () => udp.send(reply, rinfo.port, rinfo.address));
  });
  const tcp = net.createServer((socket) => serveStream(socket, entry));
  closers.push(() => tcp.close());
  await listenOn(tcp, 53, entry.address);
  return { udp, tcp };
}

async function startTls(entry, creds, closers) {
  const dot = tls.createServer({ cert: creds.cert, key: creds.key }, (socket) => serveStream(socket, entry));
  closers.push(() => dot.close());
  await listenOn(dot, 853, entry.address);

  const doh = http2.createSecureServer({ cert: creds.cert, key: creds.key, allowHTTP1: true });
  doh.on('request', (req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const received = process.hrtime.bigint();
      const reply = req.method === 'POST' && req.url.startsWith('/dns-query') ? replyFor(Buffer.concat(chunks)) : null;
      if (!reply) {
        res.writeHead(400);
        res.end();
        return;
      }
      at(received + BigInt(entry.delayMs) * 1_000_000n, () => {
        res.writeHead(200, { 'content-type': 'application/dns-message', 'content-length': reply.length });
        res.end(reply);
      });
    });
  });
  doh.on('connection', (socket) => socket.setNoDelay(true));
  closers.push(() => doh.close());
  await listenOn(doh, 443, entry.address);
}

async function main() {
  const count = delays.length + spare;
  for (let attempt = 0; attempt < 40; attempt++) {
    const base = `127.${90 + Math.floor(Math.random() * 2)}.${1 + Math.floor(Math.random() * 254)}`;
    const entries = delays.map((delayMs, k) => ({ address: `${base}.${k + 1}`, delayMs }));
    const spareAddresses = Array.from({ length: spare }, (_, k) => `${base}.${delays.length + k + 1}`);
    const closers = [];
    try {
      for (const entry of entries) await startOne(entry, closers);
      // Nothing may listen on a spare address: it must refuse.
      for (const address of spareAddresses) {
        const probe = net.createServer();
        await listenOn(probe, 53, address);
        probe.close();
      }
    } catch {
      for (const close of closers) close();
      continue;
    }
    if (count > 254) throw new Error('too many servers');
    let caFile = null;
    if (config.certDir) {
      const creds = makeCertificates(config.certDir, entries.map((e) => e.address));
      caFile = creds.caFile;
      for (const entry of entries) await startTls(entry, creds, closers);
    }
    process.stdout.write(`${JSON.stringify({ servers: entries, spareAddresses, caFile })}\n`);
    const lines = createInterface({ input: process.stdin });
    lines.on('line', (line) => {
      const msg = JSON.parse(line);
      if (msg.delay) {
        const entry = entries.find((e) => e.address === msg.delay.address);
        if (entry) entry.delayMs = msg.delay.delayMs;
        process.stdout.write(`${JSON.stringify({ ok: !!entry })}\n`);
      }
    });
    lines.on('close', () => process.exit(0));
    return;
  }
  throw new Error('no free /24 in 127.90.0.0/15');
}

main().catch((err) => {
  process.stderr.write(`${err.stack || err}\n`);
  process.exit(1);
});

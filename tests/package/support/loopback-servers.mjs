// The two loopback servers a packaged program is run against: a UDP DNS server that answers
// every query with its own ID and the response flag set, and an HTTP proxy that refuses every
// request (the window's page sends its own fetches there, so nothing leaves the machine).
//
// As a program: node loopback-servers.mjs DNS_ADDRESS
// prints {"dns": "ADDRESS", "proxy": "http://127.0.0.1:PORT"} once both listen, and stops when
// its standard input closes. startLoopbackServers runs it so: a test that waits for the program
// synchronously (spawnSync) still gets its answers.
import { spawn } from 'node:child_process';
import dgram from 'node:dgram';
import net from 'node:net';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

export async function startEchoDns(address) {
  const socket = dgram.createSocket('udp4');
  socket.on('message', (query, peer) => {
    const reply = Buffer.from(query);
    reply[2] |= 0x80;
    socket.send(reply, peer.port, peer.address);
  });
  await new Promise((resolve, reject) => {
    socket.once('error', reject);
    socket.bind(53, address, resolve);
  });
  return { close: () => socket.close() };
}

export async function startRefusingProxy() {
  const server = net.createServer((socket) => {
    socket.once('data', () => socket.end('HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n'));
    socket.on('error', () => {});
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { url: `http://127.0.0.1:${server.address().port}`, close: () => server.close() };
}

// Resolves to {dns, proxy, stop()} once the child process's servers listen.
export async function startLoopbackServers(dnsAddress) {
  const child = spawn(process.execPath, [fileURLToPath(import.meta.url), dnsAddress], { stdio: ['pipe', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const firstLine = new Promise((resolve) => createInterface({ input: child.stdout }).once('line', resolve));
  const line = await Promise.race([firstLine, exited.then((code) => Promise.reject(new Error(`loopback servers exited with ${code}`)))]);
  return {
    ...JSON.parse(line),
    async stop() {
      child.stdin.end();
      await exited;
    },
  };
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const dns = await startEchoDns(process.argv[2]);
  const proxy = await startRefusingProxy();
  console.log(JSON.stringify({ dns: process.argv[2], proxy: proxy.url }));
  process.stdin.resume();
  process.stdin.on('end', () => { dns.close(); proxy.close(); });
}

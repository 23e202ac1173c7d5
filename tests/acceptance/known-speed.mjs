// Resolvers of known speed for the acceptance suite, and the figure each transport's probe must
// report for them: the lab's BIND behind delayed links (tests/lab/lab.sh --delayed ADDR:MS),
// where every packet toward a resolver is held for its delay and replies are not, so each round
// trip a probe's clock covers costs the delay once:
//   UDP: the query and its reply;
//   TCP: the connect, then the query (every call opens a connection): twice the delay;
//   DoT, DoH: the query on the connection the run's warm-up opened;
//   Ping: the connect.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { top, buildDir } from '../support/real-window.mjs';

const labScript = path.join(top, 'tests', 'lab', 'lab.sh');

const ROUND_TRIPS = { UDP: 1, TCP: 2, DoH: 1, DoT: 1, Ping: 1 };

// lab.json names the delayed resolvers delayed, delayed2, … in the order they were asked for.
const delayedKey = (k) => (k === 0 ? 'delayed' : `delayed${k + 1}`);

export function startResolversOfKnownSpeed(delays) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'nimbrel-acceptance-lab-'));
  const lab = (command) => execFileSync(labScript, [command, dir, ...(command === 'start' ? delays.flatMap((ms) => ['--delayed', `auto:${ms}`]) : [])],
    { stdio: ['ignore', 'inherit', 'inherit'], env: { ...process.env, NIMBREL_BUILD_DIR: buildDir } });
  try {
    lab('start');
  } catch (error) {
    fs.rmSync(dir, { recursive: true, force: true });
    throw error;
  }
  const described = JSON.parse(fs.readFileSync(path.join(dir, 'lab.json'), 'utf8'));
  return {
    kind: `the lab's BIND behind delayed links (delayer ${described.delayer?.realtime ? 'real-time' : 'not real-time'})`,
    servers: delays.map((_, k) => {
      const { address, delayMs } = described.servers[delayedKey(k)];
      return { address, delayMs };
    }),
    caFile: described.caFile,
    expectedFigure: (transport, delayMs) => ROUND_TRIPS[transport] * delayMs,
    stop() {
      lab('stop');
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

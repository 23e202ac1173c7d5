import { test } from "node:test";
import assert from "node:assert/strict";
import { createDnsWorkerCore, ALL_QUERIES_FAILED } from "../../page/src/lib/dns-worker-core.js";
import { buildDnsQuery } from "../../page/src/lib/dns-query.js";

const DOMAINS = ["a.example", "b.example", "c.example"];
const SERVER = { name: "Lab", url: "https://127.0.0.1/dns-query", allowCors: true };

// A worker core over a scripted fetch. `outcomes` are taken in request order: a number is a
// status (the clock advances by 10 ms per request), "hang" never answers until aborted.
function harness(outcomes) {
  const messages = [];
  const requests = [];
  let t = 0;
  const fetchImpl = (url, init) => {
    requests.push({ url, init });
    const outcome = outcomes[requests.length - 1] ?? 200;
    if (outcome === "hang") {
      return new Promise((resolve, reject) =>
        init.signal.addEventListener("abort", () => reject(new DOMException("aborted", "AbortError"))),
      );
    }
    t += 10;
    return Promise.resolve({ status: outcome });
  };
  const core = createDnsWorkerCore({
    post: (m) => messages.push(m),
    fetchImpl,
    now: () => t,
    sleep: () => Promise.resolve(),
    random: () => 0.5,
  });
  return { core, messages, requests };
}

function start(overrides = {}) {
  return {
    type: "START_TEST",
    server: SERVER,
    index: 4,
    numQueries: DOMAINS.length,
    activeDomains: DOMAINS,
    timeout: 1000,
    enableCacheBusting: false,
    metricType: "mean",
    runId: 9,
    ...overrides,
  };
}

test("a server answering every query: one PROGRESS per test domain, then COMPLETE", async () => {
  const { core, messages, requests } = harness([]);
  await core.handleMessage(start());
  assert.equal(requests.length, DOMAINS.length + 1, "warm-up plus one query per domain");
  assert.ok(requests[0].url.endsWith(`dns=${buildDnsQuery("a.example")}`), "the warm-up asks the first domain");
  assert.deepEqual(messages, [
    ...DOMAINS.map((domain, k) => ({
      type: "PROGRESS",
      index: 4,
      i: k + 1,
      duration: 10,
      domain,
      queryFailed: false,
      queryError: null,
      runId: 9,
    })),
    { type: "COMPLETE", index: 4, avg: 10, samples: [10, 10, 10], queryDomains: DOMAINS, runId: 9 },
  ]);
});

test("failures: texts in PROGRESS, two in a row end the server, none succeeded gives All queries failed", async () => {
  // warm-up ok, query 1 ok, 2 fails, 3 fails -> ends after query 3 with one success.
  const partly = harness([200, 200, 500, 404]);
  await partly.core.handleMessage(start({ numQueries: 4, activeDomains: [...DOMAINS, "d.example"] }));
  const progress = partly.messages.filter((m) => m.type === "PROGRESS");
  assert.deepEqual(
    progress.map((m) => [m.i, m.duration, m.queryFailed, m.queryError]),
    [
      [1, 10, false, null],
      [2, null, true, "HTTP error! status: 500"],
      [3, null, true, "HTTP error! status: 404"],
    ],
  );
  const complete = partly.messages.at(-1);
  assert.equal(complete.avg, 10);
  assert.equal(complete.queryError, undefined);

  // Failed warm-up and failed query 1: one measured query, no figure.
  const offline = harness([503, 503]);
  await offline.core.handleMessage(start());
  assert.deepEqual(offline.messages.at(-1), {
    type: "COMPLETE",
    index: 4,
    avg: null,
    samples: [null],
    queryDomains: ["a.example"],
    runId: 9,
    queryError: ALL_QUERIES_FAILED,
  });

  // A public plain-HTTP URL fails without a request.
  const refused = harness([]);
  await refused.core.handleMessage(start({ server: { name: "Public", url: "http://8.8.8.8/dns-query" } }));
  assert.equal(refused.requests.length, 0);
  assert.equal(refused.messages[0].queryError, "HTTP protocol not supported for public DoH server.");
});

test("the server's allowCors picks the request mode, and the metric is the message's", async () => {
  const opaque = harness([0, 0, 0, 0]);
  await opaque.core.handleMessage(start({ server: { ...SERVER, allowCors: false }, metricType: "p50" }));
  assert.ok(opaque.requests.every((r) => r.init.mode === "no-cors"));
  assert.equal(opaque.messages.at(-1).avg, 10, "opaque answers count as successes");
});

test("cache busting: every query, the warm-up included, asks a fresh cb- name", async () => {
  const { core, messages, requests } = harness([]);
  await core.handleMessage(start({ enableCacheBusting: true }));
  const asked = messages.filter((m) => m.type === "PROGRESS").map((m) => m.domain);
  assert.deepEqual(asked, DOMAINS.map((d) => `cb-iiiiiiii.${d}`));
  assert.ok(requests[0].url.endsWith(`dns=${buildDnsQuery("cb-iiiiiiii.a.example")}`));
});

test("STOP_TEST aborts the run's requests in flight and ends its loop; other runs go on", async () => {
  const { core, messages, requests } = harness([200, "hang", 200, 200, 200, 200]);
  const stopped = core.handleMessage(start({ runId: 1 }));
  await new Promise((resolve) => setImmediate(resolve));
  assert.equal(requests.length, 2, "query 1 of run 1 is in flight");
  const other = core.handleMessage(start({ runId: 2, index: 5 }));
  core.handleMessage({ type: "STOP_TEST", runId: 1 });
  await Promise.all([stopped, other]);

  const run1 = messages.filter((m) => m.runId === 1 && m.type === "PROGRESS");
  assert.equal(run1.length, 0, "the aborted query of a stopped run is not reported");
  assert.ok(requests[1].init.signal.aborted);
  const run2 = messages.filter((m) => m.runId === 2);
  assert.equal(run2.filter((m) => m.type === "PROGRESS").length, DOMAINS.length);
  assert.equal(run2.at(-1).avg, 10);
});

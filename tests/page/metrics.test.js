import { test, describe } from "node:test";
import assert from "node:assert/strict";
import {
  calculateMetric,
  getPercentile,
  cacheBustingLabel,
  queryNameFor,
  queryStatusLabel,
  progressPercent,
  queryErrorText,
  runMeasurementLoop,
} from "../../page/src/lib/metrics.js";

describe("latency metrics", () => {
  test("worked examples", () => {
    const cases = [
      // durations, optimized_average, p50, p95, p99, mean
      [[12, 15, 11, 40, 13, 14, 90, 12, 13, 16], 12, 14, 67, 86, 24],
      [[10, 20, 30, 40], 15, 25, 39, 40, 25],
      [[30, 10], 10, 20, 29, 30, 20],
      [[7.5], 8, 8, 8, 8, 8],
      [[7.4], 7, 7, 7, 7, 7],
    ];
    for (const [durations, opt, p50, p95, p99, mean] of cases) {
      const got = ["optimized_average", "p50", "p95", "p99", "mean"].map((m) => calculateMetric(durations, m));
      assert.deepEqual(got, [opt, p50, p95, p99, mean], `durations ${durations}`);
    }
  });

  test("p95 of the ten-duration example is just under the half", () => {
    const sorted = [11, 12, 12, 13, 13, 14, 15, 16, 40, 90];
    assert.equal(getPercentile(sorted, 95), 67.49999999999994);
    assert.equal(getPercentile(sorted, 99), 85.5);
    assert.equal(getPercentile(sorted, 50), 13.5);
  });

  test("edge cases", () => {
    assert.equal(calculateMetric([], "mean"), null);
    assert.equal(calculateMetric(undefined, "mean"), null);
    assert.equal(calculateMetric(null), null);
    assert.equal(getPercentile([], 50), 0);
    assert.equal(calculateMetric([1, 2, 3, 100], "unknown-metric"), 2); // optimized average: (1+2)/2 = 1.5 -> 2
    assert.equal(calculateMetric([3, 1, 2], "optimized_average"), 2); // ceil(3/2) = 2 values: 1, 2 -> 1.5 -> 2
    // sorted numerically, not as text
    assert.equal(calculateMetric([100, 9, 80], "p50"), 80);
    const input = [30, 10];
    calculateMetric(input, "p50");
    assert.deepEqual(input, [30, 10], "the caller's list is not reordered");
  });
});

describe("query names", () => {
  test("cache-busting labels: eight base-36 characters", () => {
    const cases = [
      [() => 0, "00000000"],
      [() => 0.999999, "zzzzzzzz"],
      [() => 10 / 36, "aaaaaaaa"],
    ];
    for (const [random, expected] of cases) assert.equal(cacheBustingLabel(random), expected);
    for (let k = 0; k < 50; k++) assert.match(cacheBustingLabel(), /^[0-9a-z]{8}$/);
  });

  test("warm-up repeats the first domain; every name gets a fresh label", () => {
    const domains = ["example.com", "example.net"];
    assert.deepEqual([0, 1, 2].map((i) => queryNameFor(i, domains, false)), ["example.com", "example.com", "example.net"]);
    const names = [0, 1, 2].map((i) => queryNameFor(i, domains, true));
    names.forEach((n, i) => assert.match(n, new RegExp(`^cb-[0-9a-z]{8}\\.${["example.com", "example.com", "example.net"][i].replace(".", "\\.")}$`)));
    assert.equal(new Set(names).size, 3);
  });

  test("status and progress", () => {
    assert.equal(queryStatusLabel(0, 10), "Warmup...");
    assert.equal(queryStatusLabel(3, 10), "Query 3/10");
    assert.equal(progressPercent(1, 3), 33);
    assert.equal(progressPercent(1, 8), 13); // 12.5 rounds up
    assert.equal(progressPercent(3, 3), 100);
  });

  test("error texts", () => {
    assert.equal(queryErrorText("UDP query timed out"), "UDP query timed out");
    assert.equal(queryErrorText(new Error("boom")), "boom");
    assert.equal(queryErrorText({ message: "m" }), "m");
    assert.equal(queryErrorText(null), "null");
  });
});

describe("measurement loop", () => {
  // outcomes[i] for query i: a number (duration) or "fail"
  async function measure(domains, outcomes, extra = {}) {
    const calls = [];
    const events = [];
    const samples = [];
    const queryDomains = [];
    const result = await runMeasurementLoop({
      domains,
      serverName: "Lab",
      query: async (name) => {
        const i = calls.length;
        calls.push(name);
        events.push(`q${i}`);
        if (outcomes[i] === "fail") throw "UDP query timed out";
        return outcomes[i];
      },
      pause: async () => events.push("pause"),
      onStatus: (i) => events.push(queryStatusLabel(i, domains.length)),
      log: (text) => events.push(text),
      samples,
      queryDomains,
      ...extra,
    });
    return { result, calls, events, samples, queryDomains };
  }
  const D3 = ["a.example", "b.example", "c.example"];

  test("failure sequences", async () => {
    const cases = [
      // outcomes (warm-up first), queries made, samples, durations
      [[5, 10, 11, 12], 4, [10, 11, 12], [10, 11, 12]],
      [["fail", "fail", 11, 12], 2, [null], []],
      [["fail", 10, 11, 12], 4, [10, 11, 12], [10, 11, 12]],
      [[5, 10, "fail", "fail"], 4, [10, null, null], [10]],
      [[5, "fail", 11, "fail"], 4, [null, 11, null], [11]],
      [[5, "fail", "fail", 12], 3, [null, null], []],
    ];
    for (const [outcomes, queries, samples, durations] of cases) {
      const m = await measure(D3, outcomes);
      const label = JSON.stringify(outcomes);
      assert.equal(m.calls.length, queries, label);
      assert.deepEqual(m.samples, samples, label);
      assert.deepEqual(m.queryDomains, D3.slice(0, samples.length), label);
      assert.deepEqual(m.result, { stale: false, durations }, label);
    }
  });

  test("order of events: no pause after the warm-up, abort checked after the pause", async () => {
    const m = await measure(D3, [5, 10, "fail", "fail"]);
    assert.deepEqual(m.events, [
      "Warmup...",
      "q0",
      "Query 1/3",
      "q1",
      "pause",
      "Query 2/3",
      "q2",
      "Query failed for Lab: UDP query timed out",
      "pause",
      "Query 3/3",
      "q3",
      "Query failed for Lab: UDP query timed out",
      "pause",
      "Aborting test for Lab after 2 consecutive failures",
    ]);
  });

  test("an empty domain list leaves only the warm-up, never recorded", async () => {
    const m = await measure([], [5]);
    assert.equal(m.calls.length, 1);
    assert.deepEqual(m.samples, []);
    assert.deepEqual(m.result, { stale: false, durations: [] });
  });

  test("cache busting: every query asks a fresh name, recorded as asked", async () => {
    const m = await measure(["example.com", "example.com"], [1, 2, 3], { cacheBusting: true });
    assert.equal(new Set(m.calls).size, 3);
    assert.deepEqual(m.queryDomains, m.calls.slice(1));
    for (const name of m.queryDomains) assert.match(name, /^cb-[0-9a-z]{8}\.example\.com$/);
  });

  test("a run going stale while a call is outstanding records nothing more", async () => {
    let stale = false;
    const measured = [];
    const samples = [];
    const result = await runMeasurementLoop({
      domains: D3,
      serverName: "Lab",
      query: async () => {
        if (samples.length === 1) stale = true; // the stop arrives during query 2
        return 20;
      },
      pause: async () => {},
      isStale: () => stale,
      onMeasured: (e) => measured.push(e),
      samples,
    });
    assert.deepEqual(result, { stale: true });
    assert.deepEqual(samples, [20]);
    assert.deepEqual(measured, [{ i: 1, name: "a.example", duration: 20 }]);
  });

  test("a stale run makes no call at all", async () => {
    let calls = 0;
    const result = await runMeasurementLoop({
      domains: D3,
      serverName: "Lab",
      query: async () => ++calls,
      pause: async () => {},
      isStale: () => true,
    });
    assert.deepEqual(result, { stale: true });
    assert.equal(calls, 0);
  });
});

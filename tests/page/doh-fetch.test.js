import { test } from "node:test";
import assert from "node:assert/strict";
import { performDohQuery } from "../../page/src/lib/doh-fetch.js";

// A fetch that records its calls and answers as `respond(url, init)` says (a value or a promise).
function fakeFetch(respond) {
  const calls = [];
  const fetchImpl = (url, init) => {
    calls.push({ url, init });
    return respond(url, init);
  };
  return { calls, fetchImpl };
}

// A fetch that never answers by itself and rejects like a browser when its signal aborts.
function hangingFetch() {
  return fakeFetch(
    (url, init) =>
      new Promise((resolve, reject) => {
        init.signal.addEventListener("abort", () => reject(new DOMException("The user aborted a request.", "AbortError")));
      }),
  );
}

// A clock that advances by `step` ms per reading.
function steppingClock(step) {
  let t = 1000;
  return () => (t += step);
}

const QUERY = "AAABAAABAAAAAAAAB2V4YW1wbGUDY29tAAABAAE";

test("request form: GET with dns=, no credentials, no cache, mode from allowCors", async () => {
  const cases = [
    { url: "https://127.0.0.1/dns-query", allowCors: true, address: `https://127.0.0.1/dns-query?dns=${QUERY}`, mode: "cors" },
    { url: "https://127.0.0.1/q?x=1", allowCors: false, address: `https://127.0.0.1/q?x=1&dns=${QUERY}`, mode: "no-cors" },
    { url: "https://127.0.0.1/q", allowCors: undefined, address: `https://127.0.0.1/q?dns=${QUERY}`, mode: "no-cors" },
    { url: "http://192.168.1.1/dns-query", allowCors: "true", address: `http://192.168.1.1/dns-query?dns=${QUERY}`, mode: "no-cors" },
  ];
  for (const c of cases) {
    const { calls, fetchImpl } = fakeFetch(() => ({ status: 200 }));
    const duration = await performDohQuery({
      url: c.url,
      encodedQuery: QUERY,
      allowCors: c.allowCors,
      timeout: 1000,
      fetchImpl,
      now: steppingClock(7),
    });
    assert.equal(duration, 7, c.url);
    assert.equal(calls.length, 1);
    assert.equal(calls[0].url, c.address);
    const { method, credentials, cache, mode } = calls[0].init;
    assert.deepEqual({ method, credentials, cache, mode }, { method: "GET", credentials: "omit", cache: "no-store", mode: c.mode });
  }
});

test("statuses: opaque 0 and 2xx succeed, others fail with the status", async () => {
  const cases = [
    [0, null],
    [200, null],
    [204, null],
    [299, null],
    [199, "HTTP error! status: 199"],
    [301, "HTTP error! status: 301"],
    [404, "HTTP error! status: 404"],
    [503, "HTTP error! status: 503"],
  ];
  for (const [status, error] of cases) {
    const { fetchImpl } = fakeFetch(() => ({ status }));
    const query = performDohQuery({ url: "https://127.0.0.1/", encodedQuery: QUERY, timeout: 1000, fetchImpl });
    if (error === null) assert.equal(typeof (await query), "number", String(status));
    else await assert.rejects(query, { message: error });
  }
});

test("plain HTTP only for local hosts; a refused URL is never requested", async () => {
  const cases = [
    ["http://8.8.8.8/dns-query", false],
    ["http://dns.example/dns-query", false],
    ["http://172.32.0.1/dns-query", false],
    ["http://192.168.1.1/dns-query", true],
    ["http://172.16.0.1/dns-query", true],
    ["http://localhost:8053/dns-query", true],
    ["http://[::1]/dns-query", true],
  ];
  for (const [url, allowed] of cases) {
    const { calls, fetchImpl } = fakeFetch(() => ({ status: 200 }));
    const query = performDohQuery({ url, encodedQuery: QUERY, timeout: 1000, fetchImpl });
    if (allowed) {
      await query;
      assert.equal(calls.length, 1, url);
    } else {
      await assert.rejects(query, { message: "HTTP protocol not supported for public DoH server." }, url);
      assert.equal(calls.length, 0, url);
    }
  }
});

test("the timer aborts as Timeout, another abort is Aborted, other errors keep their message", async () => {
  let fireTimer;
  const { fetchImpl: hanging } = hangingFetch();
  const timedOut = performDohQuery({
    url: "https://127.0.0.1/",
    encodedQuery: QUERY,
    timeout: 2500,
    fetchImpl: hanging,
    startTimer: (ms, fire) => {
      assert.equal(ms, 2500);
      fireTimer = fire;
      return () => {};
    },
  });
  fireTimer();
  await assert.rejects(timedOut, { message: "Timeout" });

  let controller;
  let settled = 0;
  const { fetchImpl: hanging2 } = hangingFetch();
  const stopped = performDohQuery({
    url: "https://127.0.0.1/",
    encodedQuery: QUERY,
    timeout: 60000,
    fetchImpl: hanging2,
    track: (c) => {
      controller = c;
      return () => settled++;
    },
  });
  controller.abort();
  await assert.rejects(stopped, { message: "Aborted" });
  assert.equal(settled, 1, "the request is untracked once it has settled");

  const { fetchImpl: failing } = fakeFetch(() => Promise.reject(new TypeError("Failed to fetch")));
  await assert.rejects(performDohQuery({ url: "https://127.0.0.1/", encodedQuery: QUERY, timeout: 100, fetchImpl: failing }), {
    message: "Failed to fetch",
  });
});

test("an answer in time disarms the timer", async () => {
  let disarmed = false;
  const { fetchImpl } = fakeFetch(() => ({ status: 200 }));
  await performDohQuery({
    url: "https://127.0.0.1/",
    encodedQuery: QUERY,
    timeout: 100,
    fetchImpl,
    startTimer: () => () => {
      disarmed = true;
    },
  });
  assert.equal(disarmed, true);
});

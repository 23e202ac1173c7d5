// The DoH worker's logic without the worker: START_TEST measures one server with the query
// loop (warm-up, one query per test domain, two failures in a row end it) and reports each
// measured query as PROGRESS and the end as COMPLETE; STOP_TEST cancels a run and aborts its
// outstanding requests. Several servers' loops run interleaved.
//
// Messages, page -> worker:
//   {type: "START_TEST", server, index, numQueries, activeDomains, timeout, enableCacheBusting,
//    metricType, runId}                      runId is absent for a single-server test
//   {type: "STOP_TEST", runId}
// worker -> page:
//   {type: "PROGRESS", index, i, duration, domain, queryFailed, queryError, runId}
//   {type: "COMPLETE", index, avg, samples, queryDomains, runId[, queryError: "All queries failed"]}

import { buildDnsQuery } from "./dns-query.js";
import { BROWSER_QUERY_PAUSE_MS, performDohQuery } from "./doh-fetch.js";
import { calculateMetric, queryErrorText, runMeasurementLoop } from "./metrics.js";

export const ALL_QUERIES_FAILED = "All queries failed";

/**
 * post(message)   sends a message to the page
 * fetchImpl, now  as performDohQuery takes them
 * sleep(ms)       the pause between measured queries
 * random          the cache-busting labels' random source
 * Returns {handleMessage(data)}; handleMessage resolves when a START_TEST has finished.
 */
export function createDnsWorkerCore({
  post,
  fetchImpl,
  now,
  sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
  random = Math.random,
} = {}) {
  const encodedQueries = new Map(); // test domain -> its query, encoded once
  const cancelledRuns = new Set();
  const outstanding = new Map(); // run id -> AbortControllers of its requests in flight

  function encodedQueryFor(name) {
    return encodedQueries.get(name) ?? buildDnsQuery(name);
  }

  function track(runId, controller) {
    if (!outstanding.has(runId)) outstanding.set(runId, new Set());
    const set = outstanding.get(runId);
    set.add(controller);
    return () => {
      set.delete(controller);
      if (set.size === 0 && outstanding.get(runId) === set) outstanding.delete(runId);
    };
  }

  async function startTest(message) {
    const { server = {}, index, numQueries, activeDomains = [], timeout, enableCacheBusting, metricType, runId } =
      message;
    const domains = activeDomains.slice(0, numQueries);
    for (const domain of domains) if (!encodedQueries.has(domain)) encodedQueries.set(domain, buildDnsQuery(domain));

    const samples = [];
    const queryDomains = [];
    const durations = [];
    let lastError = null;

    await runMeasurementLoop({
      domains,
      serverName: server.name,
      cacheBusting: enableCacheBusting === true,
      random,
      samples,
      queryDomains,
      isStale: () => runId !== undefined && cancelledRuns.has(runId),
      query: async (name) => {
        lastError = null;
        try {
          return await performDohQuery({
            url: server.url,
            encodedQuery: encodedQueryFor(name),
            allowCors: server.allowCors,
            timeout,
            fetchImpl,
            now,
            track: (controller) => track(runId, controller),
          });
        } catch (error) {
          lastError = queryErrorText(error);
          throw error;
        }
      },
      onMeasured: ({ i, name, duration }) => {
        const failed = duration === null;
        if (!failed) durations.push(duration);
        post({
          type: "PROGRESS",
          index,
          i,
          duration,
          domain: name,
          queryFailed: failed,
          queryError: failed ? lastError : null,
          runId,
        });
      },
      pause: () => sleep(BROWSER_QUERY_PAUSE_MS),
    });

    const avg = calculateMetric(durations, metricType);
    const complete = { type: "COMPLETE", index, avg, samples, queryDomains, runId };
    if (avg === null) complete.queryError = ALL_QUERIES_FAILED;
    post(complete);
  }

  function stopTest({ runId }) {
    cancelledRuns.add(runId);
    const controllers = outstanding.get(runId);
    outstanding.delete(runId);
    if (controllers) for (const controller of controllers) controller.abort();
  }

  return {
    handleMessage(data) {
      if (!data || typeof data !== "object") return Promise.resolve();
      if (data.type === "START_TEST") return startTest(data);
      if (data.type === "STOP_TEST") stopTest(data);
      return Promise.resolve();
    },
  };
}

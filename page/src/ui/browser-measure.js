// Measuring one server from the page itself (no native bridge): DoH GET queries, in the DoH
// worker when it loaded, else in the page with the same loop. This is the part of a server's
// measurement between preparing its card and finishing it: the caller has reset the card and
// emptied `samples` and `queryDomains`; it finishes the card with the figure this resolves to.

import { state } from '../state.js';
import { buildDnsQuery } from '../lib/dns-query.js';
import { BROWSER_QUERY_PAUSE_MS, performDohQuery } from '../lib/doh-fetch.js';
import { calculateMetric, progressPercent, queryStatusLabel, runMeasurementLoop } from '../lib/metrics.js';
import { bgSleep } from './timers.js';

function call(name, ...args) {
  const fn = window[name];
  return typeof fn === 'function' ? fn(...args) : undefined;
}

// The card's elements by their ids; any of them may be missing (a card not built).
function cardParts(index) {
  return {
    card: document.getElementById(`dns-card-${index}`),
    status: document.getElementById(`saving-${index}`),
    bar: document.getElementById(`bar-${index}`),
  };
}

function isStale(runId) {
  return runId !== undefined && runId !== null && runId !== state.currentTestRunId;
}

// After measured query i of n: the live readout or the console, the bar, an expanded card's graph.
function showMeasured(server, index, parts, { i, n, duration, name, error }) {
  if (duration !== null) call('updateLiveLatency', duration);
  else if (error !== undefined) console.warn(`Query failed for ${server.name}: ${error}`);
  if (parts.bar) parts.bar.style.width = `${progressPercent(i, n)}%`;
  if (parts.card?.classList.contains('expanded')) call('drawLatencyGraph', index, server.samples, false);
}

function finish(server, parts, outcome) {
  parts.card?.classList.remove('active');
  parts.bar?.classList.remove('testing');
  server.samples = outcome.samples;
  server.queryDomains = outcome.queryDomains;
  return outcome;
}

function measureInWorker(worker, server, index, runId) {
  const parts = cardParts(index);
  const domains = [...state.activeDomains];
  const n = domains.length;
  return new Promise((resolve) => {
    const onMessage = (event) => {
      const message = event.data;
      if (!message || message.index !== index || message.runId !== runId) return;
      if (isStale(runId)) {
        worker.removeEventListener('message', onMessage);
        parts.bar?.classList.remove('testing');
        resolve(null);
        return;
      }
      if (message.type === 'PROGRESS') {
        if (parts.status) parts.status.textContent = queryStatusLabel(message.i, n);
        server.samples.push(message.duration);
        server.queryDomains.push(message.domain);
        showMeasured(server, index, parts, {
          i: message.i,
          n,
          duration: message.queryFailed ? null : message.duration,
          name: message.domain,
          error: message.queryError,
        });
      } else if (message.type === 'COMPLETE') {
        worker.removeEventListener('message', onMessage);
        resolve(
          finish(server, parts, { avg: message.avg, samples: message.samples, queryDomains: message.queryDomains }),
        );
      }
    };
    worker.addEventListener('message', onMessage);
    worker.postMessage({
      type: 'START_TEST',
      server: JSON.parse(JSON.stringify(server)),
      index,
      numQueries: n,
      activeDomains: domains,
      timeout: state.activeTimeout,
      enableCacheBusting: state.activeEnableCacheBusting,
      metricType: state.activeLatencyMetric,
      runId,
    });
  });
}

// The time-out of a query in the page, kept accurate in a background page by bgSleep.
function backgroundSafeTimer(ms, fire) {
  let armed = true;
  bgSleep(ms).then(() => {
    if (armed) fire();
  });
  return () => {
    armed = false;
  };
}

async function measureInPage(server, index, runId) {
  const parts = cardParts(index);
  const domains = [...state.activeDomains];
  const n = domains.length;
  const encoded = new Map(domains.map((domain) => [domain, buildDnsQuery(domain)]));
  const samples = server.samples;
  const queryDomains = server.queryDomains;
  const result = await runMeasurementLoop({
    domains,
    serverName: server.name,
    cacheBusting: state.activeEnableCacheBusting,
    samples,
    queryDomains,
    isStale: () => isStale(runId),
    onStatus: (i) => {
      if (parts.status) parts.status.textContent = queryStatusLabel(i, n);
    },
    query: (name) =>
      performDohQuery({
        url: server.url,
        encodedQuery: encoded.get(name) ?? buildDnsQuery(name),
        allowCors: server.allowCors,
        timeout: state.activeTimeout,
        startTimer: backgroundSafeTimer,
      }),
    // The loop writes "Query failed for ..." itself.
    onMeasured: ({ i, name, duration }) => showMeasured(server, index, parts, { i, n, duration, name }),
    log: (text) => console.warn(text),
    pause: () => bgSleep(BROWSER_QUERY_PAUSE_MS),
  });
  if (result.stale) {
    parts.bar?.classList.remove('testing');
    return null;
  }
  return finish(server, parts, {
    avg: calculateMetric(result.durations, state.activeLatencyMetric),
    samples,
    queryDomains,
  });
}

/**
 * Measures `server` (catalogue index `index`) for the run `runId` (absent for a single-server
 * test) on the browser path. Resolves to {avg, samples, queryDomains} with the server's runtime
 * fields replaced, or null when the run went stale (only the bar's "testing" class is removed).
 */
export function testServerBrowserPath(server, index, runId) {
  if (!Array.isArray(server.samples)) server.samples = [];
  if (!Array.isArray(server.queryDomains)) server.queryDomains = [];
  if (state.dnsWorker) return measureInWorker(state.dnsWorker, server, index, runId);
  return measureInPage(server, index, runId);
}

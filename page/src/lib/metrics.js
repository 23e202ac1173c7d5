// Per-server measurement without the DOM: the latency metrics, the
// cache-busting query names, the card's status and progress values, and the
// query loop itself (warm-up, one query per test domain, two failures in a
// row end it) with every effect passed in by the caller.

/** Round to the nearest integer, halves toward positive infinity. */
export const roundHalfUp = Math.round;

/**
 * Linear interpolation between the closest ranks of an ascending list, in
 * exactly this order of operations; 0 for an empty list.
 */
export function getPercentile(sorted, percentile) {
  if (sorted.length === 0) return 0;
  const fraction = percentile / 100;
  const pos = fraction * (sorted.length - 1);
  const lo = Math.floor(pos);
  const hi = Math.ceil(pos);
  return sorted[lo] + (sorted[hi] - sorted[lo]) * (pos - lo);
}

function meanOf(values, count) {
  let sum = 0;
  for (let i = 0; i < count; i++) sum += values[i];
  return sum / count;
}

/**
 * Reduce the successful measured durations (ms) to one integer figure;
 * null for an empty or missing list. Unknown metric names give the
 * optimized average (the mean of the fastest half, rounded up in count).
 */
export function calculateMetric(latencies, metricType) {
  if (!latencies || latencies.length === 0) return null;
  const s = [...latencies].sort((a, b) => a - b);
  const n = s.length;
  switch (metricType) {
    case "p50":
      return roundHalfUp(getPercentile(s, 50));
    case "p95":
      return roundHalfUp(getPercentile(s, 95));
    case "p99":
      return roundHalfUp(getPercentile(s, 99));
    case "mean":
      return roundHalfUp(meanOf(s, n));
    default:
      return roundHalfUp(meanOf(s, Math.ceil(n / 2)));
  }
}

const BASE36 = "0123456789abcdefghijklmnopqrstuvwxyz";

/** Eight random lower-case base-36 characters; `random` returns values in [0, 1). */
export function cacheBustingLabel(random = Math.random) {
  let label = "";
  for (let i = 0; i < 8; i++) label += BASE36[Math.floor(random() * 36)];
  return label;
}

/**
 * The name asked in query i (0 = warm-up, which repeats the first domain),
 * with a fresh "cb-" label in front when cache busting is on.
 */
export function queryNameFor(i, domains, cacheBusting, random = Math.random) {
  const domain = i === 0 ? domains[0] : domains[i - 1];
  return cacheBusting ? `cb-${cacheBustingLabel(random)}.${domain}` : domain;
}

/** Status label while query i of n runs. */
export function queryStatusLabel(i, n) {
  return i === 0 ? "Warmup..." : `Query ${i}/${n}`;
}

/** Progress bar width in percent after measured query i of n. */
export function progressPercent(i, n) {
  return roundHalfUp((i / n) * 100);
}

/** The text of a failed query: the error's message when it has one, else the error as text. */
export function queryErrorText(error) {
  return error && typeof error === "object" && error.message ? error.message : String(error);
}

/** Consecutive failures that end a server's measurement. */
export const MAX_CONSECUTIVE_FAILURES = 2;

/**
 * The query loop of one server. Effects come from the caller:
 *   domains        the test domains (n queries after the warm-up)
 *   serverName     for the console texts
 *   cacheBusting   prefix every name with a fresh "cb-" label
 *   random         random source for the labels (default Math.random)
 *   query(name)    performs one query; resolves to its duration in ms, rejects on failure
 *   pause()        the pause after every measured query (50 ms on the native path)
 *   isStale()      true once the run this measurement belongs to is no longer current
 *   onStatus(i)    before query i (status label, see queryStatusLabel)
 *   onMeasured({i, name, duration})  after measured query i was recorded (duration null on failure)
 *   log(text)      console output
 *   samples, queryDomains  the lists to append to (the server's runtime fields)
 * Resolves to {stale: true} when the run went stale (nothing more was
 * recorded), else {stale: false, durations} with the successful measured durations.
 */
export async function runMeasurementLoop(options) {
  const {
    domains,
    serverName,
    cacheBusting = false,
    random = Math.random,
    query,
    pause,
    isStale = () => false,
    onStatus = () => {},
    onMeasured = () => {},
    log = () => {},
    samples = [],
    queryDomains = [],
  } = options;
  const n = domains.length;
  const durations = [];
  let consecutiveFailures = 0;

  for (let i = 0; i <= n; i++) {
    if (isStale()) return { stale: true };
    onStatus(i);
    let name;
    let duration = null;
    try {
      name = queryNameFor(i, domains, cacheBusting, random);
      duration = await query(name);
    } catch (error) {
      duration = null;
      if (isStale()) return { stale: true };
      log(`Query failed for ${serverName}: ${queryErrorText(error)}`);
    }
    if (isStale()) return { stale: true };

    const ok = duration !== null;
    if (ok && i >= 1) durations.push(duration);
    consecutiveFailures = ok ? 0 : consecutiveFailures + 1;

    if (i >= 1) {
      samples.push(duration);
      queryDomains.push(name);
      onMeasured({ i, name, duration });
      await pause();
    }
    if (consecutiveFailures >= MAX_CONSECUTIVE_FAILURES) {
      log(`Aborting test for ${serverName} after ${MAX_CONSECUTIVE_FAILURES} consecutive failures`);
      break;
    }
  }
  return { stale: false, durations };
}

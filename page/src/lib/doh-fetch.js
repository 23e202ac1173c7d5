// One DNS-over-HTTPS query from a browser (RFC 8484 GET), timed from just before the request
// until the status line and headers have arrived. Shared by the DoH worker and the in-page
// loop; every effect that differs between them is passed in.

import { browserDohUrlError, dohGetUrl } from "./dns-query.js";

/** Pause between a server's measured queries on the browser path. */
export const BROWSER_QUERY_PAUSE_MS = 150;

/**
 * Performs one query. Options:
 *   url            the server's DoH URL
 *   encodedQuery   the query as unpadded base64url (buildDnsQuery)
 *   allowCors      true: "cors" mode; otherwise "no-cors", whose opaque answer (status 0) counts
 *   timeout        ms until the request is aborted as "Timeout"
 *   fetchImpl      fetch (default: the global one)
 *   now            high-resolution clock in ms (default: performance.now)
 *   startTimer(ms, fire)  arms the time-out; returns a function that disarms it
 *                  (default: setTimeout). The in-page loop passes one built on bgSleep.
 *   track(controller)     called with the request's AbortController so that a stop can abort
 *                  it; returns a function called when the request has settled.
 * Resolves to the duration in ms; rejects with an Error whose message is the failure text.
 */
export async function performDohQuery({
  url,
  encodedQuery,
  allowCors,
  timeout,
  fetchImpl = (...args) => fetch(...args),
  now = () => performance.now(),
  startTimer = defaultTimer,
  track = () => () => {},
}) {
  const refusal = browserDohUrlError(String(url ?? ""));
  if (refusal) throw new Error(refusal);

  const controller = new AbortController();
  let timedOut = false;
  const disarm = startTimer(timeout, () => {
    timedOut = true;
    controller.abort();
  });
  const untrack = track(controller);
  try {
    const start = now();
    const response = await fetchImpl(dohGetUrl(url, encodedQuery), {
      method: "GET",
      credentials: "omit",
      cache: "no-store",
      mode: allowCors === true ? "cors" : "no-cors",
      signal: controller.signal,
    });
    const duration = now() - start;
    if (response.status !== 0 && !(response.status >= 200 && response.status < 300)) {
      throw new Error(`HTTP error! status: ${response.status}`);
    }
    return duration;
  } catch (error) {
    if (error && error.name === "AbortError") throw new Error(timedOut ? "Timeout" : "Aborted");
    throw error;
  } finally {
    disarm();
    untrack();
  }
}

function defaultTimer(ms, fire) {
  const id = setTimeout(fire, ms);
  return () => clearTimeout(id);
}

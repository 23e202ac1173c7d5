// When the page navigates to a results link by itself after a run.

import { findFastest } from "./ranking.js";

/** Wait after the end of a run before the redirect. */
export const AUTO_REDIRECT_DELAY_MS = 3000;

/**
 * The server whose results link the page navigates to after a run, or null for none: never on
 * the desktop program ("app"), only with the setting on, only when the user has not clicked,
 * moved, touched or scrolled since the run ended, and only when some server has a figure
 * (the fastest; the lowest index on a tie).
 */
export function autoRedirectIndex({ platform, enabled, lastUserInteractionTime, lastTestFinishedTime, latencies }) {
  if (platform === "app" || !enabled) return null;
  if (lastUserInteractionTime > lastTestFinishedTime) return null;
  const { fastestIndex } = findFastest(latencies ?? []);
  return fastestIndex < 0 ? null : fastestIndex;
}

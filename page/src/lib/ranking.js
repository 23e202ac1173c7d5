// Ranking of the result cards without the DOM: the fastest server, the bar
// scale, each active card's bar width and "x faster" label, the fastest-first
// order, and the timings of the animated reordering.

const hasFigure = (v) => v !== null && v !== undefined;

/**
 * The smallest figure and its index (lowest index on a tie);
 * {fastestIndex: -1, minLatency: Infinity} when there is none.
 */
export function findFastest(latencies) {
  let fastestIndex = -1;
  let minLatency = Infinity;
  latencies.forEach((v, i) => {
    if (hasFigure(v) && v < minLatency) {
      minLatency = v;
      fastestIndex = i;
    }
  });
  return { fastestIndex, minLatency };
}

/**
 * The bar scale: the largest figure, except when all figures are equal
 * (one figure: that figure; two or more: the larger of 1.5 x figure and 100).
 * Returns {worst, actualWorst}; both 0 without figures.
 */
export function barScale(latencies) {
  const figures = latencies.filter(hasFigure);
  if (figures.length === 0) return { worst: 0, actualWorst: 0 };
  const actualWorst = Math.max(...figures);
  const allEqual = figures.every((v) => v === figures[0]);
  let worst = actualWorst;
  if (allEqual && figures.length >= 2) worst = Math.max(figures[0] * 1.5, 100);
  return { worst, actualWorst };
}

/**
 * A speed ratio as the label writes it: no decimals when whole, three below
 * 1.1, else one; rounded from the exact double value, ties up.
 */
export function formatRatio(ratio) {
  if (Number.isInteger(ratio)) return String(ratio);
  return ratio < 1.1 ? ratio.toFixed(3) : ratio.toFixed(1);
}

/**
 * What the visual update shows on every active card.
 * `isFailed(i)` tells whether card i carries the class "failed".
 * Returns {fastestIndex, minLatency, cards}, where cards holds one entry per
 * active index, in the given order:
 *   {index, kind: "figure", barWidth, status, figure}   animate the label to figure
 *   {index, kind: "failed", barWidth: 0, status: "Offline"}  latency label "FAIL"
 *   {index, kind: "unchanged"}                           waiting or untested
 * barWidth is a whole percentage.
 */
export function computeCardVisuals(latencies, activeIndices, isFailed = () => false) {
  const { fastestIndex, minLatency } = findFastest(latencies);
  const { worst, actualWorst } = barScale(latencies);
  const cards = activeIndices.map((index) => {
    const figure = latencies[index];
    if (!hasFigure(figure)) {
      return isFailed(index) ? { index, kind: "failed", barWidth: 0, status: "Offline" } : { index, kind: "unchanged" };
    }
    if (worst <= 0) return { index, kind: "figure", barWidth: 0, status: "Baseline", figure };
    const barWidth = Math.round(((worst - figure) / worst) * 100);
    const ratio = figure === 0 ? 0 : actualWorst / figure;
    let status;
    if (figure === actualWorst) status = "Baseline";
    else if (figure === 0) status = "Instant";
    else status = `${formatRatio(ratio)}x faster`;
    return { index, kind: "figure", barWidth, status, figure };
  });
  return { fastestIndex, minLatency, cards };
}

/**
 * The card order: active indices (in catalogue order) by figure ascending,
 * stable, servers without a figure last.
 */
export function sortOrder(activeIndices, latencies) {
  return [...activeIndices].sort((a, b) => {
    const fa = latencies[a];
    const fb = latencies[b];
    if (!hasFigure(fa)) return hasFigure(fb) ? 1 : 0;
    if (!hasFigure(fb)) return -1;
    return fa - fb;
  });
}

/** Timings of a card gliding to its new place; rank is its new position (0 = first). */
export function cardMoveTiming(rank) {
  return {
    transition: `transform 420ms cubic-bezier(0.16, 1, 0.3, 1) ${rank * 0.015}s, opacity 0.3s ease, border-color 0.3s ease, background-color 0.3s ease`,
    cleanupMs: 420 + 30 + rank * 15,
  };
}

/** When the reordering animation of `cardCount` cards is over (ms after its frame). */
export function sortSettleDelay(cardCount, anyMoved) {
  return anyMoved ? 470 + 15 * (cardCount - 1) : 0;
}

/** Re-sorts during a run: at most one per this many milliseconds. */
export const SORT_THROTTLE_MS = 450;
/** Delay of the sort that was skipped while a card was expanded. */
export const DEFERRED_SORT_DELAY_MS = 320;

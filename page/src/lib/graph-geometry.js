// Geometry of the page's two graphs, without the DOM: the live latency
// readout in the header (batching, scale, points, badge) and the per-query
// graph of a result card (size, scale, grid, points, labels). Path strings use
// a curve through the points whose two control points sit at the horizontal
// midpoint of each segment.

import { textOf } from "./text.js";

const round2 = (n) => Math.round(n * 100) / 100;

/** Smooth path through points [{x, y}]: "M" at the first, one "C" per segment. */
export function curvePath(points) {
  if (points.length === 0) return "";
  let d = `M ${round2(points[0].x)} ${round2(points[0].y)}`;
  for (let i = 1; i < points.length; i++) {
    const p = points[i - 1];
    const q = points[i];
    const mx = round2((p.x + q.x) / 2);
    d += ` C ${mx} ${round2(p.y)}, ${mx} ${round2(q.y)}, ${round2(q.x)} ${round2(q.y)}`;
  }
  return d;
}

/** The curve closed down to bottomY at its last and first x. */
export function areaPath(points, bottomY) {
  if (points.length === 0) return "";
  const first = points[0];
  const last = points[points.length - 1];
  return `${curvePath(points)} L ${round2(last.x)} ${round2(bottomY)} L ${round2(first.x)} ${round2(bottomY)} Z`;
}

// ---------------------------------------------------------------------------
// Live readout

/** Durations arriving within this many ms of the last point are batched. */
export const LIVE_BATCH_MS = 150;

/** A fresh live-readout state (the page keeps these three fields). */
export function createLiveReadout() {
  return { liveLatencySamples: [], liveUpdateBuffer: [], lastLiveUpdate: 0 };
}

/** Empty the points and the batch; the next duration makes a point at once. */
export function resetLiveReadout(state) {
  state.liveLatencySamples = [];
  state.liveUpdateBuffer = [];
  state.lastLiveUpdate = 0;
}

function mean(values) {
  let sum = 0;
  for (const v of values) sum += v;
  return sum / values.length;
}

/**
 * Feed one successful duration at time `now` (ms, high-resolution clock).
 * Returns true when a new point was made (redraw the live graph).
 * null and non-numbers are ignored. A lastLiveUpdate of 0 means "after a
 * reset": the first duration then always makes a point.
 */
export function feedLiveLatency(state, value, now) {
  if (typeof value !== "number" || Number.isNaN(value)) return false;
  state.liveUpdateBuffer.push(value);
  if (state.lastLiveUpdate === 0 || now - state.lastLiveUpdate > LIVE_BATCH_MS) {
    state.liveLatencySamples.push(mean(state.liveUpdateBuffer));
    state.liveUpdateBuffer = [];
    state.lastLiveUpdate = now;
    return true;
  }
  return false;
}

/** Turn a pending batch into a point now (lastLiveUpdate unchanged); true when one was made. */
export function flushLiveLatency(state) {
  if (state.liveUpdateBuffer.length === 0) return false;
  state.liveLatencySamples.push(mean(state.liveUpdateBuffer));
  state.liveUpdateBuffer = [];
  return true;
}

/** Size and margins of the live graph for the wrapper's reported size (0 or missing: 500 x 85). */
export function liveGraphLayout(width, height) {
  const w = width || 500;
  const h = height || 85;
  const tall = h > 60;
  const layout = { width: w, height: h, left: 20, right: 20, top: tall ? 34 : 28, bottom: tall ? 8 : 4 };
  layout.usableWidth = w - layout.left - layout.right;
  layout.usableHeight = h - layout.top - layout.bottom;
  layout.bottomY = layout.top + layout.usableHeight;
  return layout;
}

/** Top of the live scale: the larger of 1.15 x the largest point and 100. */
export function liveScaleTop(values) {
  return Math.max(1.15 * Math.max(...values), 100);
}

/** Positions of the live points; a single point sits at the right end. */
export function livePoints(values, layout) {
  const top = liveScaleTop(values);
  const n = values.length;
  return values.map((value, i) => ({
    x: n === 1 ? layout.left + layout.usableWidth : layout.left + (i / (n - 1)) * layout.usableWidth,
    y: layout.top + layout.usableHeight - (value / top) * layout.usableHeight,
    value,
  }));
}

/**
 * The badge of the latest point: a 46 x 17 box and its centred text, moved to
 * the left of the point near the right margin and to its right near the left one.
 */
export function liveBadge(point, layout) {
  const boxY = Math.max(point.y - 28, 2);
  let boxX = point.x - 22;
  let textX = point.x;
  if (point.x >= layout.width - layout.right - 35) {
    boxX = point.x - 48;
    textX = point.x - 23;
  } else if (point.x <= layout.left + 35) {
    boxX = point.x + 5;
    textX = point.x + 30;
  }
  return { boxX, boxY, width: 46, height: 17, textX, textY: boxY + 12, text: `${Math.round(point.value)}ms` };
}

/** Everything the live graph draws, or null when there are no points (show the waiting text). */
export function liveGraphModel(values, width, height) {
  if (values.length === 0) return null;
  const layout = liveGraphLayout(width, height);
  const points = livePoints(values, layout);
  const latest = points[points.length - 1];
  return {
    layout,
    scaleTop: liveScaleTop(values),
    points,
    curve: curvePath(points),
    area: areaPath(points, layout.bottomY),
    latest,
    badge: liveBadge(latest, layout),
  };
}

// ---------------------------------------------------------------------------
// Latency label count

/** The number a latency label shows now: its digits, 0 when none. */
export function shownLatency(text) {
  const digits = String(text ?? "").replace(/\D/g, "");
  return digits === "" ? 0 : parseInt(digits, 10);
}

/** Value shown `elapsed` ms into a 400 ms ease-out count from `from` to `to`, rounded. */
export function latencyCountValue(from, to, elapsed, duration = 400) {
  const t = Math.min(Math.max(elapsed / duration, 0), 1);
  const p = t * (2 - t);
  return Math.round(from + (to - from) * p);
}

// ---------------------------------------------------------------------------
// Card graph

export const CARD_GRAPH_HEIGHT = 200;

/**
 * Width of a card's graph: the wrapper's width, or when that reports less
 * than 100 a width derived from the card's width (500 without a card).
 */
export function cardGraphWidth(wrapperWidth, cardWidth, windowWidth) {
  if (wrapperWidth >= 100) return wrapperWidth;
  const w = cardWidth || 500;
  if (windowWidth < 768) return Math.max(w - 40, 280);
  return Math.max(Math.round((w - 48) * 0.58), 280);
}

/** Margins and sizes of a card graph of the given width. */
export function cardGraphLayout(width) {
  const height = CARD_GRAPH_HEIGHT;
  const fontSize = Math.max(Math.round(height * 0.065), 9);
  const left = Math.max(Math.round(fontSize * 3.5), 45);
  const layout = { width, height, fontSize, left, right: 45, top: 25, bottom: 25 };
  layout.usableWidth = width - layout.left - layout.right;
  layout.usableHeight = height - layout.top - layout.bottom;
  layout.bottomY = layout.top + layout.usableHeight;
  return layout;
}

/** Top of a card's scale: the larger of 1.2 x the largest successful sample (0 if none) and 150. */
export function cardScaleTop(samples) {
  const ok = samples.filter((s) => s !== null && s !== undefined);
  return Math.max(1.2 * (ok.length ? Math.max(...ok) : 0), 150);
}

/** The four dashed grid lines at 0, 1/3, 2/3 and 3/3 of the scale, with their labels. */
export function cardGridLines(scaleTop, layout) {
  return [0, 1, 2, 3].map((k) => {
    const value = (scaleTop * k) / 3;
    return {
      y: layout.top + layout.usableHeight - (value / scaleTop) * layout.usableHeight,
      labelX: layout.left - 5,
      label: `${Math.round(value)}ms`,
    };
  });
}

/**
 * Where point k's value label goes: above the point, or below it for odd k on
 * a graph narrower than 550; the first label starts 3 to the right, the last
 * ends 3 to the left, the others are centred.
 */
export function pointLabelPlacement(k, count, point, layout) {
  const below = layout.width < 550 && k % 2 === 1;
  const y = below ? point.y + 1.35 * layout.fontSize : point.y - 1.1 * layout.fontSize;
  if (k === 0) return { x: point.x + 3, y, anchor: "start" };
  if (k === count - 1) return { x: point.x - 3, y, anchor: "end" };
  return { x: point.x, y, anchor: "middle" };
}

/**
 * Everything a card graph draws, or null when there are no samples (show the
 * placeholder). One point per test domain (per sample without domains);
 * points beyond the last sample sit at their own x on the last sample's
 * height and are not shown. Texts are plain; the DOM side escapes them.
 */
export function cardGraphModel({ samples: given, queryDomains = [], testDomains = [], width }) {
  if (!given || given.length === 0) return null;
  // A sample is a number of milliseconds, or null for a failure. Imported records are kept whole,
  // samples included, and may hold anything there: what is not a finite number is drawn as a failure.
  const samples = given.map((s) => (typeof s === "number" && Number.isFinite(s) ? s : null));
  const layout = cardGraphLayout(width);
  const scaleTop = cardScaleTop(samples);
  const count = testDomains.length > 0 ? testDomains.length : samples.length;
  const yOf = (v) => (v === null || v === undefined ? layout.bottomY : layout.top + layout.usableHeight - (v / scaleTop) * layout.usableHeight);
  const latestIndex = Math.min(samples.length, count) - 1;
  const lastY = yOf(samples[latestIndex]);

  const points = [];
  for (let k = 0; k < count; k++) {
    const x = count === 1 ? layout.left + layout.usableWidth / 2 : layout.left + (k / (count - 1)) * layout.usableWidth;
    const sampled = k < samples.length;
    const raw = sampled ? samples[k] : null;
    const failed = sampled && (raw === null || raw === undefined);
    const value = sampled && !failed ? Math.round(raw) : null;
    const domain = textOf(queryDomains[k] || testDomains[k] || "");
    const point = {
      k,
      x,
      y: sampled ? yOf(raw) : lastY,
      sampled,
      failed,
      value,
      domain,
      queryLabel: `Q${k + 1}`,
      valueText: !sampled ? "-- ms" : failed ? "FAIL" : `${value}ms`,
      title: !sampled ? "" : failed ? `${domain} (FAIL)` : `${domain} (${value}ms)`,
      tooltip: { domain, detail: failed ? "FAIL" : `Latency: ${value}ms` },
      latest: k === latestIndex,
    };
    point.label = pointLabelPlacement(k, count, point, layout);
    points.push(point);
  }
  return {
    layout,
    scaleTop,
    grid: cardGridLines(scaleTop, layout),
    points,
    curve: curvePath(points),
    area: areaPath(points, layout.bottomY),
    latestIndex,
    queryLabelY: 192,
  };
}

// ---------------------------------------------------------------------------
// Tooltip

/**
 * Where the graph tooltip goes for a pointer at (x, y) in a viewport of the
 * given size: 15 px right of and below the pointer; near the right edge
 * (within 180 px) at viewport width - 190; near the bottom (within 50 px)
 * 50 px above the pointer.
 */
export function tooltipPosition(x, y, viewportWidth, viewportHeight) {
  let left = x + 15;
  let top = y + 15;
  if (left > viewportWidth - 180) left = viewportWidth - 190;
  if (top > viewportHeight - 50) top = y - 50;
  return { left, top };
}

import { test, describe } from "node:test";
import assert from "node:assert/strict";
import {
  findFastest,
  computeCardVisuals,
  formatRatio,
  sortOrder,
  barScale,
  sortSettleDelay,
  cardMoveTiming,
} from "../../page/src/lib/ranking.js";

function visuals(latencies, failed = []) {
  const active = latencies.map((_, i) => i);
  return computeCardVisuals(latencies, active, (i) => failed.includes(i));
}
const show = (card) => (card.kind === "figure" ? `${card.barWidth}% ${card.status}` : card.kind === "failed" ? `${card.barWidth}% ${card.status}` : "unchanged");

describe("visual update", () => {
  test("bars and labels", () => {
    const cases = [
      [[20, 50, 100], ["80% 5x faster", "50% 2x faster", "0% Baseline"]],
      [[80, 100], ["20% 1.3x faster", "0% Baseline"]],
      [[96, 100], ["4% 1.042x faster", "0% Baseline"]],
      [[40], ["0% Baseline"]],
      [[40, 40], ["60% Baseline", "60% Baseline"]],
      [[90, 90], ["33% Baseline", "33% Baseline"]], // scale 1.5 x 90 = 135
      [[0, 30], ["100% Instant", "0% Baseline"]],
      [[0], ["0% Baseline"]], // every figure 0: scale 0
      [[30, null, 30, 12], ["0% Baseline", "unchanged", "0% Baseline", "60% 2.5x faster"]],
      [[64, 100], ["36% 1.6x faster", "0% Baseline"]], // 1.5625 -> 1.6
      [[94, 100], ["6% 1.064x faster", "0% Baseline"]], // 1.06382...
      [[3, 100], ["97% 33.3x faster", "0% Baseline"]],
    ];
    for (const [latencies, expected] of cases) {
      assert.deepEqual(visuals(latencies).cards.map(show), expected, JSON.stringify(latencies));
    }
  });

  test("failed and waiting cards", () => {
    const v = visuals([null, 10, null], [0]);
    assert.deepEqual(v.cards.map(show), ["0% Offline", "0% Baseline", "unchanged"]);
  });

  test("only active cards get an entry, in the given order", () => {
    const v = computeCardVisuals([10, 20, 40], [2, 0]);
    assert.deepEqual(v.cards.map((c) => [c.index, c.status]), [[2, "Baseline"], [0, "4x faster"]]);
  });

  test("fastest: smallest figure, lowest index on a tie", () => {
    assert.deepEqual(findFastest([30, null, 30, 12]), { fastestIndex: 3, minLatency: 12 });
    assert.deepEqual(findFastest([7, 5, 5]), { fastestIndex: 1, minLatency: 5 });
    assert.deepEqual(findFastest([0, 5]), { fastestIndex: 0, minLatency: 0 });
    assert.deepEqual(findFastest([null, undefined]), { fastestIndex: -1, minLatency: Infinity });
    assert.deepEqual(findFastest([]), { fastestIndex: -1, minLatency: Infinity });
    const v = visuals([null, null]);
    assert.equal(v.fastestIndex, -1);
    assert.equal(v.minLatency, Infinity);
  });

  test("bar scale", () => {
    assert.deepEqual(barScale([]), { worst: 0, actualWorst: 0 });
    assert.deepEqual(barScale([null, 40]), { worst: 40, actualWorst: 40 });
    assert.deepEqual(barScale([40, 40, 40]), { worst: 100, actualWorst: 40 });
    assert.deepEqual(barScale([80, 80]), { worst: 120, actualWorst: 80 });
  });

  test("ratio formatting: exact double value, ties up", () => {
    const cases = [
      [5, "5"],
      [1.25, "1.3"],
      [1.0625, "1.063"],
      [1.0416666666666667, "1.042"],
      [1.0995, "1.099"], // 1.0995 is stored just below the half
      [1.15, "1.1"], // 1.15 is stored just below the half
      [1.35, "1.4"], // 1.35 is stored just above the half
      [2.5, "2.5"],
      [12.96, "13.0"],
      [1.1, "1.1"],
    ];
    for (const [ratio, text] of cases) assert.equal(formatRatio(ratio), text, String(ratio));
  });
});

describe("order", () => {
  test("ascending, stable, no figure last", () => {
    const cases = [
      [[30, null, 30, 12], [3, 0, 2, 1]],
      [[null, null, 5], [2, 0, 1]],
      [[5, 5, 5], [0, 1, 2]],
      [[0, null, 10, 0], [0, 3, 2, 1]],
      [[], []],
    ];
    for (const [latencies, order] of cases) {
      assert.deepEqual(sortOrder(latencies.map((_, i) => i), latencies), order, JSON.stringify(latencies));
    }
    assert.deepEqual(sortOrder([1, 3], [1, 50, 2, 40]), [3, 1], "only the active indices");
  });

  test("reordering timings", () => {
    assert.equal(cardMoveTiming(0).cleanupMs, 450);
    assert.equal(cardMoveTiming(4).cleanupMs, 510);
    assert.match(cardMoveTiming(4).transition, /^transform 420ms cubic-bezier\(0\.16, 1, 0\.3, 1\) 0\.06s, /);
    assert.equal(sortSettleDelay(10, true), 605);
    assert.equal(sortSettleDelay(10, false), 0);
  });
});

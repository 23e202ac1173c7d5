import { test, describe } from "node:test";
import assert from "node:assert/strict";
import {
  curvePath,
  areaPath,
  createLiveReadout,
  resetLiveReadout,
  feedLiveLatency,
  flushLiveLatency,
  liveGraphLayout,
  liveScaleTop,
  liveGraphModel,
  liveBadge,
  shownLatency,
  latencyCountValue,
  cardGraphWidth,
  cardGraphLayout,
  cardGraphModel,
  tooltipPosition,
} from "../../page/src/lib/graph-geometry.js";

describe("paths", () => {
  test("midpoint curve and closed area", () => {
    const pts = [
      { x: 0, y: 10 },
      { x: 10, y: 20 },
      { x: 30, y: 0 },
    ];
    assert.equal(curvePath(pts), "M 0 10 C 5 10, 5 20, 10 20 C 20 20, 20 0, 30 0");
    assert.equal(areaPath(pts, 50), "M 0 10 C 5 10, 5 20, 10 20 C 20 20, 20 0, 30 0 L 30 50 L 0 50 Z");
    assert.equal(curvePath([{ x: 1 / 3, y: 2 / 3 }]), "M 0.33 0.67");
    assert.equal(curvePath([]), "");
  });
});

describe("live readout", () => {
  test("batching: a point per 150 ms, the batch's mean", () => {
    const s = createLiveReadout();
    const steps = [
      // [value, now, makes a point]
      [10, 1000, true], // first after a reset: at once
      [30, 1050, false],
      [40, 1100, false],
      [50, 1200, true], // mean of 30, 40, 50
      [null, 1500, false],
      ["7", 1500, false],
      [NaN, 1500, false],
      [60, 1350, false], // exactly 150 ms: held
      [70, 1351, true],
    ];
    for (const [value, now, point] of steps) assert.equal(feedLiveLatency(s, value, now), point, `${value}@${now}`);
    assert.deepEqual(s.liveLatencySamples, [10, 40, 65]);
    assert.equal(s.lastLiveUpdate, 1351);
  });

  test("first duration after a reset makes a point even on an early clock", () => {
    const s = createLiveReadout();
    assert.equal(feedLiveLatency(s, 5, 20), true);
    resetLiveReadout(s);
    assert.deepEqual(s, createLiveReadout());
  });

  test("flush turns the batch into a point without moving the clock", () => {
    const s = createLiveReadout();
    feedLiveLatency(s, 10, 1000);
    feedLiveLatency(s, 20, 1010);
    feedLiveLatency(s, 40, 1020);
    assert.equal(flushLiveLatency(s), true);
    assert.equal(flushLiveLatency(s), false);
    assert.deepEqual(s.liveLatencySamples, [10, 30]);
    assert.equal(s.lastLiveUpdate, 1000);
  });

  test("scale and layout", () => {
    assert.equal(liveScaleTop([20, 40]), 100);
    assert.ok(Math.abs(liveScaleTop([200]) - 230) < 1e-9);
    assert.deepEqual(
      [liveGraphLayout(0, 0), liveGraphLayout(300, 60)].map((l) => [l.width, l.height, l.top, l.bottom, l.usableWidth, l.usableHeight]),
      [
        [500, 85, 34, 8, 460, 43],
        [300, 60, 28, 4, 260, 28],
      ],
    );
  });

  test("points, a single point at the right end with its badge to the left", () => {
    const one = liveGraphModel([50], 500, 85);
    assert.equal(one.latest.x, 480);
    assert.equal(one.latest.y, 34 + 43 - 0.5 * 43);
    assert.deepEqual(
      [one.badge.boxX, one.badge.textX, one.badge.boxY, one.badge.textY, one.badge.text],
      [432, 457, 27.5, 39.5, "50ms"],
    );
    const two = liveGraphModel([100, 0], 500, 85);
    assert.deepEqual(two.points.map((p) => [p.x, +p.y.toFixed(6)]), [[20, +(34 + 43 - (100 / 115) * 43).toFixed(6)], [480, 77]]);
    assert.equal(liveGraphModel([], 500, 85), null);
    const mid = liveGraphModel([10, 12.6, 10], 500, 85);
    assert.equal(mid.badge.textX, 480 - 23);
    assert.equal(mid.points[1].x, 250);
  });

  test("badge near the left margin moves right", () => {
    // a narrow graph whose last point lies within 35 of the left margin only
    const m = liveGraphModel([30, 30], 200, 85);
    assert.equal(m.latest.x, 180);
    assert.equal(m.badge.boxX, 132); // near the right margin: to the left
    const pointNearLeft = { x: 40, y: 50, value: 9.5 };
    assert.deepEqual(liveBadge(pointNearLeft, liveGraphLayout(500, 85)), {
      boxX: 45,
      boxY: 22,
      width: 46,
      height: 17,
      textX: 70,
      textY: 34,
      text: "10ms",
    });
  });
});

describe("latency label count", () => {
  test("shown number and ease-out steps", () => {
    assert.equal(shownLatency("-- ms"), 0);
    assert.equal(shownLatency("123 ms"), 123);
    assert.equal(shownLatency("FAIL"), 0);
    assert.equal(latencyCountValue(0, 100, 0), 0);
    assert.equal(latencyCountValue(0, 100, 200), 75);
    assert.equal(latencyCountValue(0, 100, 400), 100);
    assert.equal(latencyCountValue(100, 20, 600), 20);
  });
});

describe("card graph", () => {
  test("width", () => {
    const cases = [
      [[640, 0, 1200], 640],
      [[0, 1000, 1200], 552], // round(952 x 0.58)
      [[50, 0, 1200], 280], // no card: 500 -> round(452 x 0.58) = 262, raised to 280
      [[0, 1200, 1200], 668],
      [[0, 400, 700], 360], // narrow window: card width - 40
      [[0, 300, 700], 280],
      [[99, 0, 700], 460],
    ];
    for (const [[wrapper, card, win], width] of cases) assert.equal(cardGraphWidth(wrapper, card, win), width);
  });

  test("layout constants", () => {
    const l = cardGraphLayout(600);
    assert.deepEqual([l.fontSize, l.left, l.right, l.top, l.bottom, l.usableHeight, l.usableWidth], [13, 46, 45, 25, 25, 150, 509]);
  });

  test("samples 120, null, 90: scale 150, grid labels, FAIL on the bottom line", () => {
    const m = cardGraphModel({ samples: [120, null, 90], queryDomains: ["a.ex", "b.ex", "c.ex"], testDomains: ["a.ex", "b.ex", "c.ex"], width: 600 });
    assert.equal(m.scaleTop, 150);
    assert.deepEqual(m.grid.map((g) => g.label), ["0ms", "50ms", "100ms", "150ms"]);
    assert.deepEqual(m.grid.map((g) => g.y), [175, 125, 75, 25]);
    assert.deepEqual(m.points.map((p) => p.valueText), ["120ms", "FAIL", "90ms"]);
    assert.equal(m.points[1].y, 175);
    assert.equal(m.points[1].failed, true);
    assert.equal(m.points[1].title, "b.ex (FAIL)");
    assert.equal(m.points[0].title, "a.ex (120ms)");
    assert.deepEqual(m.points[2].tooltip, { domain: "c.ex", detail: "Latency: 90ms" });
    assert.equal(m.latestIndex, 2);
  });

  test("ten domains, three samples: flat tail at the last sample's height, hidden points", () => {
    const domains = Array.from({ length: 10 }, (_, k) => `d${k}.example`);
    const m = cardGraphModel({ samples: [40, 60, 50], queryDomains: domains.slice(0, 3), testDomains: domains, width: 600 });
    assert.equal(m.points.length, 10);
    assert.deepEqual(m.points.map((p) => p.sampled), [true, true, true, false, false, false, false, false, false, false]);
    const y3 = m.points[2].y;
    assert.ok(m.points.slice(3).every((p) => p.y === y3 && p.valueText === "-- ms"));
    assert.equal(m.points[9].x, 46 + 509);
    assert.equal(m.points[0].x, 46);
    assert.deepEqual(m.points.map((p) => p.queryLabel).slice(0, 2), ["Q1", "Q2"]);
    assert.equal(m.scaleTop, 150);
    assert.equal(m.latestIndex, 2);
  });

  test("label placement alternates below 550 wide; first and last aligned inward", () => {
    const samples = [10, 20, 30, 40];
    const narrow = cardGraphModel({ samples, testDomains: ["a.x", "b.x", "c.x", "d.x"], width: 500 });
    const wide = cardGraphModel({ samples, testDomains: ["a.x", "b.x", "c.x", "d.x"], width: 800 });
    const side = (m) => m.points.map((p) => (p.label.y < p.y ? "above" : "below"));
    assert.deepEqual(side(narrow), ["above", "below", "above", "below"]);
    assert.deepEqual(side(wide), ["above", "above", "above", "above"]);
    assert.deepEqual(wide.points.map((p) => p.label.anchor), ["start", "middle", "middle", "end"]);
    assert.equal(wide.points[0].label.x, wide.points[0].x + 3);
    assert.equal(wide.points[3].label.x, wide.points[3].x - 3);
    assert.equal(narrow.points[1].label.y, narrow.points[1].y + 1.35 * 13);
  });

  test("no samples: placeholder; no test domains: one point per sample; one point in the middle", () => {
    assert.equal(cardGraphModel({ samples: [], testDomains: ["a.x"], width: 600 }), null);
    const m = cardGraphModel({ samples: [5, 6], queryDomains: ["a.x", "b.x"], testDomains: [], width: 600 });
    assert.equal(m.points.length, 2);
    assert.equal(m.points[1].domain, "b.x");
    const single = cardGraphModel({ samples: [5], testDomains: ["a.x"], width: 600 });
    assert.equal(single.points[0].x, 46 + 509 / 2);
    const allFailed = cardGraphModel({ samples: [null, null], testDomains: ["a.x", "b.x"], width: 600 });
    assert.equal(allFailed.scaleTop, 150);
  });
});

describe("tooltip", () => {
  test("placed below right of the pointer, pulled in near the right and bottom edges", () => {
    // pointer x, y in a 1000 x 700 viewport -> left, top
    const cases = [
      [100, 100, 115, 115],
      [805, 100, 820, 115], // 820 is exactly 180 before the edge: stays
      [806, 100, 810, 115], // would pass it: viewport width - 190
      [100, 635, 115, 650], // 650 is exactly 50 before the bottom: stays
      [100, 636, 115, 586], // would pass it: 50 above the pointer
      [990, 690, 810, 640],
    ];
    for (const [x, y, left, top] of cases) {
      assert.deepEqual(tooltipPosition(x, y, 1000, 700), { left, top }, `${x},${y}`);
    }
  });
});

import { test } from "node:test";
import assert from "node:assert/strict";
import { getActiveIndices, emptyLatencies } from "../../page/src/lib/run-state.js";

const servers = [
  { name: "all five", group: "Default", protocols: ["UDP", "TCP", "DoH", "DoT", "Ping"] },
  { name: "no DoT", group: "Regional", protocols: ["UDP", "DoH"] },
  { name: "no list", group: "Regional" },
  { name: "empty list", group: "Regional", protocols: [] },
  { name: "no group", protocols: ["DoT"] },
  { name: "system", group: "System DNS", protocols: ["UDP", "TCP", "Ping"] },
  { name: "lower-case name", group: "regional", protocols: ["dot"] },
];

test("active set by transport and group", () => {
  const cases = [
    ["DoT", "All", [0, 2, 4]],
    ["UDP", "All", [0, 1, 2, 5]],
    ["UDP", "Regional", [1, 2]],
    ["Ping", "System DNS", [5]],
    ["DoT", "Custom", []], // a record without a group is not "Custom" here
    ["dot", "regional", [6]], // compared exactly
    ["DoH", "Nonexistent", []],
  ];
  for (const [activeProtocol, activeDnsGroup, expected] of cases) {
    assert.deepEqual(getActiveIndices(servers, { activeProtocol, activeDnsGroup }), expected, `${activeProtocol}/${activeDnsGroup}`);
  }
});

test("an empty protocol list is never active", () => {
  for (const p of ["UDP", "TCP", "DoH", "DoT", "Ping"]) {
    assert.ok(!getActiveIndices(servers, { activeProtocol: p, activeDnsGroup: "All" }).includes(3));
  }
});

test("empty latencies: one null per entry", () => {
  assert.deepEqual(emptyLatencies(servers), Array(servers.length).fill(null));
});

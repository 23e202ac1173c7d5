import { test } from 'node:test';
import assert from 'node:assert/strict';
import { findDragRegion, isPrimaryOnlyPress } from '../../page/src/lib/drag-region.js';

// Just enough of an element for the walk up the tree.
function el(tagName, attrs = {}, parent = null) {
  return {
    tagName,
    parentElement: parent,
    hasAttribute: (name) => Object.hasOwn(attrs, name),
    getAttribute: (name) => (Object.hasOwn(attrs, name) ? attrs[name] : null),
  };
}

test('only a press of exactly the primary button drags', () => {
  // button (the one that changed), buttons (all held) -> drags
  const cases = [
    [0, 1, true],
    [2, 2, false],
    [1, 4, false],
    [0, 3, false], // primary pressed while the secondary is held
    [2, 3, false],
    [0, 0, false], // synthetic event without held buttons
  ];
  for (const [button, buttons, expected] of cases) {
    assert.equal(isPrimaryOnlyPress({ button, buttons }), expected, `button ${button}, buttons ${buttons}`);
  }
});

test('the first drag region from the target upwards, unless a clickable element comes first', () => {
  const body = el('BODY');
  const bar = el('DIV', {}, body);
  const title = el('DIV', { 'data-drag-region': '' }, bar);
  const titleText = el('SPAN', {}, title);
  const buttons = el('DIV', {}, bar);
  const close = el('BUTTON', {}, buttons);
  const closeIcon = el('svg', {}, close);
  const buttonInRegion = el('BUTTON', {}, title);
  const roleButton = el('DIV', { role: 'button' }, title);
  const linkInRegion = el('A', {}, title);
  const outer = el('DIV', { 'data-drag-region': '' }, body);
  const inner = el('DIV', { 'data-drag-region': '' }, outer);

  const cases = [
    ['the region itself', title, title],
    ['text inside the region', titleText, title],
    ['a button beside the region', close, null],
    ['the icon of that button', closeIcon, null],
    ['a button inside the region', buttonInRegion, null],
    ['an element acting as a button', roleButton, null],
    ['a link inside the region', linkInRegion, null],
    ['nested regions: the nearest', inner, inner],
    ['outside any region', bar, null],
    ['no target', null, null],
  ];
  for (const [what, target, expected] of cases) {
    assert.equal(findDragRegion(target), expected, what);
  }
});

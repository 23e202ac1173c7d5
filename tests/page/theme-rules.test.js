import { test } from 'node:test';
import assert from 'node:assert/strict';
import { followsSystemScheme, initialTheme, normalizeTheme } from '../../page/src/lib/theme-rules.js';

test('initial theme: cookie "mode", then stored theme, then the system scheme', () => {
  // cookie, stored, systemDark -> theme
  const cases = [
    ['light', 'dark', true, 'light'],
    ['dark', 'light', false, 'dark'],
    ['', 'light', true, 'light'],
    ['', 'dark', false, 'dark'],
    ['', 'anything', false, 'dark'],
    ['', '', false, 'dark'], // an empty stored value is still a stored value
    ['sepia', null, false, 'light'], // a cookie that names no theme is passed over
    ['sepia', 'light', true, 'light'],
    ['', null, true, 'dark'],
    ['', null, false, 'light'],
    ['', undefined, false, 'light'],
  ];
  for (const [cookie, stored, systemDark, expected] of cases) {
    assert.equal(initialTheme({ cookie, stored, systemDark }), expected, JSON.stringify({ cookie, stored, systemDark }));
  }
});

test('system changes are followed only while nothing is chosen', () => {
  const cases = [
    ['', null, true],
    ['', undefined, true],
    ['light', null, false],
    ['sepia', null, false],
    ['', 'dark', false],
    ['', '', false],
  ];
  for (const [cookie, stored, expected] of cases) {
    assert.equal(followsSystemScheme({ cookie, stored }), expected, JSON.stringify({ cookie, stored }));
  }
});

test('normalizeTheme: only "light" is light', () => {
  assert.deepEqual(['light', 'dark', 'Light', '', null, undefined].map(normalizeTheme), ['light', 'dark', 'dark', 'dark', 'dark', 'dark']);
});

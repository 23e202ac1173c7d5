import { test } from 'node:test';
import assert from 'node:assert/strict';
import { cookieAssignment, readCookie } from '../../page/src/lib/cookies.js';

test('readCookie finds one cookie in a document.cookie string', () => {
  const cases = [
    ['mode=light', 'light'],
    ['a=1; mode=dark; b=2', 'dark'],
    ['modex=light; xmode=dark', ''],
    ['  mode = light ', 'light'],
    ['mode=a%20b', 'a b'],
    ['mode=%E0%A4%A', '%E0%A4%A'], // not decodable: kept as written
    ['mode=', ''],
    ['mode', ''],
    ['a=1', ''],
    ['', ''],
    [undefined, ''],
    ['mode=light; mode=dark', 'light'], // the first wins, as the browser lists the most specific path first
    ['x=mode=dark', ''],
  ];
  for (const [text, expected] of cases) {
    assert.equal(readCookie(text, 'mode'), expected, JSON.stringify(text));
  }
});

test('cookieAssignment sets the value for the given days on every path', () => {
  const now = Date.UTC(2026, 0, 1, 12, 0, 0);
  const text = cookieAssignment('mode', 'light', 365, now);
  const parts = text.split(';').map((p) => p.trim());
  assert.equal(parts[0], 'mode=light');
  assert.ok(parts.includes('path=/'));
  const expires = parts.find((p) => p.startsWith('expires='));
  assert.equal(Date.parse(expires.slice('expires='.length)), now + 365 * 86400000);
});

test('cookieAssignment and readCookie round-trip awkward values', () => {
  for (const value of ['dark', 'a b', 'x;y=z', 'ä€', '%41']) {
    const pair = cookieAssignment('mode', value, 1).split(';')[0];
    assert.equal(readCookie(`other=1; ${pair}`, 'mode'), value);
  }
});

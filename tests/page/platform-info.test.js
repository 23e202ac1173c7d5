import { test } from 'node:test';
import assert from 'node:assert/strict';
import { isMacClient, platformFromAttribute } from '../../page/src/lib/platform-info.js';

test('platform from the data-platform attribute', () => {
  assert.deepEqual([null, '', 'app', 'website', 'web'].map(platformFromAttribute), ['web', 'web', 'app', 'website', 'web']);
});

test('Mac detection from the user agent or the platform string', () => {
  const cases = [
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15', '', true],
    ['Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)', 'iPhone', true],
    ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15', 'Linux x86_64', false],
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64)', 'Win32', false],
    ['', 'MacIntel', true],
    ['', 'macintosh', true],
    [undefined, undefined, false],
  ];
  for (const [ua, platform, expected] of cases) {
    assert.equal(isMacClient(ua, platform), expected, `${ua} / ${platform}`);
  }
});

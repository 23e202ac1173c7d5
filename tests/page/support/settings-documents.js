// Generated settings documents for the import checks: mostly plausible documents whose values are
// valid for their keys, with hostile texts wherever the checks leave a value alone, and now and then
// any JSON value at all in place of a valid one. Shared by the page's property tests and the
// Chromium check, which imports a few of them through the real page.
//
// Documents are built as JSON text from a tree whose objects are lists of [key, value] pairs, so
// they can hold what an object literal cannot: "__proto__" as a plain key, repeated keys, and number
// tokens beyond the range of a double.

import fc from 'fast-check';
import { LATENCY_METRICS, PROTOCOLS, STOP_BUTTON_MODES } from '../../../page/src/lib/settings-doc.js';

/** The seed of every generated run: NIMBREL_PROPERTY_SEED, else a fixed one. Printed by the tests. */
export const PROPERTY_SEED = Number(process.env.NIMBREL_PROPERTY_SEED ?? 20261216);

export class RawNumber {
  constructor(token) {
    this.token = token;
  }
}

export class Pairs {
  constructor(pairs) {
    this.pairs = pairs;
  }
}

export function jsonText(node) {
  if (node instanceof RawNumber) return node.token;
  if (node instanceof Pairs) return `{${node.pairs.map(([k, v]) => `${JSON.stringify(k)}:${jsonText(v)}`).join(',')}}`;
  if (Array.isArray(node)) return `[${node.map(jsonText).join(',')}]`;
  return JSON.stringify(node);
}

/** Texts that would run script or change markup if they ever reached the page as markup. */
export const HOSTILE_TEXTS = [
  `<img src=x onerror="window.__ran.push('img')">`,
  `"><script>window.__ran.push('script')</script>`,
  `'><svg onload="window.__ran.push('svg')">`,
  `</span></div><b id="injected">bold</b>`,
  `javascript:window.__ran.push('javascript-url')`,
  `data:text/html,<script>window.__ran.push('data-url')</script>`,
  '${window.__ran.push("template")}',
  '__proto__',
  'constructor',
  'prototype',
  'toString',
  '\u202e\u0000\ud800 \u2028',
  'x'.repeat(4000),
];

export const PROTOTYPE_KEYS = ['__proto__', 'constructor', 'prototype', 'toString', 'valueOf', 'hasOwnProperty'];

const NUMBER_TOKENS = ['1e400', '-1e400', '123456789012345678901234567890', '1e-400', '-0', '0.5', '9007199254740993'];

export const hostileText = fc.oneof(fc.constantFrom(...HOSTILE_TEXTS), fc.string(), fc.string({ unit: 'binary' }));

const anyNumber = fc.oneof(
  fc.integer({ min: -20, max: 20 }),
  fc.integer(),
  fc.double({ noNaN: true, noDefaultInfinity: true }),
  fc.constantFrom(...NUMBER_TOKENS).map((t) => new RawNumber(t)),
);

const anyKey = fc.oneof(fc.constantFrom(...PROTOTYPE_KEYS), fc.string({ maxLength: 12 }));

/** Any JSON value, a few levels deep, its objects keyed by prototype names now and then. */
export const anyJson = fc.letrec((tie) => ({
  value: fc.oneof(
    { depthSize: 'small', withCrossShrink: true },
    hostileText,
    anyNumber,
    fc.boolean(),
    fc.constant(null),
    fc.array(tie('value'), { maxLength: 4 }),
    fc.array(fc.tuple(anyKey, tie('value')), { maxLength: 4 }).map((pairs) => new Pairs(pairs)),
  ),
})).value;

// A value for a key: valid for it most of the time, anything otherwise. Carries whether it was
// drawn valid, so a document made of valid values only must be accepted.
const validOrAny = (valid) =>
  fc.oneof(
    { weight: 7, arbitrary: valid.map((value) => ({ value, valid: true })) },
    { weight: 1, arbitrary: anyJson.map((value) => ({ value, valid: false })) },
  );

const textOrAny = fc.oneof({ weight: 4, arbitrary: hostileText }, { weight: 1, arbitrary: anyJson });

const IPV6_SAMPLES = ['::1', '2001:db8::53', '2606:4700:4700::1111', 'fe80::1%eth0', '::ffff:192.0.2.1'];

const serverRecord = fc
  .record(
    {
      name: fc.oneof(fc.constantFrom(...HOSTILE_TEXTS), fc.string({ minLength: 1 })),
      ips: fc.array(fc.ipV4(), { minLength: 1, maxLength: 3 }),
      ipv6: fc.oneof(fc.constant(null), fc.array(fc.constantFrom(...IPV6_SAMPLES), { maxLength: 2 })),
      url: fc.constantFrom('', 'https://127.0.0.1/dns-query', 'javascript:window.__ran.push("doh-url")', 'https://x/?q=<b>'),
      // The fields the checks leave alone: hostile texts, and now and then any value at all.
      group: textOrAny,
      domain: textOrAny,
      fullName: textOrAny,
      tlsHost: textOrAny,
      customIcon: fc.oneof(textOrAny, fc.constant('fallback')),
      protocols: fc.oneof(fc.subarray(PROTOCOLS), anyJson),
      allowCors: fc.oneof(fc.boolean(), anyJson),
      samples: fc.array(fc.oneof(fc.constant(null), fc.double({ min: 0, max: 5000, noNaN: true }), anyJson), {
        maxLength: 3,
      }),
      queryDomains: fc.array(textOrAny, { maxLength: 3 }),
      extra: fc.tuple(fc.constantFrom(...PROTOTYPE_KEYS), anyJson),
    },
    { requiredKeys: ['name', 'ips'] },
  )
  .map(({ extra, ...fields }) => new Pairs(extra ? [...Object.entries(fields), extra] : Object.entries(fields)));

// Every key the import knows, each with what counts as valid for it; the keys the checks leave
// alone take anything.
const KEYS = {
  version: fc.oneof(fc.constant(1), anyJson),
  dns_protocol: fc.constantFrom(...PROTOCOLS),
  dns_concurrency: fc.oneof(fc.integer({ min: 1, max: 10 }), fc.constantFrom('8', '3ms', ' 7', '10.9')),
  dns_timeout: fc.oneof(
    fc.integer({ min: 500, max: 60000 }),
    // Leading-integer parsing reads a number from its text, and from 1e21 on that text is in
    // exponent form ("1e+21" reads as 1): the largest valid numbers stay below it.
    fc.constantFrom('2500ms', new RawNumber('99999999999999999999'), new RawNumber('9007199254740993'), new RawNumber('5e3')),
  ),
  dns_active_group: anyJson,
  dns_test_domains: fc.array(textOrAny, { maxLength: 4 }),
  dns_servers: fc.array(serverRecord, { maxLength: 3 }),
  dns_enable_system_dns: anyJson,
  dns_latency_metric: fc.constantFrom(...LATENCY_METRICS),
  dns_enable_cache_busting: fc.boolean(),
  dns_auto_redirect_results: anyJson,
  dns_stop_button_mode: fc.oneof(fc.constantFrom(...STOP_BUTTON_MODES), anyJson),
  protocol: fc.constantFrom(...PROTOCOLS),
  concurrency: fc.integer({ min: 1, max: 10 }),
  timeout: fc.integer({ min: 500, max: 60000 }),
  domains: fc.array(hostileText, { maxLength: 3 }),
  dnsServers: fc.array(serverRecord, { maxLength: 2 }),
};

const knownEntry = (key) =>
  fc.option(
    validOrAny(KEYS[key]).map(({ value, valid }) => ({ pair: [key, value], valid })),
    { freq: 2 },
  );

const pollutingEntry = fc.constantFrom(
  ['__proto__', new Pairs([['polluted', true], ['dns_protocol', 'Polluted']])],
  ['constructor', new Pairs([['prototype', new Pairs([['polluted', true]])]])],
  ['prototype', new Pairs([['polluted', true]])],
  ['toString', 'not a function'],
);

/**
 * {text, allValid}: a settings document as JSON text, and whether every known key in it was
 * drawn valid (such a document must pass the import).
 */
export const settingsDocument = fc
  .tuple(
    fc.tuple(...Object.keys(KEYS).map(knownEntry)),
    fc.array(pollutingEntry, { maxLength: 2 }),
    fc.array(fc.tuple(fc.string({ maxLength: 12 }).filter((k) => !(k in KEYS)), anyJson), { maxLength: 2 }),
  )
  .chain(([known, polluting, unknown]) => {
    const present = known.filter((entry) => entry !== null);
    const pairs = [...present.map((entry) => entry.pair), ...polluting, ...unknown];
    return fc
      .shuffledSubarray(pairs, { minLength: pairs.length, maxLength: pairs.length })
      .map((shuffled) => ({ text: jsonText(new Pairs(shuffled)), allValid: present.every((entry) => entry.valid) }));
  });

/** Any text at all: generated documents cut short, arrays, bare values and random strings. */
export const anyImportText = fc.oneof(
  settingsDocument.chain(({ text }) => fc.nat(text.length).map((n) => text.slice(0, n))),
  anyJson.map(jsonText),
  fc.string(),
  fc.string({ unit: 'binary' }),
);

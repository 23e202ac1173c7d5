// The settings document (AppSettings) without the DOM: defaults, lenient
// integer parsing, the stored and exported document forms, migration of the
// older one-key-per-setting storage layout, the start-up decision between the
// stored document and the defaults, the import checks, and the option lists
// (transport list, group filter, server-form groups) that follow the settings.
//
// The DOM side (settings-store and import-export) owns localStorage, console
// output, dialogs and controls; everything here returns values.

import { isValidIPv4, isValidIPv6 } from "./ip.js";
import { textOf } from "./text.js";

export const SETTINGS_STORAGE_KEY = "dns_settings";
export const SETTINGS_FILE_NAME = "nimbrel_settings.json";
/** The settings format this page writes; the meta element "dns-settings-version" carries it too. */
export const SETTINGS_FORMAT_VERSION = 1;

/** Keys of the older layout, one per setting; read once for migration, then removed. */
export const LEGACY_SETTINGS_KEYS = [
  "dns_settings_version",
  "dns_protocol",
  "dns_concurrency",
  "dns_timeout",
  "dns_active_group",
  "dns_test_domains",
  "dns_servers",
  "dns_enable_system_dns",
  "dns_latency_metric",
  "dns_enable_cache_busting",
  "dns_auto_redirect_results",
  "dns_stop_button_mode",
];

/** The default test domains, in order; the same list as assets/settings.json. */
export const DEFAULT_TEST_DOMAINS = [
  "google.com",
  "youtube.com",
  "facebook.com",
  "wikipedia.org",
  "amazon.com",
  "instagram.com",
  "reddit.com",
  "yahoo.com",
  "netflix.com",
  "linkedin.com",
];

export const PROTOCOLS = ["UDP", "TCP", "DoH", "DoT", "Ping"];
export const LATENCY_METRICS = ["optimized_average", "p50", "p95", "p99", "mean"];
export const STOP_BUTTON_MODES = ["never", "after_15s", "always"];
export const SYSTEM_DNS_GROUP = "System DNS";

/** Standard groups in list order; "All" exists only in the group filter. */
export const STANDARD_GROUPS = [
  { value: "All", label: "All Servers" },
  { value: "Default", label: "Default & Popular" },
  { value: "Privacy First", label: "Privacy First" },
  { value: "Security First", label: "Security First" },
  { value: "Family & Ad-block", label: "Family & Ad-block" },
  { value: "Regional", label: "Regional" },
];

/** The desktop program's data-platform value. */
export const DESKTOP_PLATFORM = "app";

// ---------------------------------------------------------------------------
// Values

/** Leading-integer parse of any value ("2500ms" -> 2500, 6 -> 6); NaN when there is none. */
export function parseLeadingInt(value) {
  return parseInt(textOf(value), 10);
}

/** The leading integer of value, or fallback when it parses to nothing or to 0. */
export function intOrDefault(value, fallback) {
  return parseLeadingInt(value) || fallback;
}

/** Deep copy of JSON data, as storing and reading back would give it. */
export function deepCopy(value) {
  return value === undefined ? undefined : JSON.parse(JSON.stringify(value));
}

/** The records that belong in storage and files: everything but system resolvers. */
export function withoutSystemRecords(servers) {
  return servers.filter((s) => !(s && s.isSystemDns));
}

/** The `version` a document is stored with: the given one unless missing, empty or 0, then 1. */
export function documentVersion(version) {
  return version === undefined || version === null || version === "" || version === 0 ? 1 : version;
}

/** The page's format version from the meta element's content; null when the element is missing. */
export function readPageFormatVersion(metaContent) {
  if (metaContent === null || metaContent === undefined) return null;
  return parseLeadingInt(metaContent);
}

/** The version written by a save or an export: the page's, or 1 without a usable one. */
export function effectivePageVersion(pageVersion) {
  return Number.isInteger(pageVersion) ? pageVersion : SETTINGS_FORMAT_VERSION;
}

// ---------------------------------------------------------------------------
// Applying a document

/**
 * Derive the page's settings variables from an AppSettings-shaped object,
 * with the defaults for missing or empty values. `dnsServers` is a deep copy;
 * `activeDomains` is the given list itself. Throws when dns_servers is set
 * but is not a list.
 */
export function deriveSettingsVariables(settingsObj, platform) {
  const s = settingsObj ?? {};
  const servers = s.dns_servers || [];
  if (!Array.isArray(servers)) throw new TypeError("dns_servers is not a list");
  return {
    activeProtocol: s.dns_protocol || (platform === DESKTOP_PLATFORM ? "UDP" : "DoH"),
    activeConcurrency: intOrDefault(s.dns_concurrency, 4),
    activeTimeout: intOrDefault(s.dns_timeout, 2500),
    activeDnsGroup: s.dns_active_group || "All",
    activeDomains: s.dns_test_domains || [],
    dnsServers: deepCopy(servers),
    activeEnableSystemDns: s.dns_enable_system_dns !== false,
    activeLatencyMetric: s.dns_latency_metric || "optimized_average",
    activeEnableCacheBusting: s.dns_enable_cache_busting === true,
    activeAutoRedirectResults:
      platform === "website"
        ? s.dns_auto_redirect_results !== false
        : s.dns_auto_redirect_results === true,
    activeStopButtonMode: s.dns_stop_button_mode || "after_15s",
  };
}

/**
 * The document kept under "dns_settings", in its key order, from the settings
 * variables. System-resolver records are left out.
 */
export function buildStoredDocument(vars, version) {
  return {
    version,
    dns_protocol: vars.activeProtocol,
    dns_concurrency: vars.activeConcurrency,
    dns_timeout: vars.activeTimeout,
    dns_active_group: vars.activeDnsGroup,
    dns_test_domains: vars.activeDomains,
    dns_servers: withoutSystemRecords(vars.dnsServers),
    dns_enable_system_dns: vars.activeEnableSystemDns,
    dns_latency_metric: vars.activeLatencyMetric,
    dns_enable_cache_busting: vars.activeEnableCacheBusting,
    dns_auto_redirect_results: vars.activeAutoRedirectResults,
    dns_stop_button_mode: vars.activeStopButtonMode,
  };
}

/** Compact JSON text of a stored document. */
export function storedDocumentText(doc) {
  return JSON.stringify(doc);
}

/**
 * Everything applySettingsObject computes before touching the page:
 * the variables, the document to store (and its text), and the settings
 * dialog's working copies. Throws like deriveSettingsVariables.
 */
export function applySettingsCore(settingsObj, platform) {
  const vars = deriveSettingsVariables(settingsObj, platform);
  const document = buildStoredDocument(vars, documentVersion(settingsObj?.version));
  return {
    vars,
    document,
    storedText: storedDocumentText(document),
    activeDomainsCopy: [...vars.activeDomains],
    activeDnsServers: deepCopy(withoutSystemRecords(vars.dnsServers)),
  };
}

/**
 * The defaults used when assets/settings.json cannot be loaded: an empty
 * catalogue and the first two default test domains.
 */
export function builtInFallbackSettings(platform) {
  return {
    version: 0,
    dns_concurrency: 4,
    dns_timeout: 2500,
    dns_active_group: "All",
    dns_test_domains: DEFAULT_TEST_DOMAINS.slice(0, 2),
    dns_servers: [],
    dns_auto_redirect_results: platform === "website",
  };
}

/**
 * The test domains a dialog save keeps: the edited list, or when it is empty
 * the loaded defaults' list, or without loaded defaults the first default domain.
 */
export function domainsForSave(editedDomains, defaultSettings) {
  if (editedDomains.length > 0) return [...editedDomains];
  if (defaultSettings) return [...(defaultSettings.dns_test_domains || [])];
  return [DEFAULT_TEST_DOMAINS[0]];
}

// ---------------------------------------------------------------------------
// Start-up: stored document, older layout, version rule

/**
 * Build a document from the older per-key layout. `storage` offers getItem
 * (localStorage or a stand-in). Returns
 *   {status: "absent"}                  not all of version, protocol and servers are present;
 *   {status: "migrated", document}      the caller removes LEGACY_SETTINGS_KEYS;
 *   {status: "failed", error}           the old keys stay.
 */
export function migrateLegacySettings(storage) {
  const get = (key) => storage.getItem(key);
  if (get("dns_settings_version") === null || get("dns_protocol") === null || get("dns_servers") === null) {
    return { status: "absent" };
  }
  try {
    const document = {
      version: parseLeadingInt(get("dns_settings_version")),
      dns_protocol: get("dns_protocol"),
      dns_concurrency: parseLeadingInt(get("dns_concurrency")),
      dns_timeout: parseLeadingInt(get("dns_timeout")),
      dns_active_group: get("dns_active_group"),
      dns_test_domains: JSON.parse(get("dns_test_domains")),
      dns_servers: JSON.parse(get("dns_servers")),
      dns_enable_system_dns: get("dns_enable_system_dns") !== "false",
      dns_latency_metric: get("dns_latency_metric") || "optimized_average",
      dns_enable_cache_busting: get("dns_enable_cache_busting") === "true",
      dns_auto_redirect_results: get("dns_auto_redirect_results") === "true",
      dns_stop_button_mode: get("dns_stop_button_mode") || "after_15s",
    };
    return { status: "migrated", document };
  } catch (error) {
    return { status: "failed", error };
  }
}

/** The version rule: the stored document is used only when its version is strictly the page's. */
export function storedVersionMatches(document, pageVersion) {
  return (
    pageVersion !== null &&
    pageVersion !== undefined &&
    document !== null &&
    typeof document === "object" &&
    document.version === pageVersion
  );
}

/**
 * Steps 1-3 of start-up and the decision of step 4, without side effects.
 * Returns {document, useStored, warnings, removeLegacyKeys}: apply `document`
 * when useStored, else the defaults; write each warning to the console;
 * remove LEGACY_SETTINGS_KEYS when removeLegacyKeys.
 */
export function planSettingsStartup(storage, pageVersion) {
  const warnings = [];
  let document = null;
  let removeLegacyKeys = false;
  let absent = true;

  const text = storage.getItem(SETTINGS_STORAGE_KEY);
  if (text !== null) {
    try {
      document = JSON.parse(text);
      absent = false;
    } catch {
      warnings.push("Error parsing dns_settings");
    }
  }
  if (absent) {
    const migration = migrateLegacySettings(storage);
    if (migration.status === "migrated") {
      document = migration.document;
      removeLegacyKeys = true;
    } else if (migration.status === "failed") {
      warnings.push("Error during settings migration");
    }
  }
  return {
    document,
    useStored: storedVersionMatches(document, pageVersion),
    warnings,
    removeLegacyKeys,
  };
}

// ---------------------------------------------------------------------------
// The settings file: export

/**
 * The exported document: the settings in force, the page's version,
 * system-resolver records left out, other records whole (runtime fields
 * included), and dns_enable_system_dns moved to the end.
 */
export function buildExportDocument(vars, pageVersion) {
  return {
    version: effectivePageVersion(pageVersion),
    dns_protocol: vars.activeProtocol,
    dns_concurrency: vars.activeConcurrency,
    dns_timeout: vars.activeTimeout,
    dns_active_group: vars.activeDnsGroup,
    dns_test_domains: vars.activeDomains,
    dns_servers: withoutSystemRecords(vars.dnsServers),
    dns_latency_metric: vars.activeLatencyMetric,
    dns_enable_cache_busting: vars.activeEnableCacheBusting,
    dns_auto_redirect_results: vars.activeAutoRedirectResults,
    dns_stop_button_mode: vars.activeStopButtonMode,
    dns_enable_system_dns: vars.activeEnableSystemDns,
  };
}

/** The settings file's text: the export document with two-space indentation. */
export function exportSettingsText(vars, pageVersion) {
  return JSON.stringify(buildExportDocument(vars, pageVersion), null, 2);
}

// ---------------------------------------------------------------------------
// The settings file: import

export const IMPORT_ERROR_TITLE = "Import Error";
export const IMPORT_ERROR_MESSAGE =
  "Failed to import settings. The file may be corrupted or in an invalid format.";
export const IMPORT_SUCCESS_TITLE = "Import Successful";
export const IMPORT_SUCCESS_MESSAGE = "Settings have been successfully imported and saved.";

/** Older key names an imported file may use, and the keys they stand for. */
export const OLDER_SETTINGS_NAMES = [
  ["protocol", "dns_protocol"],
  ["concurrency", "dns_concurrency"],
  ["timeout", "dns_timeout"],
  ["domains", "dns_test_domains"],
  ["dnsServers", "dns_servers"],
];

function isSetValue(v) {
  return !(v === undefined || v === null || v === "" || v === 0 || v === false);
}

/** A shallow copy where each older name fills its new key when only the older one is set. */
export function applyOlderNames(obj) {
  const out = Array.isArray(obj) ? Object.assign([], obj) : { ...obj };
  for (const [older, newer] of OLDER_SETTINGS_NAMES) {
    if (isSetValue(obj[older]) && !isSetValue(obj[newer])) out[newer] = obj[older];
  }
  return out;
}

function isUrlText(text) {
  try {
    new URL(text);
    return true;
  } catch {
    return false;
  }
}

function serverRecordProblems(server, index) {
  const where = `dns_servers[${index}]`;
  if (server === null || typeof server !== "object" || Array.isArray(server)) {
    return [`${where} is not an object`];
  }
  const problems = [];
  if (typeof server.name !== "string" || server.name === "") problems.push(`${where}.name is missing`);
  if (Object.hasOwn(server, "url")) {
    if (typeof server.url !== "string") problems.push(`${where}.url is not text`);
    else if (server.url !== "" && !isUrlText(server.url)) problems.push(`${where}.url does not parse`);
  }
  if (!Array.isArray(server.ips) || server.ips.length === 0) {
    problems.push(`${where}.ips is not a non-empty list`);
  } else if (!server.ips.every(isValidIPv4)) {
    problems.push(`${where}.ips holds an invalid IPv4 address`);
  }
  if (server.ipv6 !== undefined && server.ipv6 !== null) {
    if (!Array.isArray(server.ipv6)) problems.push(`${where}.ipv6 is not a list`);
    else if (!server.ipv6.every(isValidIPv6)) problems.push(`${where}.ipv6 holds an invalid IPv6 address`);
  }
  return problems;
}

/**
 * Every check of an imported document (after applyOlderNames), all of them
 * evaluated; returns the list of problems, empty when the document passes.
 * The problems are for the console and tests; the user sees one message.
 */
export function importedSettingsProblems(obj) {
  const problems = [];
  const has = (key) => Object.hasOwn(obj, key);
  if (has("dns_latency_metric") && !LATENCY_METRICS.includes(obj.dns_latency_metric)) {
    problems.push("dns_latency_metric is not a known metric");
  }
  if (has("dns_enable_cache_busting") && typeof obj.dns_enable_cache_busting !== "boolean") {
    problems.push("dns_enable_cache_busting is not a boolean");
  }
  if (has("dns_protocol") && !PROTOCOLS.includes(obj.dns_protocol)) {
    problems.push("dns_protocol is not a known transport");
  }
  if (has("dns_concurrency")) {
    const n = parseLeadingInt(obj.dns_concurrency);
    if (!(n >= 1 && n <= 10)) problems.push("dns_concurrency is not 1 to 10");
  }
  if (has("dns_timeout") && !(parseLeadingInt(obj.dns_timeout) >= 500)) {
    problems.push("dns_timeout is below 500");
  }
  if (has("dns_test_domains") && !Array.isArray(obj.dns_test_domains)) {
    problems.push("dns_test_domains is not a list");
  }
  if (has("dns_servers")) {
    if (!Array.isArray(obj.dns_servers)) problems.push("dns_servers is not a list");
    else obj.dns_servers.forEach((server, i) => problems.push(...serverRecordProblems(server, i)));
  }
  return problems;
}

/**
 * Parse and check an imported settings text. Returns {ok: true, settings}
 * (the object to pass to applySettingsObject) or {ok: false, problems}; on
 * failure the page shows IMPORT_ERROR_TITLE / IMPORT_ERROR_MESSAGE.
 */
export function checkImportedSettingsText(contents) {
  let parsed;
  try {
    parsed = JSON.parse(contents);
  } catch (error) {
    return { ok: false, problems: [`not JSON: ${error.message}`] };
  }
  if (parsed === null || typeof parsed !== "object") {
    return { ok: false, problems: ["not a JSON object"] };
  }
  const settings = applyOlderNames(parsed);
  const problems = importedSettingsProblems(settings);
  return problems.length === 0 ? { ok: true, settings } : { ok: false, problems };
}

// ---------------------------------------------------------------------------
// Option lists

/** The transport list: all five enabled on the desktop program, else DoH only. */
export function protocolOptions(platform) {
  if (platform === DESKTOP_PLATFORM) {
    return [
      { value: "UDP", label: "UDP (Native)", disabled: false },
      { value: "TCP", label: "TCP (DNS-over-TCP)", disabled: false },
      { value: "DoH", label: "DoH (DNS-over-HTTPS)", disabled: false },
      { value: "DoT", label: "DoT (DNS-over-TLS)", disabled: false },
      { value: "Ping", label: "Ping (Latency Only)", disabled: false },
    ];
  }
  return [
    { value: "DoH", label: "DoH (DNS-over-HTTPS)", disabled: false },
    { value: "UDP", label: "UDP (App Only)", disabled: true },
    { value: "TCP", label: "TCP (App Only)", disabled: true },
    { value: "DoT", label: "DoT (App Only)", disabled: true },
    { value: "Ping", label: "Ping (App Only)", disabled: true },
  ];
}

/** Group names used by the records, each once in order of first appearance ("Custom" for none). */
function usedGroups(servers) {
  const seen = [];
  for (const s of servers) {
    const g = (s && s.group) || "Custom";
    if (!seen.includes(g)) seen.push(g);
  }
  return seen;
}

/**
 * The group filter: standard groups ("All" first), then every other group the
 * records use. `selected` is currentGroup when offered, else "All"
 * (the caller then sets activeDnsGroup to "All").
 */
export function groupFilterOptions(servers, currentGroup) {
  const options = STANDARD_GROUPS.map((g) => ({ ...g }));
  for (const g of usedGroups(servers)) {
    if (!options.some((o) => o.value === g)) options.push({ value: g, label: g });
  }
  const wanted = currentGroup || "All";
  const selected = options.some((o) => o.value === wanted) ? wanted : "All";
  return { options, selected };
}

/**
 * The server form's group list: "Custom" first, the standard groups, the other
 * groups the working copy uses, the group being edited if still missing, and
 * "__NEW__" last.
 */
export function formGroupOptions(servers, editedGroup) {
  const options = [
    { value: "Custom", label: "Custom / Other" },
    ...STANDARD_GROUPS.filter((g) => g.value !== "All").map((g) =>
      g.value === "Default" ? { ...g } : { value: g.value, label: g.value },
    ),
  ];
  const add = (g) => {
    if (!options.some((o) => o.value === g)) options.push({ value: g, label: g });
  };
  usedGroups(servers).forEach(add);
  if (editedGroup) add(editedGroup);
  options.push({ value: "__NEW__", label: "+ Create New Category..." });
  return options;
}

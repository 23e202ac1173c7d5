// The page-level variables in one object. Modules read and write them through `state`, and
// nothing else holds settings, catalogue or run state.

import { getActiveIndices as activeIndicesOf } from './lib/run-state.js';

export const state = {
  // Start-up
  scriptStartTime: 0, // performance.now() at the first line of the script; the splash counts from here
  platform: 'web',
  isInitialized: false,

  // Settings (see settings-doc for the document they come from)
  activeProtocol: 'DoH',
  activeConcurrency: undefined,
  activeTimeout: undefined,
  activeDnsGroup: undefined,
  activeDomains: [],
  dnsServers: [],
  activeDnsServers: [],
  activeDomainsCopy: [],
  activeEnableSystemDns: true,
  activeLatencyMetric: 'optimized_average',
  activeEnableCacheBusting: false,
  activeAutoRedirectResults: false,
  activeStopButtonMode: 'after_15s',
  defaultSettings: null,
  systemDnsServers: [], // the machine's resolvers as records, asked for once per page (system-dns.js)

  // Run state
  currentTestRunId: 0,
  isTestingGlobal: false,
  currentLatencies: [],
  globalTotalActiveServers: 0,
  globalCompletedActiveServers: 0,
  lastTestFinishedTime: 0,
  stopTimer: null,
  lastUserInteractionTime: Date.now(),
  // A measurement also leaves two runtime fields on each ServerEntry it touched:
  //   samples       one duration (ms) or null per measured query, in query order
  //   queryDomains  the name asked in each of those queries (cache-busting label included)
  // They travel with the record into storage and exported files.

  // Result cards: the latest build, and the sort's throttle and reordering animation
  currentRenderId: 0,
  isSortPending: false, // a sort was skipped while a card was expanded
  isCardSortAnimating: false,
  pendingCardSort: false, // a sort was asked for during an animation
  cardSortGeneration: 0, // scheduled steps of an older animation compare against this
  cardSortFrameId: null,
  cardSortSettleTimeout: null,
  cardSortTimeouts: new Map(), // card index -> clean-up timer of its glide
  lastSortTime: 0,
  sortThrottleTimeout: null,

  // Live readout in the header
  liveLatencySamples: [], // one value per drawn point, oldest first
  liveUpdateBuffer: [], // durations since the last point
  lastLiveUpdate: 0, // performance.now() of the last point; 0 after a reset

  // Card graph animation timers, per card index
  graphAnimationTimeouts: new Map(),
  graphPointPopTimeouts: new Map(),

  // Sharing
  currentShareUrl: '', // the last results link built

  // Workers
  dnsWorker: null,
  timerWorker: null,
};

// The settings variables' built-in values before any document is applied: UDP on the
// desktop platform, DoH elsewhere.
export function setBuiltInSettings(platform) {
  state.activeProtocol = platform === 'app' ? 'UDP' : 'DoH';
  state.activeLatencyMetric = 'optimized_average';
  state.activeStopButtonMode = 'after_15s';
  state.activeEnableSystemDns = true;
  state.activeEnableCacheBusting = false;
  state.activeAutoRedirectResults = false;
}

export function recordInteraction() {
  state.lastUserInteractionTime = Date.now();
}

// Indices into dnsServers, in catalogue order, of the servers the current transport and group
// make active.
export function getActiveIndices() {
  return activeIndicesOf(state.dnsServers, state);
}

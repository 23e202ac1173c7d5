// The page-level variables in one object. Modules read and write them through `state`, and
// nothing else holds settings, catalogue or run state.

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

  // Run state
  currentTestRunId: 0,
  isTestingGlobal: false,
  currentLatencies: [],
  globalTotalActiveServers: 0,
  globalCompletedActiveServers: 0,
  lastTestFinishedTime: 0,
  stopTimer: null,
  lastUserInteractionTime: Date.now(),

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

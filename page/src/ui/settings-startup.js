// START-UP SETTINGS STEP: a stand-in until the settings model is in place.
// It only finishes start-up: marks the page initialised, enables the run button and
// dismisses the splash. The settings work replaces `initSettings` here with the full
// sequence (stored document or defaults, system resolvers, cards) and keeps its ending.

import { state } from '../state.js';
import { hideSplashScreen } from './splash.js';

export async function initSettings() {
  state.currentLatencies = state.dnsServers.map(() => null);
  state.isInitialized = true;
  const runButton = document.getElementById('run-btn');
  if (runButton) {
    runButton.disabled = false;
    runButton.textContent = 'Start Nimbrel';
  }
  hideSplashScreen();
}

// The start screen. On the desktop program it stays at least 1,000 ms from the first line of
// the script, then fades out over 0.5 s and leaves the document.

import { state } from '../state.js';

export const SPLASH_MIN_MS = 1000;
const FADE_MS = 500;
let dismissed = false;

export function hideSplashScreen() {
  if (dismissed) return;
  dismissed = true;
  const splash = document.getElementById('splash');
  if (!splash) return;
  const fadeOut = () => {
    splash.classList.add('hidden');
    setTimeout(() => splash.remove(), FADE_MS);
  };
  if (state.platform === 'app') {
    const elapsed = performance.now() - state.scriptStartTime;
    setTimeout(fadeOut, Math.max(0, SPLASH_MIN_MS - elapsed));
  } else {
    fadeOut();
  }
}

// Pauses that keep their timing while the page is in the background, and the gate for
// animations.

import { state } from '../state.js';

// A worker's timers are not slowed down in a background page; the page's own are.
const TIMER_WORKER_SOURCE = `self.onmessage = (e) => {
  const port = e.ports[0];
  setTimeout(() => port.postMessage(0), e.data);
};`;

export function createTimerWorker() {
  try {
    const url = URL.createObjectURL(new Blob([TIMER_WORKER_SOURCE], { type: 'text/javascript' }));
    state.timerWorker = new Worker(url);
  } catch (err) {
    state.timerWorker = null;
    console.warn('Could not create Web Worker for unthrottled background timers. Falling back to native timers.');
  }
}

export function bgSleep(ms) {
  return new Promise((resolve) => {
    if (!state.timerWorker) {
      setTimeout(resolve, ms);
      return;
    }
    const channel = new MessageChannel();
    channel.port1.onmessage = () => {
      channel.port1.close();
      resolve();
    };
    state.timerWorker.postMessage(ms, [channel.port2]);
  });
}

export function shouldAnimateUi() {
  return document.visibilityState === 'visible' && document.hasFocus();
}

// F11 toggles full screen: through the shell on the desktop program, through the
// document's own facility elsewhere.

import { isDesktopApp, shell } from '../platform.js';

async function toggleWindowFullscreen() {
  try {
    const isFullscreen = await shell('window.is_fullscreen');
    await shell('window.set_fullscreen', { fullscreen: !isFullscreen });
  } catch (err) {
    console.error('Could not toggle full screen:', err);
  }
}

function toggleDocumentFullscreen() {
  if (!document.fullscreenElement) {
    const request = document.documentElement.requestFullscreen?.();
    if (request && request.catch) request.catch((err) => console.error('Could not enter full screen:', err));
  } else {
    document.exitFullscreen?.();
  }
}

export function initKeyboardShortcuts() {
  window.addEventListener('keydown', (event) => {
    if (event.key !== 'F11') return;
    event.preventDefault();
    if (isDesktopApp()) toggleWindowFullscreen();
    else toggleDocumentFullscreen();
  });
}

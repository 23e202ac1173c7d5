// The page's own title bar: its buttons ask the shell for the window operations, and a
// primary-button press on a drag region starts a window drag. The shell adds maximise and
// restore on a double click in the same regions.

import { getPlatform, hasBridge, shell } from '../platform.js';
import { findDragRegion, isPrimaryOnlyPress } from '../lib/drag-region.js';

function windowCommand(operation) {
  shell(operation).catch((err) => console.error(`Window operation ${operation} failed:`, err));
}

export function initTitleBar() {
  if (getPlatform() !== 'app' || !hasBridge()) return;

  const buttons = {
    'titlebar-minimize': 'window.minimize',
    'titlebar-maximize': 'window.toggle_maximize',
    'titlebar-close': 'window.close',
  };
  for (const [id, operation] of Object.entries(buttons)) {
    const button = document.getElementById(id);
    if (button) button.addEventListener('click', () => windowCommand(operation));
  }

  document.addEventListener('mousedown', (event) => {
    if (!isPrimaryOnlyPress(event)) return;
    if (findDragRegion(event.target)) windowCommand('window.start_dragging');
  });
}

// Links that leave the page (the logo watermarks over the graphs). On the desktop program
// they go to the user's browser through the shell's opener; the view itself never leaves
// the page. Elsewhere they open as their markup says (new context, no referrer).

import { isDesktopApp, shell } from '../platform.js';

export function initExternalLinks() {
  document.addEventListener('click', (event) => {
    const link = event.target.closest ? event.target.closest('a.graph-watermark-link') : null;
    if (!link || !isDesktopApp()) return;
    event.preventDefault();
    shell('opener.open_url', { url: link.href }).catch((err) => console.error('Could not open link:', err));
  });
}

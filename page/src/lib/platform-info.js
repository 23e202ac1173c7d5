// Facts about where the page runs, derived from plain strings.

// The document's data-platform value: "app" (the desktop program), "website", or "web" when
// the attribute is missing.
export function platformFromAttribute(value) {
  return value ? String(value) : 'web';
}

// A Mac user agent ("Macintosh" or "Mac OS X"), or a platform string containing "MAC".
export function isMacClient(userAgent, platformString) {
  const ua = String(userAgent || '');
  return ua.includes('Macintosh') || ua.includes('Mac OS X') || String(platformString || '').toUpperCase().includes('MAC');
}

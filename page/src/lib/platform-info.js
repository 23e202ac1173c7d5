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

// A phone or tablet: a user agent naming iPhone, iPad, iPod or Android, or an iPad that reports
// itself as "MacIntel" but has more than one touch point.
export function isMobileClient(userAgent, platformString, maxTouchPoints) {
  const ua = String(userAgent || '');
  return /iPhone|iPad|iPod|Android/.test(ua) || (platformString === 'MacIntel' && Number(maxTouchPoints) > 1);
}

// An Android user agent, in any letter case.
export function isAndroidClient(userAgent) {
  return /android/i.test(String(userAgent || ''));
}

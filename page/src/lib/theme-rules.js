// Which theme the page starts with, and when it follows the system's colour scheme.

// "light" gives light, anything else dark.
export function normalizeTheme(value) {
  return value === 'light' ? 'light' : 'dark';
}

// First rule that applies: the cookie "mode" when it names a theme, then the stored theme
// when there is one, then the system's scheme.
//   cookie:     value of the cookie "mode" ("" when absent)
//   stored:     value of local storage "theme" (null when absent)
//   systemDark: whether "(prefers-color-scheme: dark)" matches
export function initialTheme({ cookie, stored, systemDark }) {
  if (cookie === 'light' || cookie === 'dark') return cookie;
  if (stored !== null && stored !== undefined) return normalizeTheme(stored);
  return systemDark ? 'dark' : 'light';
}

// System scheme changes are followed only while the user has chosen nothing.
export function followsSystemScheme({ cookie, stored }) {
  return !cookie && (stored === null || stored === undefined);
}

// Values from settings files and storage as text.

/**
 * The value as String() gives it, or "" for the one kind of JSON value String() throws on: an
 * object whose own "toString" and "valueOf" keys hold data instead of functions.
 */
export function textOf(value) {
  try {
    return String(value);
  } catch {
    return "";
  }
}

// Outside addresses the page links to or loads from, kept in one place.

/** Public favicon service; asked on FAVICON_PATH with the card's query. */
export const FAVICON_SERVICE = "https://t1.gstatic.com";
export const FAVICON_PATH = "/faviconV2";

/** The product web site: its home page and the results page of shared links. */
export const PRODUCT_SITE = "https://nimbrel.app";
export const RESULTS_PATH = "/results/";

/** Home page of the product web site (the watermark's link when a card has no samples). */
export function productHomeUrl() {
  return `${PRODUCT_SITE}/`;
}

/** Favicon address for a provider's web domain. */
export function faviconUrl(domain) {
  return (
    `${FAVICON_SERVICE}${FAVICON_PATH}?client=SOCIAL&type=FAVICON&fallback_opts=TYPE,SIZE,URL` +
    `&url=http://${domain}&size=64`
  );
}

/**
 * Whether a record's icon must be the letter icon without asking the favicon
 * service: no domain, a dotted-quad-like domain, or one containing ":".
 */
export function needsLetterIcon(domain) {
  return !domain || /^\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(domain) || domain.includes(":");
}

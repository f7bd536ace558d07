// Input rules of the Boss Room's admin forms, kept apart from the DOM.

export const MAX_PEOPLE = 10000;
export { TERMS_DATE as TERMS_BUILT_IN } from './terms.js';
import { TERMS_DATE as TERMS_BUILT_IN } from './terms.js';

// Anything that is not a number counts as 0; whole numbers in 0..10000.
export function peopleLimit(value) {
  const n = Math.trunc(Number(String(value ?? '').trim()));
  if (!Number.isFinite(n) || String(value ?? '').trim() === '') return 0;
  return Math.min(MAX_PEOPLE, Math.max(0, n));
}

// A private listing keeps a password of at least 4 characters.
export const listablePassword = (password) => String(password ?? '').length >= 4;

// Terms versions are dates YYYY-MM-DD, so text order is time order.
export const currentTerms = (reported) => (/^\d{4}-\d\d-\d\d$/.test(reported ?? '') && reported > TERMS_BUILT_IN ? reported : TERMS_BUILT_IN);

export function termsAccepted(settings, reported) {
  if (settings?.terms !== true) return false;
  return String(settings?.terms_version ?? '') >= currentTerms(reported);
}

// One or more characters, @, one or more, a dot, one or more; no blanks or further @.
export const emailOk = (text) => /^[^\s@]+@[^\s@]+\.[^\s@]+$/.test(String(text ?? ''));

export const sameColour = (a, b) => String(a ?? '').trim().toLowerCase() === String(b ?? '').trim().toLowerCase();

// Fingerprints may be stored grouped with blanks or in either case.
export const normalFingerprint = (fp) => String(fp ?? '').replace(/\s+/g, '').toLowerCase();

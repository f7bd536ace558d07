// The party title and the QR display's bookkeeping, apart from the DOM.
export const TITLE_KEY = 'korvan.partyTitle';
export const TITLE_MAX = 60;

export function readTitle(storage, fallback) {
  try {
    const v = storage?.getItem(TITLE_KEY);
    return typeof v === 'string' && v !== '' ? v : fallback;
  } catch {
    return fallback;
  }
}

// how: 'enter' and 'blur' store, 'escape' leaves the stored title alone.
export function finishTitle(storage, how, typed, fallback) {
  if (how === 'escape') return;
  const t = String(typed ?? '').trim().slice(0, TITLE_MAX);
  try {
    // The default text is not stored, so it follows the language.
    if (t === '' || t === fallback) storage?.removeItem(TITLE_KEY);
    else storage?.setItem(TITLE_KEY, t);
  } catch {
    // No storage: the title lasts as long as the page.
  }
}

// Asks "qr" for each new text; an answer for a text that is no longer
// current is dropped, and a failure leaves the picture empty.
export function qrFollower(ask, draw) {
  let current = null;
  return (text) => {
    if (text === current) return;
    current = text;
    draw(null);
    if (!text) return;
    ask(text).then(
      (qr) => {
        if (current === text) draw(qr);
      },
      () => {},
    );
  };
}

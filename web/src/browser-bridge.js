// Stands in for the in-browser host until the browser client exists: every
// call is refused with "browser", always from a timer and never inside send.

export function install(receive) {
  return (text) => {
    let id = null;
    try {
      const call = JSON.parse(text);
      if (call !== null && typeof call === 'object' && !Array.isArray(call) && 'id' in call) id = call.id;
    } catch {
      // not JSON: the reply carries a null id
    }
    setTimeout(() => receive({ type: 'reply', id, ok: false, error: 'browser' }), 0);
  };
}

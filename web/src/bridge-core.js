// The call/reply/event channel between the page and its host, without any
// knowledge of which host it is: the send function is handed in.

export function createBridge(send) {
  let nextId = 1;
  const pending = new Map();
  const subscribers = [];

  function request(cmd, fields = {}) {
    const id = nextId++;
    return new Promise((resolve, reject) => {
      pending.set(id, { resolve, reject });
      // "id" and "cmd" first; a field must not shadow them.
      const call = { id, cmd };
      for (const [k, v] of Object.entries(fields)) {
        if (k !== 'id' && k !== 'cmd') call[k] = v;
      }
      send(JSON.stringify(call));
    });
  }

  function subscribe(handler) {
    subscribers.push(handler);
    return () => {
      const i = subscribers.indexOf(handler);
      if (i >= 0) subscribers.splice(i, 1);
    };
  }

  function receive(message) {
    if (message === null || typeof message !== 'object') return;
    if (message.type === 'reply') {
      const entry = pending.get(message.id);
      if (!entry) return;
      pending.delete(message.id);
      if (message.ok === true) entry.resolve(message.data);
      else entry.reject(new Error(typeof message.error === 'string' && message.error !== '' ? message.error : 'error'));
      return;
    }
    // A copy, so that a handler that unsubscribes does not skip the next one.
    for (const handler of subscribers.slice()) handler(message);
  }

  return { request, subscribe, receive };
}

// The bridge between the page and the core: invoke(name, args) POSTs to ipc://localhost/<name> and
// settles with the core's answer; listen(event, handler) receives the core's events.
import { joinTextApart, TEXT_APART_TYPE } from './text_apart.js';

const listeners = new Map();

async function invoke(name, args) {
  let response;
  try {
    response = await fetch('ipc://localhost/' + encodeURIComponent(name), {
      method: 'POST',
      // text/plain keeps the call a simple request (no preflight); the core reads it as JSON.
      headers: { 'Content-Type': 'text/plain' },
      body: JSON.stringify(args === undefined ? {} : args),
    });
  } catch (err) {
    throw new Error('the core could not be reached: ' + err.message);
  }
  const type = response.headers.get('Content-Type') || '';
  // A command that answers raw bytes (audio windows) comes back as an ArrayBuffer.
  if (response.ok && type.startsWith('application/octet-stream')) {
    return await response.arrayBuffer();
  }
  if (type.startsWith(TEXT_APART_TYPE)) {
    const value = joinTextApart(new Uint8Array(await response.arrayBuffer()));
    if (!response.ok) throw value;
    return value;
  }
  const text = await response.text();
  const value = text === '' ? null : JSON.parse(text);
  if (!response.ok) throw value;
  return value;
}

function listen(event, handler) {
  if (!listeners.has(event)) listeners.set(event, new Set());
  listeners.get(event).add(handler);
  return () => listeners.get(event).delete(handler);
}

window.__TOVEL_EVENTS__ = {
  dispatch(event, payload) {
    const handlers = listeners.get(event);
    if (!handlers) return;
    for (const handler of handlers) {
      try {
        handler(payload);
      } catch (err) {
        console.error('event handler failed', event, err);
      }
    }
  },
};

window.tovel = Object.freeze({ invoke, listen });

export { invoke, listen };

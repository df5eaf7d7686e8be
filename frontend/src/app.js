// The first page: shows the application's version and lists every call made to the core.
import { invoke } from './bridge.js';
const calls = document.getElementById('calls');

function describe(value) {
  if (typeof value === 'string') return value;
  return JSON.stringify(value);
}

function record(name, ok, value) {
  const item = document.createElement('li');
  item.className = ok ? 'ok' : 'failed';
  const command = document.createElement('code');
  command.textContent = name;
  const answer = document.createElement('span');
  answer.textContent = (ok ? ' → ' : ' ✕ ') + describe(value);
  item.append(command, answer);
  calls.append(item);
}

async function call(name, args) {
  try {
    const value = await invoke(name, args);
    record(name, true, value);
    return value;
  } catch (err) {
    record(name, false, err instanceof Error ? err.message : err);
    throw err;
  }
}

window.tovelReady = (async () => {
  try {
    const version = await call('get_app_version');
    document.getElementById('version').textContent = version;
  } catch (_) {
    document.getElementById('version').textContent = 'unknown';
  }
})();

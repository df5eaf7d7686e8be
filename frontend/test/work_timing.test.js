import assert from 'node:assert/strict';
import { test } from 'node:test';

import { timed } from '../src/editor/work_timing.js';

test('timed work answers its own result and records nothing while the timings are off', () => {
  delete globalThis.tovelTiming;
  assert.equal(timed('parse', () => 42), 42);
  assert.equal(globalThis.tovelTiming, undefined);
});

test('timed work adds its time and a count under its name, also when it throws', () => {
  globalThis.tovelTiming = {};
  try {
    const spin = (ms) => { const end = performance.now() + ms; while (performance.now() < end); return ms; };
    assert.equal(timed('live', () => spin(3)), 3);
    timed('live', () => spin(2));
    assert.throws(() => timed('tables', () => { spin(1); throw new Error('refused'); }), /refused/);
    const { live, tables } = globalThis.tovelTiming;
    assert.equal(live.count, 2);
    assert.ok(live.ms >= 5 && live.ms < 1000, `live took ${live.ms} ms`);
    assert.equal(tables.count, 1);
    assert.ok(tables.ms >= 1, `tables took ${tables.ms} ms`);
  } finally {
    delete globalThis.tovelTiming;
  }
});

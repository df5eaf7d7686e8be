import assert from 'node:assert/strict';
import { test } from 'node:test';

import { SECTIONS, shownValue, writeFor } from '../src/settings/sections.js';

const field = (section, key) => SECTIONS.find((s) => s.id === section).fields.find((f) => f.key === key);

test('each control writes through its own command with the arguments the core reads', () => {
  const cases = [
    ['tasks', 'day_starts', '06:00', 'set_day_starts', { dayStarts: '06:00' }],
    ['tasks', 'warning_days', ' 3 ', 'set_warning_days', { warningDays: 3 }],
    ['tasks', 'horizon_days', '30', 'set_horizon_days', { horizonDays: 30 }],
    ['editor', 'new_file_mode', 'outliner', 'set_new_file_mode', { mode: 'outliner' }],
    ['editor', 'auto_pair_enabled', false, 'set_auto_pair_enabled', { enabled: false }],
    ['images', 'strip_metadata', true, 'set_images_config', { config: { strip_metadata: true } }],
    ['modules', 'voice', false, 'set_modules_config', { config: { voice: false } }],
    ['launch', 'preference', 'journal', 'set_open_at_launch', { openAtLaunch: 'journal' }],
    ['language', 'preference', 'fr', 'set_ui_language', { language: 'fr' }],
    ['files', 'templates', true, 'set_files_folder_shown', { id: 'templates', shown: true }],
    ['activity', 'strip', false, 'set_activity_config', { config: { strip: false } }],
  ];
  for (const [section, key, raw, command, args] of cases) {
    assert.deepEqual(writeFor(field(section, key), raw), { command, args }, `${section}.${key}`);
  }
});

test('a whole-section setter sends the other values as last read, so they are not reset', () => {
  const modules = { journal: true, tasks: false, voice: true };
  assert.deepEqual(writeFor(field('modules', 'voice'), false, modules),
    { command: 'set_modules_config', args: { config: { journal: true, tasks: false, voice: false } } });
  const images = { paste_optimize: true, strip_metadata: false, rename_on_paste: true, paste_byte_ceiling: 5 };
  assert.deepEqual(writeFor(field('images', 'strip_metadata'), true, images).args.config,
    { ...images, strip_metadata: true });
  // A plain setter takes its one argument whatever the section holds.
  assert.deepEqual(writeFor(field('tasks', 'horizon_days'), '9', { day_starts: '06:00' }).args, { horizonDays: 9 });
});

test('the reminder settings go as one table with the device offset, an emptied time as none', () => {
  const reply = { enabled: false, time_of_day: '08:30', default_time_of_day: '00:00', permission: 'unsupported' };
  const enabled = writeFor(field('notifications', 'enabled'), true, reply);
  assert.equal(enabled.command, 'set_notification_settings');
  assert.deepEqual(enabled.args.settings, { enabled: true, time_of_day: '08:30' });
  assert.equal(enabled.args.utcOffsetMinutes, -new Date().getTimezoneOffset());
  assert.deepEqual(writeFor(field('notifications', 'time_of_day'), '', reply).args.settings, { enabled: false, time_of_day: null });
  assert.equal(shownValue(field('notifications', 'time_of_day'), { ...reply, time_of_day: null }), '00:00');
  assert.deepEqual(writeFor(field('updates', 'check'), false, { check: true, show_whats_new: true }).args,
    { config: { check: false, show_whats_new: true } });
});

test('a number field refuses what is no whole number before anything is sent', () => {
  for (const raw of ['', 'seven', '-1', '2.5', '1e3']) {
    assert.ok('error' in writeFor(field('tasks', 'warning_days'), raw), JSON.stringify(raw));
  }
});

test('every section reads through a getter and every field names a reply key once', () => {
  for (const section of SECTIONS) {
    assert.match(section.read, /^get_/);
    const keys = section.fields.map((f) => f.key);
    assert.equal(new Set(keys).size, keys.length, section.id);
  }
});

test('a control shows its key of the reply, or what its section derives from the reply', () => {
  assert.equal(shownValue(field('tasks', 'warning_days'), { warning_days: 7 }), 7);
  assert.equal(shownValue(field('files', 'assets'), { shown_folders: ['assets'] }), true);
  assert.equal(shownValue(field('files', 'templates'), { shown_folders: ['assets'] }), false);
  assert.equal(shownValue(field('files', 'templates'), null), false);
});

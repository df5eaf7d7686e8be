// The configuration sections the core serves, as data: where each section is read, and for each
// control the reply key it shows and the command (with its arguments) that writes it. The view only
// draws these; the core checks every value and its refusal is shown as it words it.
import { utcOffsetMinutes } from '../tasks/agenda_text.js';

// A section's setter takes the whole table (a key left out goes back to its default), so the one
// change rides on the values last read back.
const sectionSetter = (command) => (key, value, reply) => [command, { config: { ...(reply || {}), [key]: value } }];
const plain = (command, arg) => (_key, value) => [command, { [arg]: value }];
const notificationSetter = (key, value, reply, offset = utcOffsetMinutes()) => {
  const settings = { enabled: Boolean(reply?.enabled), time_of_day: reply?.time_of_day ?? null, [key]: value };
  if (settings.time_of_day === '') settings.time_of_day = null;
  return ['set_notification_settings', { settings, utcOffsetMinutes: offset }];
};

export const SECTIONS = [
  {
    id: 'tasks', title: 'Tasks and agenda', read: 'get_task_schedule',
    fields: [
      { key: 'day_starts', label: 'The day starts at', kind: 'text', write: plain('set_day_starts', 'dayStarts') },
      { key: 'warning_days', label: 'Warn of deadlines this many days ahead', kind: 'number', write: plain('set_warning_days', 'warningDays') },
      { key: 'horizon_days', label: 'Days the agenda looks ahead', kind: 'number', write: plain('set_horizon_days', 'horizonDays') },
    ],
  },
  {
    id: 'editor', title: 'Editor', read: 'get_editor_config',
    fields: [
      { key: 'new_file_mode', label: 'New notes open as', kind: 'choice', choices: [['document', 'Document'], ['outliner', 'Outline']], write: plain('set_new_file_mode', 'mode') },
      { key: 'auto_pair_enabled', label: 'Close brackets and quotes as they are typed', kind: 'bool', write: plain('set_auto_pair_enabled', 'enabled') },
      { key: 'paste_html_convert', label: 'Turn pasted web pages into Markdown', kind: 'bool', write: plain('set_paste_html_convert', 'enabled') },
      { key: 'formatting_bar', label: 'Show the formatting bar', kind: 'bool', write: plain('set_formatting_bar', 'enabled') },
      { key: 'empty_line_hint', label: 'Show a hint on an empty line', kind: 'bool', write: plain('set_empty_line_hint', 'enabled') },
    ],
  },
  {
    // The tree hides these system folders unless asked to show them.
    id: 'files', title: 'Files', read: 'get_files_prefs',
    fields: ['assets', 'templates'].map((folder) => ({
      key: folder, label: `Show the ${folder} folder in the file tree`, kind: 'bool',
      value: (reply) => (reply?.shown_folders || []).includes(folder),
      write: (key, shown) => ['set_files_folder_shown', { id: key, shown }],
    })),
  },
  {
    id: 'images', title: 'Images', read: 'get_images_config',
    fields: [
      { key: 'paste_optimize', label: 'Make pasted images smaller', kind: 'bool', write: sectionSetter('set_images_config') },
      { key: 'strip_metadata', label: 'Remove camera and place details from pasted images', kind: 'bool', write: sectionSetter('set_images_config') },
      { key: 'rename_on_paste', label: 'Ask for a name when an image is pasted', kind: 'bool', write: sectionSetter('set_images_config') },
      // The core derives the ceiling from the switch above and ignores a written one: shown, not set.
      { key: 'paste_byte_ceiling', label: 'Largest image to paste', kind: 'size' },
    ],
  },
  {
    id: 'modules', title: 'Modules', read: 'get_modules_config',
    fields: [
      { key: 'journal', label: 'Journal', kind: 'bool', write: sectionSetter('set_modules_config') },
      { key: 'tasks', label: 'Tasks', kind: 'bool', write: sectionSetter('set_modules_config') },
      { key: 'voice', label: 'Voice', kind: 'bool', write: sectionSetter('set_modules_config') },
    ],
  },
  {
    id: 'launch', title: 'Launch', read: 'get_open_at_launch',
    fields: [
      { key: 'preference', label: 'At launch, open', kind: 'choice', choices: [['last_session', 'The notes open last time'], ['journal', "Today's journal note"]], write: plain('set_open_at_launch', 'openAtLaunch') },
    ],
  },
  {
    id: 'language', title: 'Language', read: 'get_ui_language',
    fields: [
      { key: 'preference', label: 'Language of the window', kind: 'choice', choices: [['system', 'As the system'], ['en', 'English'], ['es', 'Español'], ['fr', 'Français'], ['de', 'Deutsch']], write: plain('set_ui_language', 'language') },
    ],
  },
  {
    id: 'updates', title: 'Updates', read: 'get_updates_config',
    fields: [
      { key: 'check', label: 'Check once a day whether a newer release exists', kind: 'bool', write: sectionSetter('set_updates_config') },
      { key: 'show_whats_new', label: 'Show what is new after an update', kind: 'bool', write: sectionSetter('set_updates_config') },
    ],
  },
  {
    // The reminder time is sent with the device's offset from UTC, which the core plans the day by.
    id: 'notifications', title: 'Reminders', read: 'get_notification_settings',
    fields: [
      { key: 'enabled', label: 'Remind me of the day\'s tasks', kind: 'bool', write: notificationSetter },
      {
        key: 'time_of_day', label: 'At (HH:MM)', kind: 'text', write: notificationSetter,
        value: (reply) => reply?.time_of_day ?? reply?.default_time_of_day ?? '',
      },
    ],
  },
  {
    id: 'activity', title: 'Activity', read: 'get_activity_config',
    fields: [
      { key: 'strip', label: 'Show the activity strip', kind: 'bool', write: sectionSetter('set_activity_config') },
    ],
  },
];

// The value a control's input stands for, or {error} when it stands for none. Whole numbers only:
// the core's own checks (ranges, formats) come after and are shown as it words them.
export function inputValue(field, raw) {
  if (field.kind === 'bool') return { value: Boolean(raw) };
  if (field.kind === 'number') {
    const text = String(raw).trim();
    if (!/^\d+$/.test(text)) return { error: 'Enter a whole number, such as 7.' };
    return { value: Number.parseInt(text, 10) };
  }
  return { value: String(raw) };
}

// What a control shows of its section's reply.
export function shownValue(field, reply) {
  return field.value ? field.value(reply) : reply?.[field.key];
}

// [command, args] that write `raw` into the field, or {error} for input that is no value. `reply` is
// the section as last read back.
export function writeFor(field, raw, reply) {
  const parsed = inputValue(field, raw);
  if ('error' in parsed) return parsed;
  const [command, args] = field.write(field.key, parsed.value, reply);
  return { command, args };
}

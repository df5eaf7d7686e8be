#!/usr/bin/env python3
"""Rewrites includes of the kernel's former flat layout to its folders.

Usage: scripts/fix_kernel_includes.py FILE... (a branch started before the kernel moved into
src/kernel/<concern>/ runs it over the files it added or changed).
"""
import re
import sys

MOVED = {
    "features/files/note_paths.hpp": "kernel/fs/note_paths.hpp",
    "kernel/atomic_write.hpp": "kernel/fs/atomic_write.hpp",
    "kernel/cache_db.hpp": "kernel/store/cache_db.hpp",
    "kernel/clock.hpp": "kernel/time/clock.hpp",
    "kernel/command.hpp": "kernel/command/command.hpp",
    "kernel/command_error.hpp": "kernel/error/command_error.hpp",
    "kernel/command_error_kinds.inc": "kernel/error/command_error_kinds.inc",
    "kernel/config.hpp": "kernel/config/config.hpp",
    "kernel/download.hpp": "kernel/net/download.hpp",
    "kernel/error.hpp": "kernel/error/error.hpp",
    "kernel/error_kinds.inc": "kernel/error/error_kinds.inc",
    "kernel/exhaustion.hpp": "kernel/runtime/exhaustion.hpp",
    "kernel/foreign_fs.hpp": "kernel/fs/foreign_fs.hpp",
    "kernel/fs.hpp": "kernel/fs/fs.hpp",
    "kernel/index_upkeep.hpp": "kernel/store/index_upkeep.hpp",
    "kernel/instance_lock.hpp": "kernel/fs/instance_lock.hpp",
    "kernel/log.hpp": "kernel/log/log.hpp",
    "kernel/log_filter.hpp": "kernel/log/log_filter.hpp",
    "kernel/log_intake.hpp": "kernel/command/log_intake.hpp",
    "kernel/log_setup.hpp": "kernel/log/log_setup.hpp",
    "kernel/log_sinks.hpp": "kernel/log/log_sinks.hpp",
    "kernel/managed_states.hpp": "kernel/config/managed_states.hpp",
    "kernel/migrations.hpp": "kernel/store/migrations.hpp",
    "kernel/network_fs.hpp": "kernel/warnings/network_fs.hpp",
    "kernel/path_guard.hpp": "kernel/fs/path_guard.hpp",
    "kernel/paths.hpp": "kernel/fs/paths.hpp",
    "kernel/poison_mutex.hpp": "kernel/runtime/poison_mutex.hpp",
    "kernel/quarantine.hpp": "kernel/store/quarantine.hpp",
    "kernel/quarantine_expiry.hpp": "kernel/store/quarantine_expiry.hpp",
    "kernel/random.hpp": "kernel/runtime/random.hpp",
    "kernel/read_storm.hpp": "kernel/runtime/read_storm.hpp",
    "kernel/sqlite.hpp": "kernel/store/sqlite.hpp",
    "kernel/state_registry.hpp": "kernel/runtime/state_registry.hpp",
    "kernel/store.hpp": "kernel/store/store.hpp",
    "kernel/strict_json.hpp": "kernel/json/strict_json.hpp",
    "kernel/threads.hpp": "kernel/runtime/threads.hpp",
    "kernel/toml_document.hpp": "kernel/config/toml_document.hpp",
    "kernel/toml_syntax.hpp": "kernel/config/toml_syntax.hpp",
    "kernel/vault_change.hpp": "kernel/store/vault_change.hpp",
    "kernel/view_state.hpp": "kernel/store/view_state.hpp",
    "kernel/voice_reasons.inc": "kernel/error/voice_reasons.inc",
    "kernel/warnings.hpp": "kernel/warnings/warnings.hpp",
    "kernel/witness.hpp": "kernel/store/witness.hpp",
}
# Functions that left a header for another one: using any of them needs the new header.
NEEDS = {
    "kernel/config/vault_lookup.hpp": ("ensure_known_vault", "find_registered_vault"),
    "kernel/store/derived_index.hpp": ("DerivedIndex", "ReindexScope", "ReconcileOutcome"),
    "kernel/error/serialized_error.hpp": ("CommandErrorSpec", "SpecKind", "spec_kind_info"),
}
# The note-path helpers left the files feature's namespace for the kernel's.
NOTE_HELPERS = ("note_title_of", "note_rel_path_of", "is_scratch_file_name", "file_name_extension",
                "last_component", "first_invalid_utf8", "is_valid_utf8", "invalid_utf8_error", "create_new_file")
INCLUDE = re.compile(r'(#\s*include\s+")([^"]+)(")')


def fix(path):
    with open(path, encoding="utf-8") as fh:
        text = fh.read()
    new = INCLUDE.sub(lambda m: m.group(1) + MOVED.get(m.group(2), m.group(2)) + m.group(3), text)
    new = re.sub(r"\bfiles::(" + "|".join(NOTE_HELPERS) + r")\b", r"\1", new)
    for header, names in NEEDS.items():
        if f'"{header}"' in new or not re.search(r"\b(" + "|".join(names) + r")\b", new):
            continue
        includes = [m for m in re.finditer(r'^#include "[^"]+"\n', new, re.M)]
        if includes:
            at = includes[-1].end()
            new = new[:at] + f'#include "{header}"\n' + new[at:]
    if new != text:
        with open(path, "w", encoding="utf-8") as fh:
            fh.write(new)
        print("rewrote", path)


for p in sys.argv[1:]:
    if p.endswith((".cpp", ".hpp", ".inc", ".h")):
        fix(p)

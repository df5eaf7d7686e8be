/*
 * Turns unsaved text into a JSON record and keeps it in a file named by a hash of the note's path.
 * A write serializes the record, opens the folder, replaces the file and returns the hash of its
 * bytes as a stamp; a read parses the file, checks that the record names the requested path and
 * computes the same stamp. A caller hands that stamp to clear_replayed_slot, which deletes the
 * file only while its bytes still match. The functions take no write lock; the one state they
 * share is the list of folders already reported.
 */
#include "features/recovery/slots.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <set>

#include "kernel/fs/atomic_write.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/fs/paths.hpp"
#include "kernel/json/strict_json.hpp"
#include "kernel/log/log.hpp"
#include "kernel/store/store.hpp"

namespace tovel::recovery {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "tovel::features::recovery::slots";

// Sixteen digits and the terminating zero fill the buffer; the string takes only the digits.
// Padding keeps the length fixed: 255 gives 00000000000000ff.
std::string hex16(std::uint64_t value) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(value));
  return std::string(buf, 16);
}

// The folders whose owner-only failure was already logged in this run.
struct ReportedDirs {
  // Guards dirs, which writers on several threads may reach at once.
  std::mutex mutex;
  std::set<std::string> dirs;
};
ReportedDirs& reported_recovery_dirs() {
  static ReportedDirs* reported = new ReportedDirs();  // never destroyed: writers may run at exit
  return *reported;
}

// True only for the first call with this folder, as insert reports whether the entry is new. The
// key is the path's text, so two spellings of one folder count as two.
bool first_report_of(const fs::path& dir) {
  ReportedDirs& reported = reported_recovery_dirs();
  std::lock_guard lock(reported.mutex);
  return reported.dirs.insert(dir.native()).second;
}

json::ReadResult<std::string> string_field(const json::Value& value) { return json::read_string(value); }

// Null means that no stamp was known at write time. An object without the key never gets this far,
// since record_of refuses it.
json::ReadResult<std::optional<std::string>> identity_field(const json::Value& value) {
  if (value.is_null()) return std::optional<std::string>();
  auto text = json::read_string(value);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

// Both accepted forms, object and array, end here. The first field that is not of the right type
// decides the error, in record order.
json::ReadResult<SlotRecord> record_from_values(const json::Value& rel_path, const json::Value& baseline,
                                                const json::Value& contents, const json::Value& identity) {
  SlotRecord record;
  auto r = string_field(rel_path);
  if (!r) return std::unexpected(std::move(r.error()));
  record.rel_path = std::move(*r);
  auto b = string_field(baseline);
  if (!b) return std::unexpected(std::move(b.error()));
  record.baseline_hash = std::move(*b);
  auto c = string_field(contents);
  if (!c) return std::unexpected(std::move(c.error()));
  record.contents = std::move(*c);
  auto i = identity_field(identity);
  if (!i) return std::unexpected(std::move(i.error()));
  record.page_identity = std::move(*i);
  return record;
}

json::ReadResult<SlotRecord> record_of(const json::Value& value) {
  // The order must match the parameters of record_from_values, because the keys are passed on by
  // index below.
  static const std::string kKeys[] = {"rel_path", "baseline_hash", "contents", "page_identity"};
  if (value.is_array()) {
    if (value.size() != 4) return std::unexpected(json::invalid_length(value.size(), "struct SlotRecord with 4 elements"));
    return record_from_values(value[0], value[1], value[2], value[3]);
  }
  if (!value.is_object()) return std::unexpected(json::invalid_type(value, "struct SlotRecord"));
  // Checked for all keys before a value is read, so the at() calls below find each of them.
  for (const std::string& key : kKeys) {
    if (value.find(key) == value.end()) return std::unexpected(json::missing_field(key));
  }
  return record_from_values(value.at(kKeys[0]), value.at(kKeys[1]), value.at(kKeys[2]), value.at(kKeys[3]));
}

// Syntax errors and wrong shapes both become an InvalidData I/O error, so callers of
// read_slot_record see one kind of failure.
AppError json_error(const json::ReadError& error) {
  return AppError::io(IoError::with_message(IoErrorKind::InvalidData, error.message));
}

}  // namespace

// Has to stay in step with record_of: a key renamed here alone would make new slot files
// unreadable, and read_recovery_slot would report them as no slot.
std::string serialize_slot_record(const SlotRecord& record) {
  std::string out = "{\"rel_path\":";
  json::write_string(out, record.rel_path);
  out += ",\"baseline_hash\":";
  json::write_string(out, record.baseline_hash);
  out += ",\"contents\":";
  json::write_string(out, record.contents);
  out += ",\"page_identity\":";
  // An absent stamp is written as null and not left out, because the reader requires the key.
  if (record.page_identity) {
    json::write_string(out, *record.page_identity);
  } else {
    out += "null";
  }
  out += '}';
  return out;
}

Result<SlotRecord> read_slot_record(std::string_view bytes) {
  auto value = json::parse(bytes);
  if (!value) return std::unexpected(json_error(value.error()));
  auto record = record_of(*value);
  if (!record) return std::unexpected(json_error(record.error()));
  return std::move(*record);
}

Result<fs::path> recovery_slot_path(const fs::path& data_root, std::string_view vault_id, std::string_view rel_path) {
  auto dir = vault_state_dir(data_root, vault_id);
  if (!dir) return std::unexpected(std::move(dir.error()));
  // The path is hashed as text without being normalized, so a.md and ./a.md lead to different
  // slots.
  return *dir / std::string(kRecoveryDirName) / (hex16(fnv1a64(rel_path)) + std::string(kSlotSuffix));
}

void open_recovery_dir(const fs::path& dir) {
  auto made = create_private_dir(dir);
  // Success is silent and leaves no entry; only failing folders enter the reported set.
  if (made) return;
  // After a folder's first failure, later calls stop here and the rule below is not applied to it
  // again in this run.
  if (!first_report_of(dir)) return;
  // A filesystem that refuses owner-only modes is logged (and tolerated) by the store rule.
  auto tolerated = set_store_owner_only(dir, "recovery-dir", made);
  if (tolerated) return;
  log::warn(kTarget, "the recovery directory could not be made owner-only",
            {{"dir", path_hash_key(dir)}, {"error", tolerated.error().message()}});
}

Result<std::uint64_t> write_recovery_slot(const fs::path& data_root, std::string_view vault_id,
                                          std::string_view rel_path, std::string_view contents,
                                          std::string_view baseline_hash,
                                          const std::optional<std::string>& page_identity) {
  const std::string bytes = serialize_slot_record(
      SlotRecord{std::string(rel_path), std::string(baseline_hash), std::string(contents), page_identity});
  // The path is worked out before the folder is opened, so a refused vault id creates nothing on
  // disk.
  auto path = recovery_slot_path(data_root, vault_id, rel_path);
  if (!path) return std::unexpected(std::move(path.error()));
  open_recovery_dir(path->parent_path());
  if (auto r = write_file_atomically(*path, bytes, /*keep_existing=*/false); !r) {
    return std::unexpected(std::move(r.error()));
  }
  // Hashes the same bytes that went to the file, so the result equals the stamp a later read
  // computes as long as nobody rewrites the slot.
  return fnv1a64(bytes);
}

Result<std::optional<RecoverySlot>> read_recovery_slot(const fs::path& data_root, std::string_view vault_id,
                                                       std::string_view rel_path) {
  using Out = std::optional<RecoverySlot>;
  auto path = recovery_slot_path(data_root, vault_id, rel_path);
  if (!path) return std::unexpected(std::move(path.error()));
  auto bytes = read_file_if_present(*path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!*bytes) return Out();
  auto record = read_slot_record(**bytes);
  // A file that does not parse, or another path's record, is no slot of this path.
  if (!record || record->rel_path != rel_path) return Out();
  // The stamp comes from the raw file bytes and not from the parsed fields, because
  // clear_replayed_slot compares raw bytes too.
  return Out(RecoverySlot{std::move(record->contents), std::move(record->baseline_hash),
                          std::move(record->page_identity), fnv1a64(**bytes)});
}

bool recovery_slot_exists(const fs::path& data_root, std::string_view vault_id, std::string_view rel_path) {
  auto slot = read_recovery_slot(data_root, vault_id, rel_path);
  return slot && slot->has_value();
}

Result<void> clear_recovery_slot(const fs::path& data_root, std::string_view vault_id, std::string_view rel_path) {
  auto path = recovery_slot_path(data_root, vault_id, rel_path);
  if (!path) return std::unexpected(std::move(path.error()));
  // A file that is already gone is the state the caller wants, so clearing twice succeeds both
  // times.
  if (::unlink(path->c_str()) == 0 || errno == ENOENT) return {};
  return std::unexpected(AppError::io(io_error_with_context(IoError::from_errno(errno), *path)));
}

Result<void> clear_replayed_slot(const fs::path& data_root, std::string_view vault_id, std::string_view rel_path,
                                 std::uint64_t stamp) {
  auto path = recovery_slot_path(data_root, vault_id, rel_path);
  if (!path) return std::unexpected(std::move(path.error()));
  auto bytes = read_file_if_present(*path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // Someone else has cleared the slot since the read; nothing is left to do.
  if (!*bytes) return {};
  // The record's path need not be checked: a record of another path sharing this file has other
  // bytes, so its stamp differs and it is kept. A rewrite with identical bytes has the same stamp
  // and is deleted, which loses no text.
  if (fnv1a64(**bytes) == stamp) return clear_recovery_slot(data_root, vault_id, rel_path);
  log::debug(kTarget, "recovery slot was rewritten while it was being replayed; keeping the newer unsaved bytes",
             {{"vault_id", vault_id}, {"rel_path", rel_path}});
  return {};
}

}  // namespace tovel::recovery

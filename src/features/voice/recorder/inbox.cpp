#include "features/voice/recorder/inbox.hpp"

#include <unistd.h>

#include <cerrno>

#include "components/dates/civil_date.hpp"
#include "features/capture/sanitize.hpp"
#include "features/voice/recorder/recording_names.hpp"
#include "kernel/fs/atomic_write.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/json/strict_json.hpp"

namespace tovel::voice {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = ".tovel-voice-";

AppError unreadable(std::string_view detail) {
  return AppError::invalid_path("an unreadable voice record: " + std::string(detail));
}

std::optional<int> digits(std::string_view s) {
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// The field's string, or an error naming it.
std::expected<std::string, std::string> string_field(const json::Value& object, std::string_view key, bool required,
                                                     bool& present) {
  auto it = object.find(std::string(key));
  present = it != object.end() && !it->is_null();
  if (!present) {
    if (required) return std::unexpected("missing field `" + std::string(key) + "`");
    return std::string();
  }
  if (!it->is_string()) return std::unexpected(json::invalid_type(*it, "a string").message);
  return it->get<std::string>();
}

}  // namespace

bool is_inbox_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

std::optional<std::string> inbox_staging_id(std::string_view name) {
  if (!name.starts_with(kPrefix) || !name.ends_with(".ogg") || name.size() < kPrefix.size() + 4) return std::nullopt;
  const std::string_view id = name.substr(kPrefix.size(), name.size() - kPrefix.size() - 4);
  if (!is_inbox_id(id)) return std::nullopt;
  return std::string(id);
}

bool is_raw_capture_name(std::string_view name) { return name.starts_with(kPrefix) && name.ends_with(".pcm"); }

fs::path voice_record_path(const fs::path& folder, std::string_view id) { return folder / (std::string(id) + ".json"); }

fs::path inbox_audio_path(const fs::path& folder, std::string_view id) {
  return folder / (std::string(kPrefix) + std::string(id) + ".ogg");
}

std::optional<std::int64_t> recording_time_from_name(std::string_view path) {
  if (const auto slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  if (!path.ends_with(".ogg")) return std::nullopt;
  const auto [stem, index] = parse_recording_file_name(path);
  (void)index;
  const std::string_view s = stem;
  if (s.size() != 21 || !s.starts_with("voice-") || s[14] != '-') return std::nullopt;
  const auto year = digits(s.substr(6, 4)), month = digits(s.substr(10, 2)), day = digits(s.substr(12, 2));
  const auto hour = digits(s.substr(15, 2)), minute = digits(s.substr(17, 2)), second = digits(s.substr(19, 2));
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (*hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  const auto date = dates::make_civil_date(*year, *month, *day);
  if (!date) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year{*year}, std::chrono::month{unsigned(*month)},
                                        std::chrono::day{unsigned(*day)}};
  const std::int64_t days = std::chrono::sys_days{ymd}.time_since_epoch().count();
  return (days * 86'400 + *hour * 3'600 + *minute * 60 + *second) * 1'000;
}

std::string serialize_voice_record(const VoiceRecord& record) {
  json::Value j = json::Value::object();
  j["id"] = record.id;
  j["capturedAt"] = record.captured_at;
  if (record.outcome) j["outcome"] = *record.outcome == VoiceRecordOutcome::Claimed ? "claimed" : "no-sound";
  if (record.placed) {
    json::Value p = json::Value::object();
    p["vaultId"] = record.placed->vault_id;
    p["assetPath"] = record.placed->asset_path;
    p["day"] = record.placed->day;
    j["placed"] = std::move(p);
  }
  return j.dump();
}

Result<VoiceRecord> read_voice_record(const fs::path& folder, std::string_view id) {
  auto bytes = read_file_if_present(voice_record_path(folder, id));
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!*bytes) {
    return std::unexpected(AppError::io(IoError::with_message(
        IoErrorKind::NotFound, "no voice record " + voice_record_path(folder, id).string())));
  }
  auto parsed = json::parse(**bytes);
  if (!parsed) return std::unexpected(unreadable(parsed.error().message));
  const json::Value& v = *parsed;
  if (!v.is_object()) return std::unexpected(unreadable(json::invalid_type(v, "struct VoiceRecord").message));
  VoiceRecord record;
  bool present = false;
  auto rid = string_field(v, "id", true, present);
  if (!rid) return std::unexpected(unreadable(rid.error()));
  record.id = *rid;
  auto captured = string_field(v, "capturedAt", true, present);
  if (!captured) return std::unexpected(unreadable(captured.error()));
  record.captured_at = *captured;
  auto outcome = string_field(v, "outcome", false, present);
  if (!outcome) return std::unexpected(unreadable(outcome.error()));
  if (present) {
    if (*outcome == "claimed") {
      record.outcome = VoiceRecordOutcome::Claimed;
    } else if (*outcome == "no-sound") {
      record.outcome = VoiceRecordOutcome::NoSound;
    } else {
      return std::unexpected(unreadable("unknown variant `" + *outcome + "`, expected `claimed` or `no-sound`"));
    }
  }
  if (auto it = v.find("placed"); it != v.end() && !it->is_null()) {
    if (!it->is_object()) return std::unexpected(unreadable(json::invalid_type(*it, "struct Placed").message));
    Placed placed;
    for (auto [key, slot] : {std::pair{"vaultId", &placed.vault_id}, {"assetPath", &placed.asset_path},
                             {"day", &placed.day}}) {
      auto field = string_field(*it, key, true, present);
      if (!field) return std::unexpected(unreadable(field.error()));
      *slot = *field;
    }
    record.placed = std::move(placed);
  }
  const bool well_formed =
      record.id == id &&
      (!record.placed ||
       (capture::parse_asset_link_path(record.placed->asset_path) &&
        recording_time_from_name(record.placed->asset_path) && record.placed->day.size() == 10 &&
        dates::journal_date_of_path(record.placed->day)));
  if (!well_formed) {
    return std::unexpected(AppError::invalid_path("a voice record named " + std::string(id) + ", carrying the id " +
                                                  record.id + ", is not one the drain wrote"));
  }
  return record;
}

Result<void> write_voice_record(const fs::path& folder, const VoiceRecord& record) {
  return write_file_atomically(voice_record_path(folder, record.id), serialize_voice_record(record), false);
}

Result<void> remove_file_if_present(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(AppError::io_errno(errno));
  return {};
}

Result<void> delete_voice_record_file(const fs::path& folder, std::string_view id) {
  if (auto r = remove_file_if_present(voice_record_path(folder, id)); !r) return r;
  fsync_dir_after_rename(folder);
  return {};
}

Result<void> delete_inbox_recording(const fs::path& folder, std::string_view id) {
  if (auto r = remove_file_if_present(inbox_audio_path(folder, id)); !r) return r;
  return remove_file_if_present(voice_record_path(folder, id));
}

}  // namespace tovel::voice

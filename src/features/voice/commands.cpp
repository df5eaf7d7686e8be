/*
 * Turns named commands into calls on the recorder, the audio players, the voice settings and the
 * vault's cache. The ArgTraits specialisations turn JSON arguments into typed values or an error
 * message, and the handlers hand failures back as error results. Playback is a sequence:
 * voice_audio_open stores a player in the shared VoicePlayers and replies with a handle,
 * voice_audio_window decodes stretches of sound through that handle, and voice_audio_close gives
 * it up. Listening positions are kept in the cache database under the recording's path, so they
 * need no open handle.
 */
#include "features/voice/commands.hpp"

#include <fmt/format.h>

#include <limits>

#include "features/voice/player.hpp"
#include "features/voice/recorder/recorder.hpp"
#include "features/voice/recorder/recorder_json.hpp"
#include "features/voice/recorder/voice_config.hpp"
#include "kernel/store/cache_db.hpp"
#include "kernel/command/command.hpp"
#include "kernel/config/config.hpp"
#include "kernel/config/managed_states.hpp"
#include "kernel/fs/path_guard.hpp"
#include "kernel/fs/paths.hpp"
#include "kernel/config/vault_lookup.hpp"
#include "kernel/store/known_vault_cache.hpp"

namespace tovel {

// `placement`: {"kind": "caret", "relPath": …} or {"kind": "journal"}.
template <>
struct ArgTraits<voice::Placement> {
  static constexpr std::string_view type_name = "value";
  // `kind` is settled before `relPath` is looked at, so an error about the path appears only for a
  // caret placement. Keys other than these two are ignored.
  static std::expected<voice::Placement, std::string> decode(const Json& v) {
    if (!v.is_object()) return std::unexpected(detail::invalid_type(v, "internally tagged enum Placement"));
    auto kind = v.find("kind");
    if (kind == v.end()) return std::unexpected(std::string("missing field `kind`"));
    if (!kind->is_string()) return std::unexpected(detail::invalid_type(*kind, "variant identifier"));
    const auto name = kind->get<std::string>();
    // The path stays empty for a journal placement, even when the caller sent a `relPath` along
    // with it.
    if (name == "journal") return voice::Placement{voice::Placement::Kind::Journal, {}};
    if (name != "caret") {
      return std::unexpected("unknown variant `" + name + "`, expected `caret` or `journal`");
    }
    auto rel = v.find("relPath");
    if (rel == v.end()) return std::unexpected(std::string("missing field `relPath`"));
    if (!rel->is_string()) return std::unexpected(detail::invalid_type(*rel, "a string"));
    // The path is taken as sent, an empty string included; decoding checks its type and nothing
    // more.
    return voice::Placement{voice::Placement::Kind::Caret, rel->get<std::string>()};
  }
};

// `config` of `set_voice_config`: the reply form of the settings; a missing key takes its default.
template <>
struct ArgTraits<voice::VoiceConfig> {
  static constexpr std::string_view type_name = "value";
  // Decoding has two stages: each key is first read into an optional, then the ones that were
  // present overwrite the defaults. Unknown keys are ignored, so a misspelt key leaves its setting
  // at the default without an error.
  static std::expected<voice::VoiceConfig, std::string> decode(const Json& v) {
    if (!v.is_object()) return std::unexpected(detail::invalid_type(v, "struct VoiceConfig"));
    voice::VoiceConfig config;
    // The pointer leads into `v` and is null for a missing key, which lets the readers below tell
    // a missing key from an explicit null.
    auto field = [&](const char* key) -> const Json* {
      auto it = v.find(key);
      return it == v.end() ? nullptr : &*it;
    };
    // The return value is the error message, so an empty optional means success, and `out` is set
    // only when a value was read. With `nullable` an explicit null counts as missing; without it,
    // null is a type error.
    auto text = [&](const char* key, bool nullable, std::optional<std::string>& out) -> std::optional<std::string> {
      const Json* j = field(key);
      if (!j || (nullable && j->is_null())) return std::nullopt;
      if (!j->is_string()) return std::string(key) + ": " + detail::invalid_type(*j, "a string");
      out = j->get<std::string>();
      return std::nullopt;
    };
    auto boolean = [&](const char* key, bool nullable, std::optional<bool>& out) -> std::optional<std::string> {
      const Json* j = field(key);
      if (!j || (nullable && j->is_null())) return std::nullopt;
      if (!j->is_boolean()) return std::string(key) + ": " + detail::invalid_type(*j, "a boolean");
      out = j->get<bool>();
      return std::nullopt;
    };
    std::optional<std::string> language, model, line;
    std::optional<bool> transcribe, live, punctuation, vad;
    // The whole list is built before the loop starts, so every key is read even if an early one
    // fails. The message returned is the first in list order: a bad `model` is reported ahead of a
    // bad `vad`.
    for (auto error : {text("language", true, language), text("model", false, model),
                       boolean("transcribe_on_record", false, transcribe), boolean("live", true, live),
                       boolean("spoken_punctuation", false, punctuation), boolean("vad", false, vad),
                       text("recording_line", false, line)}) {
      if (error) return std::unexpected(*error);
    }
    if (language) config.language = voice::trimmed_language(*language);
    if (model) config.model = *model;
    if (transcribe) config.transcribe_on_record = *transcribe;
    // Copied as an optional, because unset differs from false: a missing key and null both leave
    // it unset, and config_json writes that back as null.
    config.live = live;
    if (punctuation) config.spoken_punctuation = *punctuation;
    if (vad) config.vad = *vad;
    // The name is checked after all types have passed, so a number here gives a type error and an
    // unknown word gives the variant error below.
    if (line) {
      if (*line == "above") {
        config.recording_line = voice::RecordingLine::Above;
      } else if (*line == "below") {
        config.recording_line = voice::RecordingLine::Below;
      } else {
        return std::unexpected("recording_line: unknown variant `" + *line + "`, expected `above` or `below`");
      }
    }
    return config;
  }
};

}  // namespace tovel

namespace tovel::voice {

namespace {

// The counterpart of the decoder above: keys and value types must stay in step with it, so that a
// client can send a reply back as `config`. Unset `language` and `live` are written as null, which
// the decoder accepts for those two keys.
Json config_json(const VoiceConfig& config) {
  Json j = Json::object();
  j["language"] = config.language ? Json(*config.language) : Json(nullptr);
  j["model"] = config.model;
  j["transcribe_on_record"] = config.transcribe_on_record;
  j["live"] = config.live ? Json(*config.live) : Json(nullptr);
  j["spoken_punctuation"] = config.spoken_punctuation;
  j["vad"] = config.vad;
  j["recording_line"] = recording_line_name(config.recording_line);
  return j;
}

Result<Json> get_voice_config(AppState& state) {
  auto config = load_voice_config(state);
  if (!config) return std::unexpected(std::move(config.error()));
  return config_json(*config);
}

// Saves the settings, tells the transcription side and replies with what is now stored. The old
// value has to be read before the write, since afterwards nothing shows whether `vad` was just
// switched on.
Result<Json> set_voice_config(VoiceConfig config, AppState& state, AppHandle& app) {
  bool vad_switched_on = false;
  // The stored settings matter only when the new ones have `vad` on. A failure to load them ends
  // the command before anything is written.
  if (config.vad) {
    auto current = load_voice_config(state);
    if (!current) return std::unexpected(std::move(current.error()));
    // True only for a change from off to on: stored false with new true gives true, while stored
    // true with new true gives false and no detector is asked for again.
    vad_switched_on = !current->vad;
  }
  // A failed write returns here, so the handoff is never told of settings that were not saved.
  if (auto written = write_voice_config(state, config); !written) return std::unexpected(std::move(written.error()));
  // The handoff is optional: without one registered, the settings are still saved and the command
  // succeeds.
  if (auto handoff = app.states().get<TranscriptionHandoff>()) {
    if (vad_switched_on) handoff->ensure_detector(app);
    handoff->settings_written(app);
  }
  // The reply is loaded again and not built from the argument, so the client sees the settings as
  // they read back.
  return get_voice_config(state);
}

Result<Json> voice_record_open(std::string vault_id, Placement placement, AppHandle& app) {
  auto reply = open_recording(app, vault_id, placement);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return to_json(*reply);
}

Result<Json> voice_record_start(AppHandle& app) {
  if (auto started = start_recording(app); !started) return std::unexpected(std::move(started.error()));
  return Json(nullptr);
}

Result<Json> voice_record_stop(AppHandle& app) {
  // Two layers are unpacked: the outer result says whether stopping failed, the inner optional
  // whether there was a recording to report. An empty optional becomes the no-recording error, so
  // the client never gets an empty success.
  auto stopped = stop_recording(app, std::nullopt);
  if (!stopped) return std::unexpected(std::move(stopped.error()));
  if (!*stopped) return std::unexpected(AppError::no_recording());
  return to_json(**stopped);
}

Result<Json> voice_record_cancel(bool embed_removed, AppHandle& app) {
  auto reply = cancel_recording(app, embed_removed);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return to_json(*reply);
}

Result<Json> voice_record_state(AppHandle& app) {
  auto view = recording_state(app);
  if (!view) return std::unexpected(std::move(view.error()));
  return to_json(*view);
}

constexpr std::uint32_t kDeliveredRate = 48'000;

// The reply has the same keys for both outcomes. An unsupported file has handle 0 and duration 0,
// so clients should go by `container` before using the handle.
Json audio_info(std::uint32_t handle, bool supported, std::uint64_t duration_ms) {
  Json info = Json::object();
  info["handle"] = handle;
  info["container"] = supported ? "supported" : "unsupported";
  info["duration_ms"] = duration_ms;
  info["sample_rate"] = kDeliveredRate;
  info["channels"] = 1;
  return info;
}

// Fetches shared state by type; `name` serves only the error message. The returned shared_ptr
// keeps the object alive while the command uses it, and absent state gives an Io error instead of
// a null pointer.
template <class T>
Result<std::shared_ptr<T>> state_of(AppHandle& app, std::string_view name) {
  auto state = app.states().get<T>();
  if (!state) {
    return std::unexpected(AppError::io(IoError::with_message(IoErrorKind::Other, fmt::format("{} is not set up", name))));
  }
  return state;
}

// The vault id is looked up first, then the path is resolved against that vault's root, and only
// the resolved path is opened. Any failure on the way returns before a player is stored, so no
// handle is left behind.
Result<Json> voice_audio_open(std::string vault_id, std::string rel_path, AppHandle& app) {
  auto state = state_of<AppState>(app, "AppState");
  if (!state) return std::unexpected(std::move(state.error()));
  auto players = state_of<VoicePlayers>(app, "VoicePlayers");
  if (!players) return std::unexpected(std::move(players.error()));
  auto root = find_registered_vault(**state, vault_id);
  if (!root) return std::unexpected(std::move(root.error()));
  auto path = resolve_vault_path(*root, rel_path);
  if (!path) return std::unexpected(std::move(path.error()));
  auto file = open_recording_file(*path);
  if (!file) return std::unexpected(std::move(file.error()));
  auto reader = open_ogg_opus_reader(std::move(*file));
  if (!reader) return std::unexpected(std::move(reader.error()));
  // A null reader without an error means the file was opened but is not in a form this reader
  // plays. That is a normal reply, not a failure, and no player is stored.
  if (!*reader) return audio_info(0, false, 0);
  // The duration must be read before the reader is moved into the player on the next line.
  const std::uint64_t duration = (*reader)->duration_ms();
  const std::uint32_t handle = (*players)->insert(std::make_shared<VoicePlayer>(std::move(**reader)));
  return audio_info(handle, true, duration);
}

Result<RawBody> voice_audio_window(std::uint32_t handle, std::uint64_t from_ms, std::uint32_t window_ms,
                                   AppHandle& app) {
  auto players = state_of<VoicePlayers>(app, "VoicePlayers");
  if (!players) return std::unexpected(std::move(players.error()));
  // The map's lock is released by find() before the player's own lock is taken.
  auto player = (*players)->find(handle);
  // A handle with no player in the map, for instance one already closed, gives NotFound.
  if (!player) {
    return std::unexpected(
        AppError::io(IoError::with_message(IoErrorKind::NotFound, fmt::format("no open audio handle {}", handle))));
  }
  // Declared outside the block so that the player's lock covers the decoding alone; the conversion
  // to bytes works on this call's own samples.
  Result<std::vector<std::int16_t>> samples;
  {
    // Requests for the same handle share one reader, so they take turns here. Requests for
    // different handles do not wait for each other.
    std::lock_guard guard(player->lock);
    samples = decode_ogg_opus_window(player->reader, from_ms, window_ms);
  }
  if (!samples) return std::unexpected(std::move(samples.error()));
  RawBody body;
  // Each sample takes two bytes, low byte first, whatever the byte order of the machine.
  body.bytes.resize(samples->size() * 2);
  for (std::size_t i = 0; i < samples->size(); ++i) {
    // Going through the unsigned type keeps the bit pattern and makes the shift well defined. A
    // sample of -2 becomes 0xFFFE and is sent as FE, then FF.
    const auto v = static_cast<std::uint16_t>((*samples)[i]);
    body.bytes[2 * i] = static_cast<std::uint8_t>(v & 0xFF);
    body.bytes[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
  }
  return body;
}

// Nothing is reported about whether the handle was open, so closing the same handle twice succeeds
// both times.
Result<void> voice_audio_close(std::uint32_t handle, AppHandle& app) {
  auto players = state_of<VoicePlayers>(app, "VoicePlayers");
  if (!players) return std::unexpected(std::move(players.error()));
  (*players)->remove(handle);
  return {};
}


Result<Json> voice_position_get(std::string vault_id, std::string rel_path, CacheDb& cache, AppState& state) {
  auto position = get_audio_position(cache, state, vault_id, rel_path);
  if (!position) return std::unexpected(std::move(position.error()));
  // Null means that no position is stored, which differs from a stored position of 0.
  if (!*position) return Json(nullptr);
  return Json(**position);
}

Result<void> voice_position_set(std::string vault_id, std::string rel_path, std::uint64_t position_ms, CacheDb& cache,
                                AppState& state) {
  return set_audio_position(cache, state, vault_id, rel_path, position_ms);
}

}  // namespace

Result<std::optional<std::uint64_t>> get_audio_position(CacheDb& cache, AppState& state, std::string_view vault_id,
                                                        std::string_view rel_path) {
  using Out = std::optional<std::uint64_t>;
  return with_known_vault_cache(cache, state, vault_id, [&](sqlite::Connection& conn) -> Result<Out> {
    auto stmt = conn.prepare("SELECT position_ms FROM audio_position WHERE path = ?1");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto r = stmt->bind(1, rel_path); !r) return std::unexpected(std::move(r.error()));
    auto row = stmt->step();
    // The result layer carries a database error; the value inside it says whether a row was found.
    // A path without a row is therefore an empty success.
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return Out();
    // A negative stored value reads as 0.
    const std::int64_t v = stmt->column_int(0);
    return Out(v < 0 ? 0 : static_cast<std::uint64_t>(v));
  });
}

Result<void> set_audio_position(CacheDb& cache, AppState& state, std::string_view vault_id,
                                std::string_view rel_path, std::uint64_t position_ms) {
  // The path is a key of the vault's cache: refused before it is stored when no note could have it.
  if (auto path = check_vault_relative_path(rel_path); !path) return path;
  // SQLite integers are signed 64-bit. Without this limit a position of 2^63 would turn negative
  // in the cast and read back as 0; with it, 2^63 - 1 is stored.
  constexpr auto kLargest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const auto stored = static_cast<std::int64_t>(std::min(position_ms, kLargest));
  bool changed = false;
  auto result = with_known_vault_cache(cache, state, vault_id, [&](sqlite::Connection& conn) -> Result<void> {
    // The connection's running count of changed rows is compared before and after, which shows
    // whether this call really wrote something.
    const auto before = conn.total_changes();
    // There is one row per path: a second position for the same recording replaces the first. The
    // conflict clause depends on `path` being unique in the table.
    auto stmt = conn.prepare(
        "INSERT INTO audio_position (path, position_ms) VALUES (?1, ?2) "
        "ON CONFLICT (path) DO UPDATE SET position_ms = excluded.position_ms");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    // Each step runs only if the one before succeeded, so `r` ends up holding the first error.
    Result<void> r = stmt->bind(1, rel_path);
    if (r) r = stmt->bind(2, stored);
    if (r) r = stmt->run();
    changed = conn.total_changes() != before;
    return r;
  });
  // Failures and real writes are reported, including a failure that came before the callback could
  // run. A success that changed no row says nothing about whether the store can take writes, so it
  // is left out.
  if (!result || changed) cache.exhaustion().note_store_result(result, vault_id);
  return result;
}

// The names in each list stand in the order of the handler's parameters, so a changed signature
// needs the same change here. Commands that open or decode audio or drive the recorder are
// registered as SpawnedBlocking; the settings and position commands run InPlace.
void register_voice_commands(CommandTable& table) {
  table.add("voice_audio_open", CommandRun::SpawnedBlocking, {"vaultId", "relPath", "app"}, &voice_audio_open);
  table.add("voice_audio_window", CommandRun::SpawnedBlocking, {"handle", "fromMs", "windowMs", "app"},
            &voice_audio_window);
  table.add("voice_audio_close", CommandRun::SpawnedBlocking, {"handle", "app"}, &voice_audio_close);
  table.add("voice_position_get", CommandRun::InPlace, {"vaultId", "relPath", "cache", "state"}, &voice_position_get);
  table.add("voice_record_open", CommandRun::SpawnedBlocking, {"vaultId", "placement", "app"}, &voice_record_open);
  table.add("voice_record_start", CommandRun::SpawnedBlocking, {"app"}, &voice_record_start);
  table.add("voice_record_stop", CommandRun::SpawnedBlocking, {"app"}, &voice_record_stop);
  table.add("voice_record_cancel", CommandRun::SpawnedBlocking, {"embedRemoved", "app"}, &voice_record_cancel);
  table.add("voice_record_state", CommandRun::SpawnedBlocking, {"app"}, &voice_record_state);
  table.add("get_voice_config", CommandRun::InPlace, {"state"}, &get_voice_config);
  table.add("set_voice_config", CommandRun::InPlace, {"config", "state", "app"}, &set_voice_config);
  table.add("voice_position_set", CommandRun::InPlace, {"vaultId", "relPath", "positionMs", "cache", "state"},
            &voice_position_set);
}

}  // namespace tovel::voice

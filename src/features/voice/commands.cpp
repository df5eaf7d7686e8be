#include "features/voice/commands.hpp"

#include <fmt/format.h>

#include <limits>

#include "features/voice/player.hpp"
#include "kernel/store/cache_db.hpp"
#include "kernel/command/command.hpp"
#include "kernel/config/config.hpp"
#include "kernel/config/managed_states.hpp"
#include "kernel/fs/path_guard.hpp"
#include "kernel/fs/paths.hpp"
#include "kernel/config/vault_lookup.hpp"
#include "kernel/store/known_vault_cache.hpp"

namespace tovel::voice {

namespace {

constexpr std::uint32_t kDeliveredRate = 48'000;

Json audio_info(std::uint32_t handle, bool supported, std::uint64_t duration_ms) {
  Json info = Json::object();
  info["handle"] = handle;
  info["container"] = supported ? "supported" : "unsupported";
  info["duration_ms"] = duration_ms;
  info["sample_rate"] = kDeliveredRate;
  info["channels"] = 1;
  return info;
}

template <class T>
Result<std::shared_ptr<T>> state_of(AppHandle& app, std::string_view name) {
  auto state = app.states().get<T>();
  if (!state) {
    return std::unexpected(AppError::io(IoError::with_message(IoErrorKind::Other, fmt::format("{} is not set up", name))));
  }
  return state;
}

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
  if (!*reader) return audio_info(0, false, 0);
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
  if (!player) {
    return std::unexpected(
        AppError::io(IoError::with_message(IoErrorKind::NotFound, fmt::format("no open audio handle {}", handle))));
  }
  Result<std::vector<std::int16_t>> samples;
  {
    std::lock_guard guard(player->lock);
    samples = decode_ogg_opus_window(player->reader, from_ms, window_ms);
  }
  if (!samples) return std::unexpected(std::move(samples.error()));
  RawBody body;
  body.bytes.resize(samples->size() * 2);
  for (std::size_t i = 0; i < samples->size(); ++i) {
    const auto v = static_cast<std::uint16_t>((*samples)[i]);
    body.bytes[2 * i] = static_cast<std::uint8_t>(v & 0xFF);
    body.bytes[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
  }
  return body;
}

Result<void> voice_audio_close(std::uint32_t handle, AppHandle& app) {
  auto players = state_of<VoicePlayers>(app, "VoicePlayers");
  if (!players) return std::unexpected(std::move(players.error()));
  (*players)->remove(handle);
  return {};
}


Result<Json> voice_position_get(std::string vault_id, std::string rel_path, CacheDb& cache, AppState& state) {
  auto position = get_audio_position(cache, state, vault_id, rel_path);
  if (!position) return std::unexpected(std::move(position.error()));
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
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return Out();
    // A negative stored value reads as 0.
    const std::int64_t v = stmt->column_int(0);
    return Out(v < 0 ? 0 : static_cast<std::uint64_t>(v));
  });
}

Result<void> set_audio_position(CacheDb& cache, AppState& state, std::string_view vault_id,
                                std::string_view rel_path, std::uint64_t position_ms) {
  constexpr auto kLargest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const auto stored = static_cast<std::int64_t>(std::min(position_ms, kLargest));
  bool changed = false;
  auto result = with_known_vault_cache(cache, state, vault_id, [&](sqlite::Connection& conn) -> Result<void> {
    const auto before = conn.total_changes();
    auto stmt = conn.prepare(
        "INSERT INTO audio_position (path, position_ms) VALUES (?1, ?2) "
        "ON CONFLICT (path) DO UPDATE SET position_ms = excluded.position_ms");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    Result<void> r = stmt->bind(1, rel_path);
    if (r) r = stmt->bind(2, stored);
    if (r) r = stmt->run();
    changed = conn.total_changes() != before;
    return r;
  });
  if (!result || changed) cache.exhaustion().note_store_result(result, vault_id);
  return result;
}

void register_voice_commands(CommandTable& table) {
  table.add("voice_audio_open", CommandRun::SpawnedBlocking, {"vaultId", "relPath", "app"}, &voice_audio_open);
  table.add("voice_audio_window", CommandRun::SpawnedBlocking, {"handle", "fromMs", "windowMs", "app"},
            &voice_audio_window);
  table.add("voice_audio_close", CommandRun::SpawnedBlocking, {"handle", "app"}, &voice_audio_close);
  table.add("voice_position_get", CommandRun::InPlace, {"vaultId", "relPath", "cache", "state"}, &voice_position_get);
  table.add("voice_position_set", CommandRun::InPlace, {"vaultId", "relPath", "positionMs", "cache", "state"},
            &voice_position_set);
}

}  // namespace tovel::voice

/*
 * Sets up devices with fixed keys and predictable randomness for the sync store tests. A Device
 * opens its store on construction but has no page state until restore or the first commit loads
 * one, and later commits edit that state in place. Errors in restore, commit and put_frame are
 * thrown as exceptions, so a test that expects a failure calls the sync functions directly.
 */
#include "page_support.hpp"

#include <stdexcept>

#include "features/sync/db/statements.hpp"
#include "features/sync/drive/pages/frames.hpp"

namespace tovel::sync_testing {

// Bytes repeat the counter in little-endian order, XORed with a multiple of their position: with
// next at 1 the first three are 1, 37 and 74. A failing call returns before the counter moves, so
// it uses up no draw.
std::expected<void, sync_protocol::RandomError> StepRandom::fill(std::span<std::uint8_t> out) {
  if (failing) return std::unexpected(sync_protocol::RandomError{5});
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>((next >> (8 * (i % 8))) ^ (i * 37));
  }
  ++next;
  return {};
}

sync_protocol::Key32 data_key(std::uint8_t fill) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(fill);
  return sync_protocol::Key32(sync_protocol::Key32::View(bytes));
}

sync::VaultId sync_vault_id() {
  sync::VaultId id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(0xa0 + i);
  return id;
}

sync::IntakeHooks RecordingAdopter::hooks() {
  sync::IntakeHooks out;
  out.apply_page_frames = sync::apply_page_frames;
  out.adopt_compaction = [this](sync::SyncDb&, PageState& state, sync_protocol::KeyView, std::string_view,
                                sync::PageDrainGuard&, const sync::CompactionRef& ref)
      -> Result<std::pair<sync::VersionVector, sync::Seal>> {
    calls.push_back(ref);
    state.pending_push.clear();
    return std::make_pair(*ref.cut, ref.seal);
  };
  return out;
}

Device::Device(std::uint64_t actor_id, sync::PageId page_id) : actor(actor_id), page(page_id) {
  // Starting each actor in its own range keeps two devices with the same key from drawing the same
  // nonces.
  random.next = actor_id << 32;
  reopen();
}

void Device::reopen() {
  // The old handle is closed before the same path is opened again, and the state is dropped so
  // that the next commit has to load it from the store.
  state.reset();
  db_.reset();
  db_ = std::make_unique<sync::SyncDb>(root_.path(), exhaustion_, false);
}

PageState& Device::restore() {
  auto restored = sync::restore_page_state(*db_, kVault, sync_vault_id(), page, actor, key);
  if (!restored) throw std::runtime_error("restore failed: " + restored.error().message());
  state.emplace(std::move(*restored));
  return *state;
}

void Device::commit(std::string_view bytes) {
  if (!state) restore();
  auto r = sync::commit_local_edit(*db_, kVault, *state, key, bytes, random);
  if (!r) throw std::runtime_error("commit failed: " + r.error().message());
}

std::vector<std::string> block_texts(const sync_engine::Engine& engine) {
  std::vector<std::string> out;
  for (const auto& [block, text] : engine.texts()) {
    (void)text;
    out.push_back(engine.visible_text(block));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Writes only the frame row: the bytes are not checked and the frontier does not move.
void put_frame(sync::SyncDb& db, std::string_view vault, const sync::PageId& page, std::uint64_t actor,
               std::uint64_t seq, const sync::Bytes& frame) {
  auto r = db.write(vault, [&](sqlite::Connection& conn) -> Result<void> {
    return sync::detail::execute(conn, "INSERT INTO sync_frames (page, actor, seq, frame) VALUES (?1, ?2, ?3, ?4)",
                                 {std::span<const std::uint8_t>(page), sqlite::to_stored(actor),
                                  sqlite::to_stored(seq), std::span<const std::uint8_t>(frame)});
  });
  if (!r) throw std::runtime_error("put_frame failed: " + r.error().message());
}

}  // namespace tovel::sync_testing

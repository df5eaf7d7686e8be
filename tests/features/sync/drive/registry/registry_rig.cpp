/*
 * Implements the fixture by sending each helper through the real store, sealing and file calls, so
 * tests start from state the production functions wrote. Setup helpers fill the database or the
 * vault folder, restore() then builds a registry state from whatever is stored, and the read
 * helpers look at the outcome. Store and sealing failures become exceptions, so a broken setup
 * ends the test at once instead of surfacing as a wrong expectation later.
 */
#include "registry_rig.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "components/sync_mappings/mapping.hpp"
#include "features/sync/db/frames.hpp"
#include "features/sync/db/registers.hpp"
#include "features/sync/drive/registry/frames.hpp"
#include "kernel/store/sqlite.hpp"

namespace tovel::sync_testing {

// The counter lives on between calls: a first fill of 4 bytes gives 1 to 4 and the next starts at
// 5. It wraps to 0 after 255, so long runs repeat values.
std::expected<void, sync_protocol::RandomError> CountingBytes::fill(std::span<std::uint8_t> out) {
  for (auto& b : out) b = ++next_;
  return {};
}

PageId page_of(std::uint8_t fill) {
  PageId page{};
  page.fill(fill);
  return page;
}

sync::VaultId vault_of(std::uint8_t fill) {
  sync::VaultId id{};
  id.fill(fill);
  return id;
}

PageRegister reg_of(std::string path, std::uint8_t page, RegisterClock clock, std::uint64_t actor, bool deleted) {
  return PageRegister{clock, actor, deleted, page_of(page), std::move(path)};
}

// db takes data's path and the clock, which the class declares before it and so constructs first.
// Moving db above them would hand it members that do not exist yet.
Rig::Rig() : db(data.path(), std::make_shared<ExhaustionState>(), false, clock) { key_.fill(0x21); }

sync::RegistryState Rig::restore() {
  auto state = sync::restore_registry_frames(db, kVault, vault_id, vault.path(), kOwnActor, key());
  if (!state) throw std::runtime_error("restore failed: " + state.error().message());
  return std::move(*state);
}

Envelope Rig::frame(std::uint64_t actor, std::uint64_t seq, const PageRegister& reg) {
  return frame_for(vault_id, actor, seq, reg);
}

// Passing another vault id while keeping the same key lets a test build a frame that belongs to a
// different vault. The envelope is returned to the caller and not stored here.
Envelope Rig::frame_for(const sync::VaultId& id, std::uint64_t actor, std::uint64_t seq, const PageRegister& reg) {
  auto sealed = sync::seal_register_frame(key(), id, actor, seq, reg, random);
  if (!sealed) throw std::runtime_error("seal failed: " + sealed.error().message());
  return sealed->envelope;
}

void Rig::put_local(const PageRegister& reg) {
  const auto bytes = sync_protocol::encode_page_register(reg);
  auto written = sync::apply_register_write(db, kVault, reg.path, reg.page, bytes, std::nullopt, std::nullopt,
                                            std::nullopt);
  if (!written) throw std::runtime_error("register write failed: " + written.error().message());
}

void Rig::put_mapping(std::uint8_t page, std::string_view text) {
  sync_mappings::PageMapping mapping;
  // The whole text becomes one paragraph block with id 1, even when it spans several lines.
  mapping.base.push_back({sync_engine::BlockId{1}, std::string(text), std::string(text), "paragraph", std::nullopt});
  auto stored = db.store_baseline(kVault, page_of(page), mapping);
  if (!stored) throw std::runtime_error("baseline write failed: " + stored.error().message());
}

void Rig::put_page_frame(std::uint8_t page, std::uint64_t seq) {
  const sync::Bytes bytes = {1, 2, 3};
  auto stored = db.write(kVault, [&](sqlite::Connection& conn) {
    return sync::insert_frame(conn, page_of(page), kOwnActor, seq, bytes);
  });
  if (!stored) throw std::runtime_error("frame write failed: " + stored.error().message());
}

void Rig::write_note(std::string_view path, std::string_view text) {
  const auto file = vault.path() / path;
  // An ofstream does not create folders, so "notes/a.md" needs its parent made first. Opening the
  // file then replaces earlier content.
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

std::optional<std::string> Rig::read_note(std::string_view path) {
  std::ifstream in(vault.path() / path, std::ios::binary);
  // A file that cannot be opened gives nullopt, while an empty file gives an empty string.
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::optional<PageRegister> Rig::register_at(std::string_view path) {
  auto reg = sync::page_register(db, kVault, path);
  // The outer result is the read itself and throws on failure; the inner optional is the answer
  // and is empty when the path has no register.
  if (!reg) throw std::runtime_error("register read failed: " + reg.error().message());
  return *reg;
}

std::optional<std::string> Rig::path_of(std::uint8_t page) {
  auto path = sync::path_for_page(db, kVault, page_of(page));
  if (!path) throw std::runtime_error("path read failed: " + path.error().message());
  return *path;
}

std::string Rig::scalar(std::string_view sql) {
  // Three outcomes stay distinct: "none" when the query yields no row, "NULL" for a null first
  // column, and otherwise that column's text. Rows after the first are not looked at.
  std::string out = "none";
  auto read = db.read(kVault, [&](sqlite::Connection& conn) -> Result<void> {
    auto stmt = conn.prepare(sql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (*row) out = stmt->column_is_null(0) ? "NULL" : stmt->column_text(0);
    return {};
  });
  if (!read) throw std::runtime_error("query failed: " + read.error().message());
  return out;
}

// count(*) yields a row even for an empty table, so stoll gets a number and not scalar's "none".
std::int64_t Rig::frame_rows() { return std::stoll(scalar("SELECT count(*) FROM sync_frames")); }

}  // namespace tovel::sync_testing

/*
 * Gives the registry tests repeatable inputs and plain-text views of what the code under test
 * stored. Random bytes come from a counter, registers are built from small numbers, and a stored
 * frame is opened with the fixed test key, so a test can state exact expected values. The
 * fixture's clock helpers go through the store object, while the single-value reader works on
 * whatever connection it is given.
 */
#include "registry_support.hpp"

#include <stdexcept>

#include "components/sync_protocol/envelope.hpp"
#include "components/sync_protocol/seal.hpp"
#include "fault_vfs.hpp"

namespace tovel::sync_testing {

// The counter runs on across calls: two fills of 3 bytes give 1, 2, 3 and then 4, 5, 6, and after
// 255 it wraps to 0. A failing fill returns before touching the buffer or the counter.
std::expected<void, sync_protocol::RandomError> CountingRandom::fill(std::span<std::uint8_t> out) {
  if (fail) return std::unexpected(sync_protocol::RandomError{5});
  for (auto& b : out) b = ++next_;
  return {};
}

PageRegister make_register(std::string path, std::uint8_t page, RegisterClock clock, bool deleted,
                           std::uint64_t actor) {
  return PageRegister{clock, actor, deleted, page_id(page), std::move(path)};
}

std::optional<PageRegister> open_registry_frame(const Bytes& frame) {
  auto env = sync_protocol::Envelope::decode(frame);
  if (!env || env->kind != sync_protocol::FrameKind::Register || env->page != sync_protocol::kRegistryPageId) {
    return std::nullopt;
  }
  // Apart from the key, every input comes from the frame's own envelope, so a test that cares
  // which vault or actor the frame names must check that itself.
  auto plain = sync_protocol::open_frame_payload(kKey, env->nonce, sync_protocol::FrameAadKind::Register, env->vault,
                                                 env->page, env->actor, env->seq, env->ciphertext);
  if (!plain) return std::nullopt;
  auto reg = sync_protocol::decode_page_register(*plain);
  if (!reg) return std::nullopt;
  return *reg;
}

std::string blob_literal(const PageId& page) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "x'";
  for (std::uint8_t b : page) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out + "'";
}

std::string scalar(sqlite::Connection& conn, std::string_view sql) {
  auto stmt = conn.prepare(sql);
  if (!stmt) throw std::runtime_error("prepare failed: " + stmt.error().message());
  auto row = stmt->step();
  if (!row) throw std::runtime_error("step failed: " + row.error().message());
  // No row and a NULL value stay distinct: a SELECT that matches nothing gives "none", while MAX
  // over an empty table yields one row and gives "NULL".
  if (!*row) return "none";
  if (stmt->column_is_null(0)) return "NULL";
  if (stmt->column_is_blob(0)) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : stmt->column_bytes(0)) {
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
    return out;
  }
  return stmt->column_text(0);
}

// The class declares root_ and clock_ before db_, so both exist when db_ is built from them and
// are destroyed after it.
RegistryTest::RegistryTest() : db_(root_.path(), std::make_shared<ExhaustionState>(), false, clock_) {
  testing::FaultVfs::install();
}

// Throws on failure because a fatal gtest assertion cannot be used in a function that returns a
// value.
RegisterClock RegistryTest::vault_clock() {
  auto clock = db_.write(vault_, [](sqlite::Connection& conn) { return sync::register_clock(conn); });
  if (!clock) throw std::runtime_error("clock read failed: " + clock.error().message());
  return *clock;
}

void RegistryTest::set_vault_clock(RegisterClock clock) {
  auto r = db_.write(vault_, [&](sqlite::Connection& conn) { return sync::store_register_clock(conn, clock); });
  if (!r) throw std::runtime_error("clock write failed: " + r.error().message());
}

// Built in memory without reading the store; the vault id here is unrelated to the folder name in
// vault_.
sync::RegistryState RegistryTest::fresh_state() const {
  sync::RegistryState state;
  state.actor = kActor;
  state.vault_id = page_id(0xAA);
  return state;
}

}  // namespace tovel::sync_testing

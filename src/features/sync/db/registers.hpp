#pragma once
// The page registry (path <-> page id), the stored page registers and the vault's register clock.
// Every register this device mints takes its clock from the register clock inside the same
// transaction that stores it, together with its side effects (a pending move, a registry frame).

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "features/sync/db/registry_state.hpp"
#include "features/sync/db/sync_db.hpp"
#include "features/sync/db/types.hpp"
#include "kernel/store/sqlite.hpp"

namespace tovel::sync {

// What a writer hands to the minting step.
struct RegisterProposal {
  std::string path;
  RegisterClock base;  // the clock the new register must exceed besides the vault clock
  std::uint64_t now_ms = 0;
  std::uint64_t actor = 0;
  PageId page{};
  bool deleted = false;
};

// The companion of a register write that moves a page away from another path.
struct RegisterMove {
  enum class Mark : std::uint8_t {
    Unmarked,      // record a pending move without a content mark (the file was unreadable)
    Marked,        // record a pending move with the content mark of the bytes at from_path
    NoFileEffect,  // remove the rows at from_path, record no pending move
  };
  std::string from_path;
  Mark mark = Mark::Unmarked;
  std::array<std::uint8_t, 32> content{};  // read only when Marked
};

// A stored page id must be 16 bytes: `Io` "page_registry.page_id is not 16 bytes" otherwise.
Result<PageId> page_id_from_registry_blob(std::span<const std::uint8_t> bytes);
// A page-id column (a blob) through that one check.
Result<PageId> page_id_column(const sqlite::Statement& stmt, int index);
// Every remaining row's first column as a page id; the first bad one fails the whole list.
Result<std::vector<PageId>> page_id_rows(sqlite::Statement& stmt);
// `Sync` "corrupt local register: <decode error>".
AppError corrupt_local_register_error(const sync_protocol::BlobError& error);

// ---- Inside a caller's transaction ------------------------------------------------------------
Result<RegisterClock> register_clock(sqlite::Connection& conn);
Result<void> store_register_clock(sqlite::Connection& conn, const RegisterClock& clock);
// A register clocked above both the vault clock and the proposal's base (strictly, unless the
// logical part has saturated); the vault clock moves to it.
Result<PageRegister> mint_register(sqlite::Connection& conn, const RegisterProposal& proposal);
Result<void> upsert_register_row(sqlite::Connection& conn, std::string_view path, std::span<const std::uint8_t> bytes);
Result<void> upsert_registry_row(sqlite::Connection& conn, std::string_view path, const PageId& page);
// The frame, the move's row changes, the register and registry rows at `path`, then the second
// proposal minted and stored at its own path.
Result<void> apply_register_changes(sqlite::Connection& conn, std::string_view path, const PageId& page,
                                    std::span<const std::uint8_t> register_bytes, const std::optional<RegisterMove>& move,
                                    const std::optional<RegistryFrameRow>& frame,
                                    const std::optional<RegisterProposal>& second);

// ---- Reads --------------------------------------------------------------------------------------
Result<std::optional<PageRegister>> page_register(SyncDb& db, std::string_view vault, std::string_view path);
Result<std::optional<PageId>> page_id_for_path(SyncDb& db, std::string_view vault, std::string_view path);
Result<std::optional<std::string>> path_for_page(SyncDb& db, std::string_view vault, const PageId& page);

struct RegistryEntry {
  std::string path;
  bool deleted = false;
  friend bool operator==(const RegistryEntry&, const RegistryEntry&) = default;
};
// Every registered path with whether its register is a tombstone (no register, or one that does
// not decode, reads as live); empty, with nothing created, for a vault without a store.
Result<std::vector<RegistryEntry>> registry_with_registers(SyncDb& db, std::string_view vault);

// ---- Whole operations (one transaction each) ----------------------------------------------------
Result<PageRegister> apply_register_batch(SyncDb& db, std::string_view vault, const RegisterProposal& proposal,
                                          const std::optional<RegisterMove>& move,
                                          const std::optional<RegistryFrameRow>& frame);
Result<void> apply_register_write(SyncDb& db, std::string_view vault, std::string_view path, const PageId& page,
                                  std::span<const std::uint8_t> register_bytes, const std::optional<RegisterMove>& move,
                                  const std::optional<RegistryFrameRow>& frame,
                                  const std::optional<RegisterProposal>& second);
// Mints and stores the register row only; the page registry is left alone.
Result<PageRegister> store_page_register(SyncDb& db, std::string_view vault, const RegisterProposal& proposal);
Result<PageRegister> write_page_register(SyncDb& db, std::string_view vault, std::uint64_t actor,
                                         const PageRegister& current, std::string_view path, bool deleted,
                                         std::uint64_t now_ms);
Result<void> remove_page_register(SyncDb& db, std::string_view vault, std::string_view path,
                                  const std::optional<RegistryFrameRow>& frame);

struct NewPage {
  PageId page{};
  // The seq of the frame that retired the path's former page, when one was sealed.
  std::vector<std::uint64_t> journal;
};
// Gives the path a fresh random page id; a former page at the path is retired by a tombstone
// sealed into a registry frame when the registry state does not hold a newer register for it.
// The time comes from the store's clock. The registry state changes only after the commit.
Result<NewPage> register_new_page(SyncDb& db, RegistryState& state, KeyView key, std::string_view vault,
                                  std::string_view path, std::uint64_t actor, RandomBytes& random);

// ---- Supporting functions -----------------------------------------------------------------------
RegisterProposal new_page_register(std::uint64_t actor, const PageRegister& current, std::string_view path,
                                   bool deleted, std::uint64_t now_ms);

// Picks a conflict copy's path (path, page, second page) and reports the clock of the register
// found there ((0, 0) for none).
using ConflictCopyChooser = std::function<Result<std::pair<std::string, RegisterClock>>(
    SyncDb&, std::string_view vault, std::string_view path, const PageId& page, const PageId& second)>;

Result<RegisterProposal> conflict_copy_register_proposal(SyncDb& db, std::string_view vault, std::string_view path,
                                                         const PageRegister& current, const PageId& second,
                                                         std::uint64_t actor, std::uint64_t now_ms,
                                                         const ConflictCopyChooser& choose);

}  // namespace tovel::sync

/*
 * Draws the revision counter for a vault's asset writes, turns asset rows into planned register
 * writes and seals them for the push. The floor read from the account store goes into
 * next_asset_counter, whose result has to be stored as the new floor before a write carrying it is
 * sent. One revision is then stamped on every write of the plan. Planned writes refer to their
 * rows by index, so planning and sealing must see the same row list in the same order.
 */
#include "features/sync/drive/assets/lane/register_writes.hpp"

#include <algorithm>
#include <limits>

#include "components/sync_protocol/assets.hpp"
#include "components/sync_protocol/seal.hpp"
#include "features/sync/drive/assets/row_predicates.hpp"
#include "kernel/store/sqlite.hpp"

namespace tovel::sync {

namespace {

// The floor's statements run under the account store's lock; a raise reports to the disk-full rule.
template <class T, class F>
Result<T> with_account(AccountStore& account, bool write, F&& body) {
  // The lock is held only inside this lambda, so it is released before note_write runs. A raise
  // that fails to get the lock is reported there too.
  Result<T> result = [&]() -> Result<T> {
    auto held = account.lock();
    if (!held) return std::unexpected(std::move(held.error()));
    return body(**held);
  }();
  if (write) account.note_write(result);
  return result;
}

Result<void> bind_floor_key(sqlite::Statement& stmt, ActorId actor, const sync_protocol::VaultId& vault) {
  if (auto r = stmt.bind_u64(1, actor); !r) return r;
  return stmt.bind_blob(2, std::span<const std::uint8_t>(vault));
}

}  // namespace

Result<std::uint64_t> asset_counter_floor(AccountStore& account, ActorId actor, const sync_protocol::VaultId& vault) {
  return with_account<std::uint64_t>(account, false, [&](sqlite::Connection& conn) -> Result<std::uint64_t> {
    auto stmt = conn.prepare("SELECT floor FROM asset_counter_floor WHERE actor = ?1 AND vault = ?2");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto r = bind_floor_key(*stmt, actor, vault); !r) return std::unexpected(std::move(r.error()));
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    // With no row and no registered revision, the first counter drawn is 1.
    if (!*row) return std::uint64_t{0};
    const std::int64_t floor = stmt->column_int(0);
    // Cast unchecked, a stored -1 would become the largest unsigned value and look like a used-up
    // counter.
    if (floor < 0) {
      return std::unexpected(sqlite::failure(sqlite::kRange, "a stored asset counter floor is negative"));
    }
    return static_cast<std::uint64_t>(floor);
  });
}

Result<void> raise_asset_counter_floor(AccountStore& account, ActorId actor, const sync_protocol::VaultId& vault,
                                       std::uint64_t counter) {
  return with_account<void>(account, true, [&](sqlite::Connection& conn) -> Result<void> {
    // Checked before the cast: 2^63 would turn negative, and MAX would then keep the old floor
    // while reporting success.
    if (counter > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::unexpected(sqlite::failure(sqlite::kRange, "an asset counter past the stored range"));
    }
    // In the update, the bare floor is the stored one and excluded.floor the new one: over a
    // stored 7, raising to 5 leaves 7 and raising to 9 stores 9.
    auto stmt = conn.prepare(
        "INSERT INTO asset_counter_floor (actor, vault, floor) VALUES (?1, ?2, ?3)\n"
        "                 ON CONFLICT(actor, vault) DO UPDATE SET floor = MAX(floor, excluded.floor)");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto r = bind_floor_key(*stmt, actor, vault); !r) return r;
    if (auto r = stmt->bind(3, static_cast<std::int64_t>(counter)); !r) return r;
    return stmt->run();
  });
}

// Rows without a register entry are passed over. Floor 5 with registered counters 3 and 8 gives 9.
Result<std::uint64_t> next_asset_counter(std::uint64_t floor, std::span<const AssetRow> rows) {
  std::uint64_t highest = floor;
  for (const AssetRow& row : rows) {
    if (row.register_half) highest = std::max(highest, row.register_half->revision.counter);
  }
  // Adding one here would wrap to 0, below every counter already used.
  if (highest == std::numeric_limits<std::uint64_t>::max()) {
    return std::unexpected(AppError::sync("the asset revision counter has no value left above its floor"));
  }
  return highest + 1;
}

// The order matters: a register revision materialised here wins over an older held hash. An entry
// by another device that is not materialised here is never named, so without a held hash the write
// has no parent.
std::optional<Hash> write_parent(const AssetRow& row, ActorId device_actor) {
  const auto& reg = row.register_half;
  if (reg && row.materialised == reg->revision) return reg->reg_hash;
  if (row.held_hash) return row.held_hash;
  if (reg && !reg->blob && !reg->tombstone && reg->revision.actor == device_actor) return reg->reg_hash;
  return std::nullopt;
}

Result<PlannedWrites> plan_asset_writes(std::span<const AssetRow> rows, const std::set<AssetId>& tombstones,
                                        AssetRevision revision, ActorId device_actor) {
  PlannedWrites plan;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Tested before the row is looked at, so row i counts as unplanned. With 200 rows that all
    // need a write, it stops at i = 128 and leaves 72; some unplanned rows may owe nothing.
    if (plan.writes.size() == kAssetWriteCap) {
      plan.unplanned = rows.size() - i;
      break;
    }
    const AssetRow& row = rows[i];
    AssetWrite write{.path = row.path, .parent = write_parent(row, device_actor), .row = i, .revision = revision};
    // Comes before the publish test, so an asset listed for deletion never gets a live write.
    if (tombstones.contains(row.asset)) {
      if (row.register_half && row.register_half->tombstone) continue;
      // The tombstone repeats the registered hash and size; without a register entry both stay
      // zero.
      if (row.register_half) {
        write.hash = row.register_half->reg_hash;
        write.size = row.register_half->reg_size;
      }
      write.tombstone = true;
      plan.writes.push_back(std::move(write));
      continue;
    }
    if (!owes_publish(row)) continue;
    if (row.cause == AssetCause::TooLarge || row.cause == AssetCause::PathTooLong) continue;
    // A row that breaks what owes_publish promises fails the whole plan instead of reading an
    // empty optional.
    if (!row.local) return std::unexpected(AppError::sync("owes_publish implies a local file"));
    if (!row.local->hash) return std::unexpected(AppError::sync("owes_publish implies a hashed file"));
    write.hash = *row.local->hash;
    write.size = row.local->size;
    plan.writes.push_back(std::move(write));
  }
  return plan;
}

Result<std::vector<batch::AssetWrite>> seal_asset_writes(std::span<const AssetWrite> writes,
                                                         std::span<const AssetRow> rows, sync_protocol::KeyView key,
                                                         const sync_protocol::VaultId& vault,
                                                         sync_protocol::RandomBytes& random) {
  std::vector<batch::AssetWrite> sealed;
  sealed.reserve(writes.size());
  for (const AssetWrite& write : writes) {
    auto nonce = sync_protocol::fresh_nonce(random);
    if (!nonce) {
      // One failed draw drops the seals made so far, so the caller gets all writes or none.
      return std::unexpected(AppError::sync("no random bytes for an asset register seal: " + nonce.error().message()));
    }
    const AssetId& asset = rows[write.row].asset;
    const sync_protocol::AssetEntry entry{
        .path = write.path, .hash = write.hash, .second_hash = write.parent, .size = write.size, .tombstone = write.tombstone};
    batch::AssetWrite out;
    out.asset = asset;
    out.revision = write.revision;
    out.nonce = *nonce;
    // The counter and actor sealed here are the ones sent in out.revision, so changing one without
    // the other makes them disagree.
    out.ciphertext = sync_protocol::seal_asset(key, out.nonce, sync_protocol::AssetAadKind::Register, vault, asset,
                                               write.revision.counter, write.revision.actor,
                                               sync_protocol::encode_asset_entry(entry));
    out.bytes_follow = !write.tombstone;
    sealed.push_back(std::move(out));
  }
  return sealed;
}

Result<std::reference_wrapper<const batch::AssetResponse>> register_push_answer(const batch::BatchResponse& response) {
  if (!response.assets) return std::unexpected(AppError::sync("a register push was not answered on its plane"));
  // The result points into the response, which must outlive it.
  return std::cref(*response.assets);
}

}  // namespace tovel::sync

/*
 * Answers from one row, without touching disk or database, what that row still owes. holding is
 * the shared test: it stops owes_publish from offering a kept predecessor as new content, and it
 * lets fetch_target and wants_fetch ask for newer bytes although the file is already hashed.
 */
#include "features/sync/drive/assets/row_predicates.hpp"

namespace tovel::sync {

namespace {

bool live_without_blob(const RegisterHalf& reg) { return !reg.tombstone && !reg.blob; }

}  // namespace

bool holding(const AssetRow& row) {
  if (!row.held_hash || !row.local || !row.local->hash || *row.local->hash != *row.held_hash) return false;
  if (!row.register_half || row.register_half->tombstone) return false;
  // Local and held hash A against register hash B at the same path is holding. Once the file is
  // edited to C it is not, and owes_publish turns true.
  return row.register_half->reg_hash != *row.held_hash && row.path == row.register_half->reg_path;
}

bool owes_publish(const AssetRow& row) {
  if (holding(row) || !row.local || !row.local->hash) return false;
  if (!row.register_half || row.register_half->tombstone) return true;
  const RegisterHalf& reg = *row.register_half;
  return reg.reg_hash != *row.local->hash || reg.reg_size != row.local->size || reg.reg_path != row.path;
}

bool owes_upload(const AssetRow& row, ActorId device_actor) {
  if (!row.register_half || !live_without_blob(*row.register_half)) return false;
  const RegisterHalf& reg = *row.register_half;
  if (reg.revision.actor != device_actor) return false;
  if (!row.local || !row.local->hash || *row.local->hash != reg.reg_hash) return false;
  // An empty materialised is unequal too, so a row that never recorded a revision still owes its
  // bytes.
  return row.materialised != reg.revision;
}

std::optional<FetchTarget> fetch_target(const AssetRow& row) {
  if (!row.register_half || row.register_half->tombstone) return std::nullopt;
  const RegisterHalf& reg = *row.register_half;
  const bool hashed = row.local && row.local->hash;
  if (reg.blob && (!hashed || holding(row))) return FetchTarget{reg.revision, *reg.blob, reg.reg_hash, false};
  if (!reg.blob && !hashed && reg.kept) return FetchTarget{reg.kept->revision, reg.kept->blob, std::nullopt, true};
  return std::nullopt;
}

bool wants_fetch(const AssetRow& row) {
  if (!fetch_target(row)) return false;
  // A recorded materialised keeps a file the user deleted from being fetched back unless a restore
  // was asked for.
  return !row.materialised || row.restore || holding(row);
}

}  // namespace tovel::sync

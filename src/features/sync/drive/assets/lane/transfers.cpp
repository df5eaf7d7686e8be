// Phases 7 to 9: which rows move bytes this pass, then the upload leg and the fetch leg, each
// stopping once the pass's budget is spent; the fetch leg leaves its stop for the next pass.
#include "features/sync/drive/assets/lane/transfers.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <future>
#include <map>
#include <memory>

#include "components/sync_protocol/sha256.hpp"
#include "features/sync/client/blobs/transfer_bytes.hpp"
#include "features/sync/db/asset_records.hpp"
#include "features/sync/db/cursors.hpp"
#include "features/sync/drive/assets/asset_text.hpp"
#include "features/sync/drive/assets/lane/pass.hpp"
#include "features/sync/drive/assets/project.hpp"
#include "features/sync/drive/assets/row_predicates.hpp"
#include "features/sync/drive/run/round_failure.hpp"
#include "kernel/fs/path_guard.hpp"
#include "kernel/log/log.hpp"
#include "kernel/runtime/threads.hpp"

namespace tovel::sync {

namespace {

constexpr std::string_view kTarget = "tovel::sync::drive::assets::lane";

// A scan after this meets a time no file has and hashes the file again.
constexpr std::uint64_t kRehashMtime = std::uint64_t{1} << 63;

bool has_intent(std::span<const AssetIntent> intents, const AssetId& asset) {
  for (const AssetIntent& intent : intents) {
    if (intent.asset == asset) return true;
  }
  return false;
}

struct Legs {
  std::vector<std::size_t> uploads;
  std::vector<std::size_t> fetches;
};

Result<Legs> plan_transfer_legs(LanePass& pass) {
  const AssetLaneInputs& in = pass.in;
  Legs legs;
  for (std::size_t i = 0; i < pass.rows.size(); ++i) {
    const AssetRow& row = pass.rows[i];
    if (owes_upload(row, in.device_actor)) {
      legs.uploads.push_back(i);
      continue;
    }
    // A finished upload whose commit is still owed, its file gone since.
    const auto& reg = row.register_half;
    if (row.local || !reg || reg->blob || reg->tombstone) continue;
    auto covered = has_covered_session(in.db, in.vault, row);
    if (!covered) return std::unexpected(std::move(covered.error()));
    if (*covered) legs.uploads.push_back(i);
  }
  auto cursor = asset_fetch_from(in.db, in.vault);
  if (!cursor) return std::unexpected(std::move(cursor.error()));
  auto intents = asset_intents(in.db, in.vault);
  if (!intents) return std::unexpected(std::move(intents.error()));
  legs.fetches = collect_fetch_plan(pass.rows, *intents, *cursor);
  log::debug(kTarget, "asset transfer legs planned for this round",
             {{"local_id", in.vault},
              {"uploads", legs.uploads.size()},
              {"fetches", legs.fetches.size()},
              {"resume", *cursor ? asset_id_debug(**cursor) : std::string("none")}});
  return legs;
}

RoundScopedTest round_policy(const AssetLaneInputs& in) {
  if (in.round_scoped) return in.round_scoped;
  return [](const AppError& error) { return is_round_scoped_failure(error); };
}

// A failure of one asset marks the asset; a round-scoped one ends the pass.
Result<void> note_failure(LanePass& pass, TransferTally& tally, AssetRow& row, AppError error) {
  auto cause = note_asset_transfer_failure(std::move(error), pass.in.vault, row.asset, row.path, round_policy(pass.in));
  if (!cause) return std::unexpected(std::move(cause.error()));
  ++tally.failed;
  row.cause = *cause;
  return pass.store(row);
}

enum class Leg : std::uint8_t { GoOn, Stop };

Result<Leg> upload_one(LanePass& pass, AssetRoundContext& round, TransferTally& tally, AssetStoreBatch& store,
                       AssetRow& row) {
  const AssetLaneInputs& in = pass.in;
  const RegisterHalf& reg = *row.register_half;
  auto file = stat_asset_file(in.root, row.path, std::nullopt);
  if (!file) return std::unexpected(std::move(file.error()));
  std::uint64_t total = 0;
  if (*file) {
    total = (*file)->size;
  } else {
    auto covered = has_covered_session(in.db, in.vault, row);
    if (!covered) return std::unexpected(std::move(covered.error()));
    // Left for the next scan, which decides what the row owes now.
    if (!*covered) return Leg::GoOn;
    total = reg.reg_size;
  }
  auto guard = begin_asset_transfer(tally, row.path, total);
  if (!guard) return std::unexpected(std::move(guard.error()));
  const AssetUpload upload{.vault = in.vault,
                           .sync_id = in.sync_id,
                           .asset_key = in.asset_key,
                           .asset = row.asset,
                           .revision = reg.revision,
                           .root = in.root,
                           .path = row.path,
                           .expected_size = total,
                           .reg_hash = reg.reg_hash};
  auto outcome = upload_asset(round, store, upload, AssetUploadSinks{*guard, tally, *in.nonces});
  if (!outcome) {
    if (auto r = note_failure(pass, tally, row, std::move(outcome.error())); !r) return std::unexpected(std::move(r.error()));
    guard->complete();
    return Leg::GoOn;
  }
  const std::string asset_text = asset_id_debug(row.asset);
  const std::string rev = revision_text(reg.revision);
  const log::Fields fields{{"local_id", in.vault}, {"asset", asset_text}, {"revision", rev}};
  using Kind = AssetUploadOutcome::Kind;
  switch (outcome->kind) {
    case Kind::Published: {
      log::debug(kTarget, "asset bytes published",
                 {{"local_id", in.vault}, {"asset", asset_text}, {"revision", rev}, {"path", row.path}});
      ++tally.uploaded;
      row.materialised = reg.revision;
      row.cause.reset();
      if (auto r = pass.store(row); !r) return std::unexpected(std::move(r.error()));
      if (auto r = store.drop_session(row.asset); !r) return std::unexpected(std::move(r.error()));
      break;
    }
    case Kind::Refused: {
      const AssetCause cause = outcome->cause.value_or(AssetCause::TransferFailed);
      log::warn(kTarget, "asset publish refused; the asset fails with a visible cause, never the vault",
                {{"local_id", in.vault}, {"asset", asset_text}, {"revision", rev}, {"cause", asset_cause_label(cause)}});
      ++tally.failed;
      row.cause = cause;
      if (auto r = pass.store(row); !r) return std::unexpected(std::move(r.error()));
      break;
    }
    case Kind::Lost:
      log::debug(kTarget, "asset publish did not land; the winner's record decides it on the next poll", fields);
      if (auto r = pass.store(row); !r) return std::unexpected(std::move(r.error()));
      break;
    case Kind::FileGone:
      log::debug(kTarget, "asset file left between the scan and the read; the next round's scan decides what it owes",
                 fields);
      if (auto r = pass.store(row); !r) return std::unexpected(std::move(r.error()));
      break;
    case Kind::Changed:
      log::info(kTarget, "asset changed since the scan; the next scan hashes it again, whatever its size and modified time say",
                fields);
      if (row.local) row.local->mtime_ms = kRehashMtime;
      if (auto r = pass.store(row); !r) return std::unexpected(std::move(r.error()));
      break;
    case Kind::Yielded:
      if (auto r = pass.store(row); !r) return std::unexpected(std::move(r.error()));
      guard->release();
      return Leg::Stop;
  }
  guard->complete();
  return Leg::GoOn;
}

Result<void> run_upload_leg(LanePass& pass, AssetRoundContext& round, TransferTally& tally, AssetStoreBatch& store,
                            std::span<const std::size_t> rows) {
  for (std::size_t index : rows) {
    if (transfer_budget_spent(round)) {
      log::info(kTarget, "asset upload leg hit its round budget; the rest follows next round",
                {{"local_id", pass.in.vault}, {"spent", tally.transferred}, {"budget", kAssetPassBudget}});
      return {};
    }
    auto leg = upload_one(pass, round, tally, store, pass.rows[index]);
    if (!leg) return std::unexpected(std::move(leg.error()));
    if (*leg == Leg::Stop) return {};
  }
  return {};
}

// The leg's session and row writes are held and written together (every few parts, and once the
// leg ends however it ends), not one transaction per part and per row.
Result<void> upload_leg(LanePass& pass, AssetRoundContext& round, TransferTally& tally, std::span<const std::size_t> rows) {
  AssetStoreBatch store(pass.in.db, pass.in.vault, kAssetStoreSpan);
  pass.held = &store;
  auto ran = run_upload_leg(pass, round, tally, store, rows);
  pass.held = nullptr;
  auto written = store.flush();
  if (!ran) return ran;
  return written;
}

std::string_view plaintext_view(const sync_protocol::Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A name the file system refuses (too long) fails the one asset, as does a fetch whose bytes open but
// are not the ones the register entry describes: the relay cannot serve other bytes for that
// revision, so ending the pass would stop every asset behind it, round after round.
bool fails_only_the_asset(const AppError& error, std::optional<std::string_view> plaintext, const Hash& expected) {
  if (const IoError* io = error.find_io_error(); io && io->os_error == ENAMETOOLONG) return true;
  if (!plaintext) return false;
  return sync_protocol::sha256(sync_protocol::ByteView(reinterpret_cast<const std::uint8_t*>(plaintext->data()),
                                                       plaintext->size())) != expected;
}

// A fetch whose bytes wait under a temporary name for the batch to be made durable; its transfer
// stays in flight until then.
struct StagedFetch {
  std::size_t row;
  FetchTarget target;
  AssetProjection request;
  StagedAsset staged;
  AssetTransferGuard guard;
};

// A fetched asset handed to the writer thread: its bytes are checked against the register's hash
// and written under a temporary name while the next asset downloads. Until `written` is ready,
// only the writer touches this entry.
struct PendingStage {
  PendingStage(std::size_t index, const FetchTarget& fetched, sync_protocol::Bytes bytes, AssetProjection projection,
               AssetTransferGuard transfer)
      : row(index), target(fetched), plaintext(std::move(bytes)), held(plaintext.size()),
        request(std::move(projection)), guard(std::move(transfer)) {}
  std::size_t row;
  FetchTarget target;
  sync_protocol::Bytes plaintext;
  HeldTransferBytes held;  // the bytes count against the residency budget until they are written
  AssetProjection request;
  AssetTransferGuard guard;
  Result<StagedAsset> staged = std::unexpected(AppError::sync("a fetched asset's write did not finish"));
  std::promise<void> written;
};

// The fetch leg's written files, made durable a few at a time by the writer thread while later
// assets download (the rest when the batch is flushed) and placed once the batch is durable, and
// the rows they change, stored once the files' folders are synced too: a crash leaves each file old
// or whole, and a row says it holds bytes only once they are on the disk. While the writer has
// work, only it touches `files` and `sync_failure`.
struct FetchBatch {
  LanePass& pass;
  TransferTally& tally;
  AtomicWriteBatch files;
  AssetStoreBatch rows;
  std::vector<StagedFetch> staged;
  std::deque<std::unique_ptr<PendingStage>> pending;  // handed to the writer, oldest first
  std::size_t unsynced = 0;  // files the writer wrote and has not synced yet (the writer's own count)
  std::atomic<std::size_t> queued{0};  // files handed to the writer that it has not begun to write
  std::optional<AppError> sync_failure;  // the writer's failed sync, which no later sync may paper over
  // Declared last, so that it is joined before anything its work points at goes.
  ElasticPool writer{"tovel-asset-wr", 1};
};

// Files one batch holds before they are made durable: bounds the open temporary files.
constexpr std::size_t kFetchBatchFiles = 64;
// The writer syncs what it wrote whenever no download waits for it, and at the latest once this
// many files are unsynced: the files share a journal commit, and the flush finds little left.
constexpr std::size_t kWriterSyncFiles = 8;
// Fetched assets the writer may have in hand before the downloads wait for it: a few, so that one
// slow write or sync does not hold the next download up, and the bytes held stay bounded.
constexpr std::size_t kWriterDepth = 4;

Result<void> note_fetched(FetchBatch& batch, AssetRow& row, const StagedFetch& fetch,
                          const AssetProjectOutcome& projected) {
  const AssetLaneInputs& in = batch.pass.in;
  const std::string asset_text = asset_id_debug(row.asset);
  using Kind = AssetProjectOutcome::Kind;
  if (projected.kind == Kind::IdentityMoved) {
    log::debug(kTarget, "fetched asset was not written: its identity moved under the write lock",
               {{"local_id", in.vault}, {"asset", asset_text}, {"path", row.path}});
  } else if (projected.kind == Kind::DeleteRecorded) {
    log::debug(kTarget, "fetched asset was not written: a delete was recorded for it mid-fetch",
               {{"local_id", in.vault}, {"asset", asset_text}, {"path", row.path}});
  } else {
    const std::string rev = revision_text(fetch.target.revision);
    log::debug(kTarget, "asset bytes fetched",
               {{"local_id", in.vault}, {"asset", asset_text}, {"revision", rev}, {"path", row.path},
                {"kept", fetch.target.kept}});
    ++batch.tally.fetched;
    row.materialised = fetch.target.revision;
    row.held_hash = fetch.target.kept ? std::optional<Hash>(fetch.request.expected_hash) : std::nullopt;
    row.restore = false;
    row.cause.reset();
    auto file = stat_asset_file(in.root, row.path, fetch.request.expected_hash);
    if (!file) return std::unexpected(std::move(file.error()));
    if (*file) row.local = **file;
  }
  return batch.pass.store(row);
}

// Syncs the staged files, places each under the write lock's checks, syncs their folders once and
// then writes the rows.
Result<void> flush_fetched(FetchBatch& batch) {
  const AssetLaneInputs& in = batch.pass.in;
  batch.writer.wait_idle();
  batch.unsynced = 0;
  if (batch.sync_failure) {
    Result<void> failed = std::unexpected(std::move(*batch.sync_failure));
    batch.sync_failure.reset();
    in.exhaustion.note_store_result(failed, in.vault);
    return failed;
  }
  if (auto synced = batch.files.sync(); !synced) {
    in.exhaustion.note_store_result(synced, in.vault);
    return synced;
  }
  for (StagedFetch& fetch : batch.staged) {
    AssetRow& row = batch.pass.rows[fetch.row];
    auto projected = place_staged_asset(in.write_lock, in.exhaustion, in.db, in.vault, fetch.request, batch.files,
                                        fetch.staged, *in.clock);
    if (!projected) {
      if (!fails_only_the_asset(projected.error(), std::nullopt, fetch.request.expected_hash)) {
        return std::unexpected(std::move(projected.error()));
      }
      if (auto r = note_failure(batch.pass, batch.tally, row, std::move(projected.error())); !r) return r;
    } else if (auto r = note_fetched(batch, row, fetch, *projected); !r) {
      return r;
    }
    fetch.guard.complete();
  }
  batch.files.sync_folders();
  batch.staged.clear();
  batch.files.clear();
  return batch.rows.flush();
}

// Waits for the writer's answer on the oldest asset handed to it and takes it in: the file joins
// the batch (made durable and placed with it), or the asset fails alone, or the pass ends.
Result<void> settle_oldest(FetchBatch& batch) {
  const std::unique_ptr<PendingStage> done = std::move(batch.pending.front());
  batch.pending.pop_front();
  done->written.get_future().wait();
  if (!done->staged) {
    if (!fails_only_the_asset(done->staged.error(), plaintext_view(done->plaintext), done->request.expected_hash)) {
      return std::unexpected(std::move(done->staged.error()));
    }
    if (auto r = note_failure(batch.pass, batch.tally, batch.pass.rows[done->row], std::move(done->staged.error())); !r) {
      return r;
    }
    done->guard.complete();
    return {};
  }
  done->request.plaintext = {};
  batch.staged.push_back(StagedFetch{done->row, done->target, std::move(done->request), std::move(*done->staged),
                                     std::move(done->guard)});
  return {};
}

// Takes in every answer the writer owes, in the order the assets were handed to it.
Result<void> settle_pending(FetchBatch& batch) {
  while (!batch.pending.empty()) {
    if (auto r = settle_oldest(batch); !r) return r;
  }
  return {};
}

// Drops the writer's unanswered work once it has ended: its files go with the batch.
void abandon_pending(FetchBatch& batch) {
  batch.writer.wait_idle();
  batch.pending.clear();
}

// Hands the fetched bytes to the writer thread, so that they are hashed and written while the next
// assets download; waits only when the writer has its fill, and flushes a full batch.
Result<void> stage_fetched(FetchBatch& batch, std::size_t index, const FetchTarget& target,
                           sync_protocol::Bytes plaintext, AssetTransferGuard guard) {
  if (batch.staged.size() + batch.pending.size() >= kFetchBatchFiles) {
    if (auto r = settle_pending(batch); !r) return r;
    if (auto r = flush_fetched(batch); !r) return r;
  }
  while (batch.pending.size() >= kWriterDepth) {
    if (auto r = settle_oldest(batch); !r) return r;
  }
  const AssetLaneInputs& in = batch.pass.in;
  const AssetRow& row = batch.pass.rows[index];
  const Hash hash = target.kept ? sync_protocol::sha256(plaintext) : *target.hash;
  const std::optional<Hash> witness = target.kept ? std::nullopt : row.held_hash;
  AssetProjection request{.root = in.root, .asset = row.asset, .path = row.path, .plaintext = {},
                          .expected_hash = hash, .witness = witness};
  batch.pending.push_back(
      std::make_unique<PendingStage>(index, target, std::move(plaintext), std::move(request), std::move(guard)));
  PendingStage& job = *batch.pending.back();
  job.request.plaintext = plaintext_view(job.plaintext);
  batch.queued.fetch_add(1);
  auto write = [&batch, &job] {
    const AssetLaneInputs& lane = batch.pass.in;
    batch.queued.fetch_sub(1);
    try {
      job.staged = stage_fetched_asset(batch.files, lane.exhaustion, lane.vault, job.request);
    } catch (const std::exception& e) {
      // The lane waits for this answer whatever happens here.
      job.staged = std::unexpected(AppError::sync(std::string("a fetched asset could not be written: ") + e.what()));
    }
    const bool job_wrote = job.staged.has_value();
    // The lane may take the answer and drop the entry from here on.
    job.written.set_value();
    if (job_wrote) ++batch.unsynced;
    if (batch.sync_failure || batch.unsynced == 0) return;
    if (batch.queued.load() > 0 && batch.unsynced < kWriterSyncFiles) return;
    batch.unsynced = 0;
    if (auto synced = batch.files.sync(); !synced) batch.sync_failure = std::move(synced.error());
  };
  // Without a thread to hand it to, the write runs here.
  if (!batch.writer.post(write)) write();
  return {};
}

Result<Leg> fetch_one(FetchBatch& batch, AssetRoundContext& round, std::size_t index) {
  LanePass& pass = batch.pass;
  TransferTally& tally = batch.tally;
  AssetRow& row = pass.rows[index];
  const AssetLaneInputs& in = pass.in;
  const auto target = fetch_target(row);
  if (!target) return std::unexpected(AppError::sync("wants_fetch implies a fetch target"));
  auto guard = begin_asset_transfer(tally, row.path, target->blob.total_len);
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto outcome = fetch_asset_parts(
      round,
      AssetFetch{.sync_id = in.sync_id, .asset_key = in.asset_key, .asset = row.asset, .revision = target->revision,
                 .blob = target->blob},
      *guard, tally);
  if (!outcome) {
    if (auto r = note_failure(pass, tally, row, std::move(outcome.error())); !r) return std::unexpected(std::move(r.error()));
    guard->complete();
    return Leg::GoOn;
  }
  switch (outcome->kind) {
    case AssetFetchOutcome::Kind::Mismatch: {
      const std::string asset_text = asset_id_debug(row.asset);
      const std::string rev = revision_text(target->revision);
      log::info(kTarget, "the relay holds other bytes than the revision this device knows; the asset waits for the newer register entry",
                {{"local_id", in.vault}, {"asset", asset_text}, {"revision", rev}, {"path", row.path}, {"kept", target->kept}});
      if (target->kept && row.register_half) row.register_half->kept.reset();
      ++tally.replaced;
      if (auto r = pass.store(row); !r) return std::unexpected(std::move(r.error()));
      break;
    }
    case AssetFetchOutcome::Kind::Yielded:
      // Inclusive: the next pass starts with this asset.
      pass.fetch_stop = row.asset;
      if (auto r = pass.store(row); !r) return std::unexpected(std::move(r.error()));
      guard->release();
      return Leg::Stop;
    case AssetFetchOutcome::Kind::Bytes:
      if (auto r = stage_fetched(batch, index, *target, std::move(outcome->plaintext), std::move(*guard)); !r) {
        return std::unexpected(std::move(r.error()));
      }
      return Leg::GoOn;
  }
  guard->complete();
  return Leg::GoOn;
}

Result<void> run_fetch_leg(FetchBatch& batch, AssetRoundContext& round, std::span<const std::size_t> rows) {
  LanePass& pass = batch.pass;
  for (std::size_t index : rows) {
    AssetRow& row = pass.rows[index];
    if (transfer_budget_spent(round)) {
      pass.fetch_stop = row.asset;
      const std::string continuation = asset_id_debug(row.asset);
      log::info(kTarget, "asset fetch leg hit its round budget; resuming from this cursor next round",
                {{"local_id", pass.in.vault},
                 {"spent", batch.tally.transferred},
                 {"budget", kAssetPassBudget},
                 {"continuation", continuation}});
      return {};
    }
    auto leg = fetch_one(batch, round, index);
    if (!leg) return std::unexpected(std::move(leg.error()));
    if (*leg == Leg::Stop) return {};
  }
  return {};
}

Result<void> fetch_leg(LanePass& pass, AssetRoundContext& round, TransferTally& tally, std::span<const std::size_t> rows) {
  FetchBatch batch{pass, tally, AtomicWriteBatch{}, AssetStoreBatch(pass.in.db, pass.in.vault, AssetStoreBatch::kOnFlush),
                   {}};
  pass.held = &batch.rows;
  auto ran = run_fetch_leg(batch, round, rows);
  if (ran) {
    ran = settle_pending(batch);
  } else {
    abandon_pending(batch);
  }
  // The cursor goes with the leg's last rows, in their transaction.
  if (ran) batch.rows.set_fetch_from(pass.fetch_stop);
  auto flushed = ran ? flush_fetched(batch) : Result<void>{};
  if (!ran || !flushed) {
    abandon_pending(batch);
    // Files not placed go with the batch; those placed are made durable and their rows written, so
    // what is on the disk is recorded.
    batch.files.sync_folders();
    batch.staged.clear();
    batch.files.clear();
    // A leg that failed moves no cursor, as before.
    batch.rows.forget_fetch_from();
    auto written = batch.rows.flush();
    pass.held = nullptr;
    if (!ran) return ran;
    if (!flushed) return flushed;
    return written;
  }
  pass.held = nullptr;
  return {};
}

}  // namespace

Result<bool> has_covered_session(SyncDb& db, std::string_view vault, const AssetRow& row) {
  if (!row.register_half) return false;
  auto session = asset_session(db, vault, row.asset);
  if (!session) return std::unexpected(std::move(session.error()));
  return *session && (*session)->covered && (*session)->revision == row.register_half->revision;
}

std::vector<std::size_t> collect_fetch_plan(std::span<const AssetRow> rows, std::span<const AssetIntent> intents,
                                            const std::optional<AssetId>& cursor) {
  const auto owners = path_owner_indexes(rows);
  std::vector<std::size_t> plan;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const AssetRow& row = rows[i];
    if (!wants_fetch(row)) continue;
    const auto owner = owners.find(row.path);
    if (owner == owners.end() || owner->second != i) continue;
    if (has_intent(intents, row.asset)) continue;
    // std::array compares its bytes as unsigned, the first most significant.
    if (cursor && row.asset < *cursor) continue;
    plan.push_back(i);
  }
  return plan;
}

Result<std::optional<LocalHalf>> stat_asset_file(const std::filesystem::path& root, std::string_view rel_path,
                                                 const std::optional<Hash>& hash) {
  auto path = resolve_vault_path(root, rel_path);
  if (!path) return std::unexpected(std::move(path.error()));
  struct stat st {};
  if (::lstat(path->c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<LocalHalf>();
    return std::unexpected(AppError::io(io_error_with_context(IoError::from_errno(errno), *path)));
  }
  return std::optional<LocalHalf>(LocalHalf{static_cast<std::uint64_t>(st.st_size), mtime_ms_of(st), hash});
}

Result<void> run_transfers(LanePass& pass) {
  auto legs = plan_transfer_legs(pass);
  if (!legs) return std::unexpected(std::move(legs.error()));
  TransferTally tally{pass.in.state, pass.in.vault, pass.in.progress};
  tally.planned = static_cast<std::uint32_t>(legs->uploads.size() + legs->fetches.size());
  AssetRoundContext round{pass.in.relay};
  if (auto r = upload_leg(pass, round, tally, legs->uploads); !r) return r;
  // The fetch leg writes the cursor (phase 10) with its rows.
  if (auto r = fetch_leg(pass, round, tally, legs->fetches); !r) return r;
  tally.log_summary();
  return {};
}

}  // namespace tovel::sync

/*
 * Rebuilds a page's in-memory sync state from the store and turns saved note text into sealed op
 * frames. A restore starts the engine from a GC checkpoint or from the page's seed, then replays
 * the stored frames into engine, forest and outbox. A commit runs in two steps: the first moves
 * the engine on and seals the ops, the second stores them and then extends forest and outbox. The
 * engine is ahead of the store between the two, so a failure there leaves the state stale and
 * later commits refused.
 */
#include "features/sync/db/page_state.hpp"

#include <algorithm>
#include <atomic>
#include <limits>

#include "components/sync_mappings/baseline_blob.hpp"
#include "components/sync_mappings/ingest.hpp"
#include "components/sync_mappings/project.hpp"
#include "components/sync_mappings/seed.hpp"
#include "components/sync_protocol/seal.hpp"
#include "features/sync/db/frames.hpp"
#include "features/sync/db/gc.hpp"
#include "features/sync/db/statements.hpp"
#include "features/sync/db/sync_db.hpp"

namespace tovel::sync {
namespace {

using detail::fail;
using detail::blob;
using detail::bound;
using detail::execute;
using detail::sync_error;
using sqlite::to_stored;

std::atomic<std::uint64_t> g_use_stamps{0};

// The defaults stand for a page and actor without a row: nothing confirmed, an empty advisory, no
// reship point.
struct ConfirmedRow {
  std::uint64_t through = 0;
  VersionVector advisory;
  std::optional<std::uint64_t> reship_from;
};

Result<ConfirmedRow> read_confirmed(SyncDb& db, std::string_view vault, const PageId& page, ActorId actor) {
  return db.read(vault, [&](sqlite::Connection& conn) -> Result<ConfirmedRow> {
    auto stmt = bound(conn, "SELECT through, advisory, reship_from FROM sync_confirmed WHERE page = ?1 AND actor = ?2",
                      {blob(page), to_stored(actor)});
    if (!stmt) return fail<ConfirmedRow>(std::move(stmt.error()));
    auto row = stmt->step();
    if (!row) return fail<ConfirmedRow>(std::move(row.error()));
    ConfirmedRow out;
    if (!*row) return out;
    auto through = stmt->column_u64(0);
    if (!through) return fail<ConfirmedRow>(std::move(through.error()));
    auto advisory = stmt->column_blob_strict(1);
    if (!advisory) return fail<ConfirmedRow>(std::move(advisory.error()));
    auto decoded = sync_protocol::decode_version_vector(*advisory);
    if (!decoded) return fail<ConfirmedRow>(sync_error("corrupt relay advisory", decoded.error().message()));
    out.through = *through;
    out.advisory = std::move(*decoded);
    // NULL stays absent and is not read as 0: a stored 0 would pull the requeue floor in the
    // restore down to 0 and queue every replayed own frame again.
    if (!stmt->column_is_null(2)) {
      auto reship = stmt->column_u64(2);
      if (!reship) return fail<ConfirmedRow>(std::move(reship.error()));
      out.reship_from = *reship;
    }
    return out;
  });
}

}  // namespace

// The first stamp is 1, so the 0 a PageState starts with marks one that was never stamped. Relaxed
// order is enough: the atomic add keeps stamps distinct, and no other memory is published through
// the counter.
std::uint64_t next_use_stamp() { return g_use_stamps.fetch_add(1, std::memory_order_relaxed) + 1; }

Result<void> refuse_stale(const PageState& state) {
  if (state.stale) return fail<void>(AppError::sync(std::string(kStaleStateMessage)));
  return {};
}

AppError engine_fault(const sync_engine::EngineError& error) {
  return sync_error("page engine fault", error.message);
}

std::expected<sync_protocol::DecodedOp, std::string> open_op_frame(KeyView key, const VaultId& vault,
                                                                   const PageId& page, const Envelope& envelope) {
  // Vault and page come from the caller and go into the authenticated data with the envelope's
  // actor and seq, so a frame sealed for another page fails to open here. The values must match
  // those `prepare_local_edit` seals with.
  auto plain = sync_protocol::open_frame_payload(key, envelope.nonce, sync_protocol::FrameAadKind::Op, vault, page,
                                                 envelope.actor, envelope.seq, envelope.ciphertext);
  if (!plain) return std::unexpected(std::string("AEAD open rejected"));
  auto op = sync_protocol::decode_op_payload(*plain);
  if (!op) return std::unexpected("op blob undecodable: " + op.error().message());
  return std::move(*op);
}

Result<PageState> restore_page_state(SyncDb& db, std::string_view vault, const VaultId& vault_id, const PageId& page,
                                     ActorId actor, KeyView key) {
  auto frontier = db.frontier(vault, page);
  if (!frontier) return fail<PageState>(std::move(frontier.error()));
  auto confirmed = read_confirmed(db, vault, page, actor);
  if (!confirmed) return fail<PageState>(std::move(confirmed.error()));
  // Own frames above this floor go back to the outbox. With `through` 10 and a reship point of 4
  // the floor is 4, so 5 to 10 are queued again; a reship point of 12 leaves it at 10.
  const std::uint64_t requeue_floor =
      confirmed->reship_from ? std::min(confirmed->through, *confirmed->reship_from) : confirmed->through;
  auto gc = db.gc_state(vault, page);
  if (!gc) return fail<PageState>(std::move(gc.error()));

  // PageState has no default constructor, so each branch builds it once its engine exists.
  std::optional<PageState> built;
  if (*gc) {
    const GcState& state = **gc;
    if (auto aligned = check_gc_floor_aligned(state.floor); !aligned) return fail<PageState>(std::move(aligned.error()));
    sync_protocol::MerkleForest forest;
    // The forest must start at the floor before the replay below, which skips frames at or below
    // the base and expects the next seq after it. With a floor of 7 for an actor, 7 is skipped and
    // 8 is the first frame taken.
    for (const auto& [a, seq] : state.floor.entries()) forest.set_base(a, seq);
    auto snapshot = decode_gc_checkpoint(state.state);
    if (!snapshot) return fail<PageState>(std::move(snapshot.error()));
    auto engine = sync_engine::Engine::resume_from_snapshot(sync_engine::ActorId{actor}, std::move(*snapshot));
    if (!engine) return fail<PageState>(engine_fault(engine.error()));
    built.emplace(std::move(*engine));
    built->forest = std::move(forest);
    // The log may no longer hold the own frames the checkpoint covers, so numbering resumes from
    // the cut: an own cut of 9 gives 10. Own frames found in the replay can only raise it.
    built->next_seq = sync_protocol::saturating_add(state.cut.get(actor).value_or(0), 1);
    built->from_checkpoint = true;
  } else {
    auto engine = sync_engine::Engine::create(sync_engine::ActorId{actor});
    if (!engine) return fail<PageState>(engine_fault(engine.error()));
    // Without a checkpoint the replay needs the seed the ops were made on. A page with no mapping
    // leaves the engine unseeded, and its first commit seeds it.
    auto mapping = db.load_page_mapping(vault, page);
    if (!mapping) return fail<PageState>(std::move(mapping.error()));
    if (*mapping) {
      // The seed is rebuilt from the heritage; the stored baseline stays as it is.
      const std::string heritage = sync_mappings::render_projected_blocks((*mapping)->heritage);
      if (auto seeded = sync_mappings::seed_page(*engine, heritage); !seeded) {
        return fail<PageState>(engine_fault(seeded.error()));
      }
    }
    built.emplace(std::move(*engine));
    built->next_seq = 1;
  }
  PageState& out = *built;
  out.vault = vault_id;
  out.page = page;
  out.actor = actor;
  out.frontier = frontier->value_or(VersionVector{});
  out.through = confirmed->through;
  out.advisory = std::move(confirmed->advisory);
  out.reship_from = confirmed->reship_from;

  auto frames = db.page_frames(vault, page);
  if (!frames) return fail<PageState>(std::move(frames.error()));
  out.local_tick = 1;
  for (const StoredFrame& frame : *frames) {
    // The frontier counts remote frames only, so own frames are exempt from this test. A remote
    // frame above it is left out, as the restored state must hold no more than its frontier says:
    // at 5, frame 6 is passed over.
    if (frame.actor != actor && frame.seq > out.frontier.get(frame.actor).value_or(0)) continue;
    if (frame.seq <= out.forest.base_of(frame.actor)) continue;
    // The forest takes only the next seq of each actor; a damaged store with a hole ends the
    // restore here instead.
    const std::uint64_t expected = out.forest.end_of(frame.actor) + 1;
    if (frame.seq != expected) {
      return fail<PageState>(AppError::sync("stored frames of actor " + std::to_string(frame.actor) +
                                            " have a gap: expected seq " + std::to_string(expected) + ", found " +
                                            std::to_string(frame.seq)));
    }
    auto envelope = Envelope::decode(frame.frame);
    if (!envelope) return fail<PageState>(sync_error("corrupt stored frame", envelope.error().message()));
    auto op = open_op_frame(key, vault_id, page, *envelope);
    if (!op) return fail<PageState>(sync_error("stored frame unreadable on restore", op.error()));
    // Ticks start at 1 and rise before each op, so the first replayed op gets 2. After three
    // replayed frames the tick is 4, and the next local edit uses 5.
    out.local_tick += 1;
    if (auto applied = sync_protocol::apply_op(out.engine, *op, out.local_tick); !applied) {
      return fail<PageState>(engine_fault(applied.error()));
    }
    // The forest gets the bytes as stored, not a fresh encoding, so it is built from the same
    // bytes that were appended when the frame was committed.
    out.forest.append(frame.actor, frame.seq, frame.frame);
    if (frame.actor == actor) {
      // The larger value wins, since the checkpoint's cut may already have put `next_seq` past
      // this frame. Falling back would give out a used seq again.
      out.next_seq = std::max(out.next_seq, sync_protocol::saturating_add(frame.seq, 1));
      if (frame.seq > requeue_floor) out.outbox.push_back(std::move(*envelope));
    }
  }
  out.confirmation_pending = false;
  out.use_stamp = next_use_stamp();
  // `out` is a reference into the optional, so without the move the whole state would be copied.
  return std::move(out);
}

Result<PreparedEdit> prepare_local_edit(PageState& state, KeyView key, std::string_view bytes,
                                        sync_protocol::RandomBytes& random, const sync_mappings::PageMapping& mapping) {
  PreparedEdit edit;
  // Read in the memo: the ingest below moves the engine on, and the projection is not used after.
  auto projected = sync_mappings::project_page_in_memo(state.engine, mapping.heritage, state.projection_memo);
  if (!projected) return fail<PreparedEdit>(engine_fault(projected.error()));
  if ((*projected)->text == bytes) {
    // Nothing to write when the stored mapping is that projection's already.
    if (mapping != (*projected)->mapping) edit.baseline = sync_mappings::encode_mapping_baseline((*projected)->mapping);
    return edit;
  }

  // From here on the state moves ahead of the store until the commit's transaction commits.
  edit.moved = true;
  // Used for failures from here on. The projection failure above returns without it, because no op
  // or counter has moved by then.
  auto go_stale = [&](AppError e) -> Result<PreparedEdit> {
    state.stale = true;
    return fail<PreparedEdit>(std::move(e));
  };
  state.local_tick += 1;
  // Taken before the ingest moves the engine, so that the memo can be told which revision the new
  // ops started from.
  const std::uint64_t revision_before = state.engine.revision();
  auto ingested = sync_mappings::ingest_page(state.engine, mapping, bytes, state.local_tick, random);
  if (!ingested) return go_stale(engine_fault(ingested.error()));
  sync_mappings::note_local_ops(state.projection_memo, revision_before, state.engine, ingested->ops);

  edit.frames.reserve(ingested->ops.size());
  for (const sync_engine::Op& op : ingested->ops) {
    // The seq is used up before anything can fail. With `next_seq` 8, three ops get 8, 9 and 10;
    // if the second nonce fails, `next_seq` is already 10 with nothing stored, which is why the
    // state goes stale.
    const std::uint64_t seq = state.next_seq;
    state.next_seq = sync_protocol::saturating_add(state.next_seq, 1);
    // Each frame needs its own nonce, as all are sealed under the same key and an AEAD loses its
    // protection when a nonce repeats.
    auto nonce = sync_protocol::fresh_nonce(random);
    if (!nonce) return go_stale(AppError::sync("random source failed: " + nonce.error().message()));
    const Bytes payload = sync_protocol::encode_op_payload(op);
    Envelope envelope{state.vault,
                      state.page,
                      state.actor,
                      seq,
                      sync_protocol::FrameKind::Op,
                      *nonce,
                      sync_protocol::seal_frame_payload(key, *nonce, sync_protocol::FrameAadKind::Op, state.vault,
                                                        state.page, state.actor, seq, payload)};
    // Encoded once: the commit stores these bytes and appends the same ones to the forest.
    Bytes encoded = envelope.encode();
    edit.frames.push_back(PreparedEdit::Frame{std::move(envelope), std::move(encoded)});
  }
  // Set even when the ingest minted no ops, because `commit_prepared_edit` reads the baseline of a
  // moved edit without testing for it.
  edit.baseline = sync_mappings::encode_mapping_baseline(ingested->mapping);
  return edit;
}

Result<void> commit_prepared_edit(SyncDb& db, std::string_view vault, PageState& state, PreparedEdit edit) {
  // The state holds nothing the store lacks here, so a failed baseline write is returned without
  // marking it stale.
  if (!edit.moved) {
    if (!edit.baseline) return {};
    return db.store_encoded_baseline(vault, state.page, *edit.baseline);
  }
  // Frames and baseline go in together. With only one of them stored, a restore would replay ops
  // that do not fit the mapping the next edit is worked out against.
  auto stored = db.write(vault, [&](sqlite::Connection& conn) -> Result<void> {
    for (const PreparedEdit::Frame& frame : edit.frames) {
      if (auto r = insert_frame(conn, state.page, state.actor, frame.envelope.seq, frame.bytes); !r) return r;
    }
    return upsert_baseline_row(conn, state.page, *edit.baseline);
  });
  if (!stored) {
    state.stale = true;
    return fail<void>(std::move(stored.error()));
  }
  // Runs only after the write succeeded, so the outbox never offers a frame that a restart would
  // lose. The edit's frames are in seq order, which the forest needs.
  for (PreparedEdit::Frame& frame : edit.frames) {
    state.forest.append(state.actor, frame.envelope.seq, frame.bytes);
    state.outbox.push_back(std::move(frame.envelope));
  }
  return {};
}

namespace {

// Takes the mapping as an unopened result, so that both overloads share one path for a failed read
// or decode.
Result<void> commit_on_mapping(SyncDb& db, std::string_view vault, PageState& state, KeyView key,
                               std::string_view bytes, sync_protocol::RandomBytes& random,
                               Result<std::optional<sync_mappings::PageMapping>> mapping) {
  if (!mapping) return fail<void>(std::move(mapping.error()));

  // The first commit stores a baseline alone: the text becomes the seed, and no op frame is minted
  // or queued for it.
  if (!*mapping) {
    auto seeded = sync_mappings::seed_page(state.engine, bytes);
    if (!seeded) return fail<void>(engine_fault(seeded.error()));
    auto stored = db.store_baseline(vault, state.page, *seeded);
    // The engine holds the seed now; without its baseline the next commit would seed again.
    if (!stored) state.stale = true;
    return stored;
  }
  auto edit = prepare_local_edit(state, key, bytes, random, **mapping);
  // No stale mark is needed here: `prepare_local_edit` has set it already if the state had moved.
  if (!edit) return fail<void>(std::move(edit.error()));
  return commit_prepared_edit(db, vault, state, std::move(*edit));
}

}  // namespace

Result<void> commit_local_edit(SyncDb& db, std::string_view vault, PageState& state, KeyView key,
                               std::string_view bytes, sync_protocol::RandomBytes& random) {
  // Checked before the mapping is loaded, so a stale state is turned away without touching the
  // store.
  if (auto fresh = refuse_stale(state); !fresh) return fresh;
  return commit_on_mapping(db, vault, state, key, bytes, random, db.load_page_mapping(vault, state.page));
}

Result<void> commit_local_edit(SyncDb& db, std::string_view vault, PageState& state, KeyView key,
                               std::string_view bytes, sync_protocol::RandomBytes& random,
                               const std::optional<Bytes>& stored_baseline) {
  if (auto fresh = refuse_stale(state); !fresh) return fresh;
  return commit_on_mapping(db, vault, state, key, bytes, random, decode_stored_mapping(state.page, stored_baseline));
}

}  // namespace tovel::sync

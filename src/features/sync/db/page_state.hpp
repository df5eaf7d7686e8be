#pragma once
// A page's sync state while a round holds it, how it is rebuilt from the store, how a saved edit
// becomes sealed op frames stored with the new page mapping, and how one op frame is opened.
//
// A call that fails after it changed the state in memory (an op applied, a counter raised) marks
// the state stale: the store did not get what the state now holds, so going on from it would skip
// own seqs or store a frontier naming frames the store never got. Every later commit, intake or
// projection on a stale state is refused until the page is restored afresh.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "components/sync_engine/engine.hpp"
#include "components/sync_mappings/project.hpp"
#include "components/sync_protocol/envelope.hpp"
#include "components/sync_protocol/merkle.hpp"
#include "components/sync_protocol/op_payload.hpp"
#include "components/sync_protocol/random_bytes.hpp"
#include "components/sync_protocol/secret.hpp"
#include "features/sync/db/types.hpp"
#include "kernel/error/error.hpp"

namespace tovel::sync {

class SyncDb;

using sync_protocol::ActorId;
using sync_protocol::Envelope;
using sync_protocol::KeyView;

// The text of the refusal on a stale state.
inline constexpr std::string_view kStaleStateMessage = "this note's sync state must be reloaded after a failed write";

// (actor, seq) of a frame.
using FrameKey = std::pair<std::uint64_t, std::uint64_t>;

struct PageState {
  VaultId vault{};
  PageId page{};
  ActorId actor = 0;
  sync_engine::Engine engine;
  VersionVector frontier;             // remote frames applied, per actor
  sync_protocol::MerkleForest forest;  // per actor, based at the GC floor
  std::vector<Envelope> outbox;        // own frames stored but not confirmed, in seq order
  std::uint64_t next_seq = 1;
  std::uint64_t local_tick = 1;  // the engine's `now_ms`; never the wall clock
  std::uint64_t through = 0;
  VersionVector advisory;
  std::optional<std::uint64_t> reship_from;
  bool confirmation_pending = false;
  std::set<ActorId> authors;  // remote actors applied since the file was last written
  // Frames of the intake that wait for an earlier frame of their actor: the decoded op, and the
  // encoded envelope of every stashed or releasable frame.
  std::map<FrameKey, sync_protocol::DecodedOp> held_back;
  std::map<FrameKey, Bytes> held_back_bytes;
  // The batch legs' frames waiting to be pushed, with their encoded bytes.
  std::map<FrameKey, Bytes> pending_push;
  std::uint64_t use_stamp = 0;
  // The engine's last projection, while the engine has not moved since.
  std::optional<sync_mappings::ProjectionMemo> projection_memo;
  // The engine's share of the residency estimate and the engine revision it was taken at. A
  // revision names the engine's whole state, so the share stands until the revision moves; a
  // round measures each page after every leg that used it, and most legs leave the engine as it was.
  mutable std::optional<std::pair<std::uint64_t, std::uint64_t>> engine_bytes_at;
  bool from_checkpoint = false;
  bool stale = false;

  explicit PageState(sync_engine::Engine e) : engine(std::move(e)) {}
};

// The next value of the process-wide use-stamp counter.
std::uint64_t next_use_stamp();

// `Sync` "this note's sync state must be reloaded after a failed write" when the state is stale.
Result<void> refuse_stale(const PageState& state);

// Opens a frame as an op frame of (vault, page) whatever the envelope's own kind, vault and page
// say. Failures are sentences: "AEAD open rejected" or "op blob undecodable: <blob error>".
std::expected<sync_protocol::DecodedOp, std::string> open_op_frame(KeyView key, const VaultId& vault,
                                                                   const PageId& page, const Envelope& envelope);

// Rebuilds a page's state from the store; reads only. A gap in the frames of an actor that would
// be applied fails the restore with an error.
Result<PageState> restore_page_state(SyncDb& db, std::string_view vault, const VaultId& vault_id, const PageId& page,
                                     ActorId actor, KeyView key);

// Takes the note's current bytes in as a local edit: the first commit seeds the page and stores the
// baseline; bytes equal to the projection store the mapping alone; otherwise every minted op is
// sealed (a fresh nonce from `random` each) and stored with the new mapping in one transaction,
// and only then joins the forest and the outbox.
Result<void> commit_local_edit(SyncDb& db, std::string_view vault, PageState& state, KeyView key,
                               std::string_view bytes, sync_protocol::RandomBytes& random);
// The same with the page's stored baseline already read by the caller in the transaction the
// commit joins, so that it is not read again; nothing may have written it since.
Result<void> commit_local_edit(SyncDb& db, std::string_view vault, PageState& state, KeyView key,
                               std::string_view bytes, sync_protocol::RandomBytes& random,
                               const std::optional<Bytes>& stored_baseline);

// A local edit of a page with a stored mapping worked out ahead of its store: the minted ops sealed
// and encoded in seq order, and the baseline to store. A state it `moved` holds the edit already
// (engine, ticks, seqs and memo), so that only `commit_prepared_edit` may follow, or the state is
// marked stale. An edit that did not move it stores at most the projection's mapping.
struct PreparedEdit {
  struct Frame {
    Envelope envelope;
    Bytes bytes;
  };
  std::vector<Frame> frames;
  std::optional<Bytes> baseline;  // none when the stored mapping stands
  bool moved = false;
};

// The pure part of `commit_local_edit` on `mapping`, the page's stored one: it touches nothing but
// `state`, so that pages can be prepared side by side. A failure after the state moved marks it
// stale.
Result<PreparedEdit> prepare_local_edit(PageState& state, KeyView key, std::string_view bytes,
                                        sync_protocol::RandomBytes& random, const sync_mappings::PageMapping& mapping);
// Stores a prepared edit, then joins its frames to the forest and the outbox; a failed store of a
// moved state marks it stale.
Result<void> commit_prepared_edit(SyncDb& db, std::string_view vault, PageState& state, PreparedEdit edit);

// The sync error for an engine contract fault.
AppError engine_fault(const sync_engine::EngineError& error);

}  // namespace tovel::sync

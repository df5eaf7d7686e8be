#include "features/sync/drive/pages/residency.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <tuple>
#include <utility>
#include <vector>

#include "features/sync/client/blobs/transfer_bytes.hpp"
#include "features/sync/db/confirmed.hpp"
#include "features/sync/db/part_sessions.hpp"
#include "features/sync/db/republish.hpp"
#include "components/sync_mappings/mapping.hpp"
#include "components/sync_mappings/project.hpp"

namespace tovel::sync {
namespace {

// An envelope's fixed members around its ciphertext (vault, page, actor, seq, kind, nonce).
constexpr std::uint64_t kEnvelopeHead = 16 + 16 + 8 + 8 + 1 + 24;

std::uint64_t add(std::uint64_t a, std::uint64_t b) { return sync_protocol::saturating_add(a, b); }

std::uint64_t mul(std::uint64_t count, std::uint64_t weight) {
  if (count != 0 && weight > std::numeric_limits<std::uint64_t>::max() / count) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return count * weight;
}

std::uint64_t envelope_bytes(const Envelope& envelope) { return add(kEnvelopeHead, envelope.ciphertext.size()); }

// Each frame's length plus a fixed share for its map or list node.
template <class Frames>
std::uint64_t frame_bytes(const Frames& frames, std::uint64_t weight) {
  std::uint64_t sum = 0;
  for (const auto& [key, bytes] : frames) sum = add(sum, add(bytes.size(), weight));
  return sum;
}

std::uint64_t outbox_bytes(const PageState& state, std::uint64_t weight) {
  std::uint64_t sum = 0;
  for (const Envelope& e : state.outbox) sum = add(sum, add(envelope_bytes(e), weight));
  return sum;
}

std::uint64_t engine_bytes(const sync_engine::Engine& engine) {
  std::uint64_t elements = 0;
  for (const auto& [block, text] : engine.texts()) elements = add(elements, text.size());
  std::uint64_t sum = mul(elements, 48);
  sum = add(sum, mul(engine.texts().size(), 64));
  sum = add(sum, mul(engine.tree_nodes().size(), 160));
  sum = add(sum, mul(engine.move_log().size(), 96));
  sum = add(sum, mul(engine.touches().size(), 64));
  sum = add(sum, mul(engine.types().size(), 48));
  sum = add(sum, mul(engine.applied().size(), 40));
  sum = add(sum, mul(engine.actor_clocks().size(), 40));
  sum = add(sum, mul(engine.buffered_count(), 160));
  return sum;
}

// `engine_bytes`, kept with the state for the revision it was taken at.
std::uint64_t state_engine_bytes(const PageState& state) {
  const std::uint64_t revision = state.engine.revision();
  if (!state.engine_bytes_at || state.engine_bytes_at->first != revision) {
    state.engine_bytes_at.emplace(revision, engine_bytes(state.engine));
  }
  return state.engine_bytes_at->second;
}

// The remembered projection: its text and its mapping's blocks.
std::uint64_t memo_bytes(const std::optional<sync_mappings::ProjectionMemo>& memo) {
  if (!memo) return 0;
  const sync_mappings::Projection& p = memo->projection;
  std::uint64_t sum = add(sizeof(sync_mappings::ProjectionMemo), p.text.size());
  for (const auto& b : p.mapping.base) sum = add(sum, add(b.rendered.size() + b.text.size() + b.label.size(), 96));
  for (const auto& h : p.mapping.heritage) {
    sum = add(sum, add(h.label.size() + h.text.size() + h.lead.size() + h.trail.size(), 128));
  }
  return add(sum, mul(p.mapping.floors.size(), 48));
}

// The held state without taking a share of it: the passes below read many pages and keep none.
const PageState* state_in(const ResidentPage& entry) {
  auto held = std::any_cast<std::shared_ptr<PageState>>(&entry.state);
  return held ? held->get() : nullptr;
}

std::uint64_t stamp_of(const ResidentPage& entry) {
  const PageState* state = state_in(entry);
  return state ? state->use_stamp : entry.use_stamp;
}

// The held state's size, measured again only when the state was used since it was last measured
// or when `fresh` (a page the caller holds and may have changed without taking it again).
std::uint64_t entry_bytes(const ResidentPage& entry, bool fresh) {
  const PageState* state = state_in(entry);
  if (!state) return entry.size_bytes;
  if (fresh || entry.measured_stamp == 0 || entry.measured_stamp != state->use_stamp) {
    entry.size_bytes = resident_page_bytes(*state);
    entry.measured_stamp = state->use_stamp;
  }
  return entry.size_bytes;
}

// The order a trim lets pages go in: a checkpointed page is cheap to restore, so it goes before one
// used a little earlier.
std::uint64_t trim_rank(const ResidentPage& entry) {
  const PageState* state = state_in(entry);
  const bool checkpointed = state && state->from_checkpoint;
  return checkpointed ? stamp_of(entry) : add(stamp_of(entry), 64);
}

// The vault's running sum and trim order: just the entries reached for writing since the last sum
// are measured.
std::uint64_t vault_bytes(const ResidentPages& pages) {
  return pages.total_bytes(
      [](const ResidentPage& entry) {
        return ResidentPages::Measured{entry_bytes(entry, false), trim_rank(entry)};
      },
      add);
}

// A page may go once nothing of its confirmation is left unwritten.
Result<void> flush_entry(const ResidentPage& entry, SyncDb& db, std::string_view local_id) {
  auto state = resident_state(entry);
  if (!state) return {};
  return flush_page_confirmation(*state, db, local_id);
}

}  // namespace

std::shared_ptr<PageState> resident_state(const ResidentPage& entry) {
  if (auto held = std::any_cast<std::shared_ptr<PageState>>(&entry.state)) return *held;
  return nullptr;
}

std::shared_ptr<PageState> fresh_resident_state(const ResidentPages& pages, const PageId& page) {
  const auto it = pages.find(page);
  std::shared_ptr<PageState> state = it == pages.end() ? nullptr : resident_state(it->second);
  return state && !state->stale ? state : nullptr;
}

ResidentPage make_resident(std::shared_ptr<PageState> state) {
  ResidentPage entry;
  entry.size_bytes = resident_page_bytes(*state);
  entry.use_stamp = state->use_stamp;
  entry.measured_stamp = state->use_stamp;
  entry.state = std::move(state);
  return entry;
}

Result<std::shared_ptr<PageState>> load_resident_page(ResidentPages& pages, SyncDb& db, std::string_view local_id,
                                                      const PageId& page, const PageRestore& restore) {
  auto it = pages.find(page);
  std::shared_ptr<PageState> state = it == pages.end() ? nullptr : resident_state(it->second);
  if (!state || state->stale) {
    auto restored = restore_page_state(db, local_id, restore.vault, page, restore.actor, restore.key);
    if (!restored) return std::unexpected(std::move(restored.error()));
    state = std::make_shared<PageState>(std::move(*restored));
    pages.insert_or_assign(page, make_resident(state));
    it = pages.find(page);
  }
  state->use_stamp = next_use_stamp();
  it->second.use_stamp = state->use_stamp;
  return state;
}

std::uint64_t resident_page_bytes(const PageState& state) {
  // The state itself counts, so that pages holding little still add up.
  std::uint64_t sum = add(sizeof(PageState), outbox_bytes(state, 128));
  sum = add(sum, frame_bytes(state.pending_push, 64));
  sum = add(sum, frame_bytes(state.held_back_bytes, 64));
  sum = add(sum, mul(state.held_back.size(), 160));
  sum = add(sum, state.forest.byte_size());
  sum = add(sum, memo_bytes(state.projection_memo));
  return add(sum, state_engine_bytes(state));
}

std::uint64_t estimate_page_push_bytes(const PageState& state) {
  std::uint64_t sum = frame_bytes(state.pending_push, 64);
  sum = add(sum, outbox_bytes(state, 64));
  sum = add(sum, frame_bytes(state.held_back_bytes, 64));
  return add(sum, state.forest.byte_size());
}

std::uint64_t estimate_page_push_bytes(const RegistryState& state) {
  std::uint64_t sum = frame_bytes(state.pending_bytes, 64);
  sum = add(sum, state.forest.byte_size());
  return add(sum, mul(state.stash.size(), 160));
}

std::uint64_t resident_entry_bytes(const ResidentPage& entry) { return entry_bytes(entry, false); }

std::uint64_t resident_vault_bytes(const ResidentPages& pages) { return vault_bytes(pages); }

Result<ResidencyBudget> sum_other_vaults_residency(SyncState& sync_state, std::string_view local_id,
                                                   std::uint64_t extra) {
  auto budget = sync_state.residency_budget();
  if (!budget) return std::unexpected(std::move(budget.error()));
  ResidencyBudget out{*budget, add(transient_buffer_bytes().load(), extra)};
  auto summed = sync_state.with_resident_pages([&](ResidentVaults& vaults) {
    for (const auto& [vault, pages] : vaults) {
      if (vault != local_id) out.others = add(out.others, vault_bytes(std::as_const(pages)));
    }
  });
  if (!summed) return std::unexpected(std::move(summed.error()));
  return out;
}

Result<void> flush_page_confirmation(PageState& state, SyncDb& db, std::string_view local_id) {
  if (!state.confirmation_pending) return {};
  if (auto r = record_confirmed(db, local_id, state.page, state.actor, state.through, state.advisory); !r) return r;
  state.confirmation_pending = false;
  return {};
}

Result<void> trim_resident_pages(const ResidencyBudget& budget, SyncDb& db, std::string_view local_id,
                                 ResidentPages& pages, const std::set<PageId>& keep,
                                 std::vector<ResidentPage>* let_go) {
  // The kept pages are the caller's and may have changed while held: measured anew (the writable
  // lookup also marks them for the sum).
  for (const PageId& id : keep) {
    if (auto it = pages.find(id); it != pages.end()) (void)entry_bytes(it->second, true);
  }
  std::uint64_t total = add(budget.others, vault_bytes(std::as_const(pages)));
  if (total <= budget.budget) return {};
  // A trim after each page load usually lets one or two pages go: the map's index by rank, brought
  // up to date by the sum just taken, hands out the oldest without visiting the others.
  Result<void> out;
  std::as_const(pages).visit_by_rank([&](const PageId& id) {
    if (total <= budget.budget) return false;
    if (keep.contains(id)) return true;
    const ResidentPage& entry = std::as_const(pages).at(id);
    if (auto flushed = flush_entry(entry, db, local_id); !flushed) {
      out = std::move(flushed);
      return false;
    }
    total -= std::min(total, resident_entry_bytes(entry));
    if (let_go != nullptr) {
      let_go->push_back(std::move(pages.extract(id).mapped()));
    } else {
      pages.erase(id);
    }
    return true;
  });
  return out;
}

Result<std::size_t> evict_resident_pages(SyncState& sync_state, SyncDb& db, std::uint64_t extra) {
  auto budget = sync_state.residency_budget();
  if (!budget) return std::unexpected(std::move(budget.error()));
  std::size_t evicted = 0;
  auto pass = sync_state.with_resident_pages([&](ResidentVaults& vaults) {
    // What the order and the removal need of each page.
    struct Candidate {
      std::uint64_t stamp;
      std::string_view vault;
      ResidentPages* pages;
      PageId page;
      std::uint64_t bytes;
    };
    // Boundaries come after every page and almost always fit: each vault's running sum answers
    // them, and only a pass over budget lists and orders the pages.
    std::size_t count = 0;
    std::uint64_t total = add(transient_buffer_bytes().load(), extra);
    for (const auto& [vault, pages] : vaults) {
      count += pages.size();
      total = add(total, vault_bytes(pages));
    }
    if (total <= *budget) return;
    std::vector<Candidate> order;
    order.reserve(count);
    for (auto& [vault, pages] : vaults) {
      for (const auto& [id, entry] : std::as_const(pages)) {
        order.push_back(Candidate{stamp_of(entry), vault, &pages, id, resident_entry_bytes(entry)});
      }
    }
    std::sort(order.begin(), order.end(), [](const Candidate& a, const Candidate& b) {
      if (a.stamp != b.stamp) return a.stamp < b.stamp;
      if (a.vault != b.vault) return a.vault < b.vault;
      return a.page < b.page;
    });
    for (const Candidate& c : order) {
      if (total <= *budget) break;
      // The page stays until its confirmation is written; the next boundary tries again.
      if (!flush_entry(std::as_const(*c.pages).at(c.page), db, c.vault)) continue;
      total -= std::min(total, c.bytes);
      c.pages->erase(c.page);
      ++evicted;
    }
    std::erase_if(vaults, [](const auto& kv) { return kv.second.empty(); });
  });
  if (!pass) return std::unexpected(std::move(pass.error()));
  return evicted;
}

Result<void> check_compaction_republish(SyncDb& db, std::string_view local_id, const PageId& page,
                                        const VersionVector& relay_vector, const VersionVector& prune_floor) {
  auto checkpoint = db.gc_checkpoint(local_id, page);
  if (!checkpoint) return std::unexpected(std::move(checkpoint.error()));
  if (!*checkpoint) return {};
  auto above = [&](const VersionVector& other) {
    const auto& cut = (*checkpoint)->cut.entries();
    return std::any_of(cut.begin(), cut.end(),
                       [&](const auto& entry) { return entry.second > other.get(entry.first).value_or(0); });
  };
  if (above(relay_vector)) {
    if (above(prune_floor)) return queue_republish(db, local_id, page);
    return {};
  }
  auto pending = is_republish_pending(db, local_id, page);
  if (!pending) return std::unexpected(std::move(pending.error()));
  if (!*pending) return {};
  auto session_cut = part_session_cut(db, local_id, page);
  if (!session_cut) return std::unexpected(std::move(session_cut.error()));
  auto again = db.gc_checkpoint(local_id, page);
  if (!again) return std::unexpected(std::move(again.error()));
  const bool drop_session = *session_cut && *again && **session_cut == (*again)->cut;
  return finish_compaction_republish(db, local_id, page, drop_session);
}

VersionVector page_have_vector(const PageState& state) {
  VersionVector have = state.frontier;
  if (state.next_seq > 1) have.entries()[state.actor] = state.next_seq - 1;
  return have;
}

Result<bool> page_has_mapping(SyncDb& db, std::string_view local_id, const PageId& page) {
  // Presence only: the legs that go on to use the mapping load and check it themselves, and
  // decoding it here as well cost every page of a round a second decode.
  auto baseline = db.page_baseline(local_id, page);
  if (!baseline) return std::unexpected(std::move(baseline.error()));
  return baseline->has_value();
}

}  // namespace tovel::sync

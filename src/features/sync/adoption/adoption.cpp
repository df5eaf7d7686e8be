/*
 * Runs the two page verbs in three stages. common_start reads the keys, the page id and the file's
 * text before the relay client is taken; run_page_phase then locks that client, restores the
 * registry state and lends both to the verb's steps as a PagePhase; finish_page_verb returns the
 * page's state to the shared SyncState and clears the decision. A failure in an earlier stage
 * returns before the decision is cleared, so the verb can be run again. settle_all repeats a verb
 * over the pending decisions of a vault and sums up the failures.
 */
#include "features/sync/adoption/adoption.hpp"

#include <deque>

#include <fmt/format.h>

#include "components/sync_protocol/kdf.hpp"
#include "features/sync/account/session.hpp"
#include "features/sync/client/blobs/blob_reads.hpp"
#include "features/sync/client/session/session_calls.hpp"
#include "features/sync/db/pending.hpp"
#include "features/sync/db/projection.hpp"
#include "features/sync/db/registry_frames.hpp"
#include "features/sync/db/registers.hpp"
#include "features/sync/drive/batch_round/single_push/single_push.hpp"
#include "features/sync/drive/batch_round/snapshots/owed.hpp"
#include "features/sync/drive/blobs/registry_push.hpp"
#include "features/sync/drive/late_effects/pass.hpp"
#include "features/sync/drive/late_effects/purges.hpp"
#include "features/sync/drive/late_effects/verbs.hpp"
#include "features/sync/drive/onboarding/lineage.hpp"
#include "features/sync/drive/pages/residency.hpp"
#include "features/sync/drive/registry/frames.hpp"
#include "features/sync/identity/steps/verb.hpp"
#include "features/sync/recovery/forward.hpp"
#include "features/history/db/prune.hpp"
#include "kernel/fs/path_guard.hpp"
#include "kernel/log/log.hpp"

namespace tovel::sync {
namespace {

constexpr std::string_view kTarget = "tovel::features::sync::adoption";
// The round stage at which a running round's next leg boundary treats the vault as changed.
constexpr std::uint8_t kVaultChangedStage = 4;

// What both verbs read before they talk to the relay.
struct PageStart {
  VaultSyncKeys keys;
  PageId page{};
  std::filesystem::path file;
  std::string text;
};

// Selects the file check in common_start and whether the round stage is raised there.
enum class Verb : std::uint8_t { Adopt, Supersede };

// Gathers what can be refused without the relay: a locked vault, an unregistered path or an
// unsuitable file ends the verb here, before with_verb_relay refreshes the session or locks the
// client.
Result<PageStart> common_start(const PageVerbInput& in, std::string_view path, Verb verb) {
  auto keys = require_vault_sync_keys(in.sync, in.keys, in.store, in.local_id);
  if (!keys) return fail(keys);
  // Set for supersede alone, and after the keys are known to be there. The result is discarded, so
  // a stage that could not be set does not stop the verb.
  if (verb == Verb::Supersede) (void)in.state.set_round_stage(in.local_id, kVaultChangedStage);
  auto page = page_id_for_path(in.sync, in.local_id, path);
  if (!page) return fail(page);
  // The lookup gives an optional inside a Result: the check above catches a failed lookup, this
  // one a path without a page. The double dereference in the return below relies on both.
  if (!*page) return std::unexpected(AppError::sync(fmt::format("no page registered for {}", path)));
  auto file = resolve_vault_path(in.vault_folder, path);
  if (!file) return fail(file);
  // A missing file is not an error at this point; it comes back as an empty optional, and the
  // check chosen by verb decides what that means.
  auto bytes = read_file_if_present(*file);
  if (!bytes) return fail(bytes);
  std::string text;
  if (verb == Verb::Adopt) {
    auto present = require_local_page_bytes(path, std::move(*bytes));
    if (!present) return fail(present);
    text = std::move(*present);
  } else {
    auto present = require_supersede_file(path, std::move(*bytes));
    if (!present) return fail(present);
    text = std::move(*present);
  }
  // Both verbs later hand this text to commit_local_edit, so text that is not valid UTF-8 is
  // turned away before anything is registered, purged or pushed.
  if (auto utf8 = require_utf8_page_text(text, path); !utf8) return fail(utf8);
  return PageStart{std::move(*keys), **page, std::move(*file), std::move(text)};
}

// The page's state and the late effects the verb's relay work gathered, handed back once the
// relay client is released.
struct VerbEnd {
  // Filled by PagePhase::drain. run_page_phase returns the struct when the whole phase succeeded,
  // so finish_page_verb does not see the pages of a verb that stopped halfway.
  ResidentPages pages;
  std::vector<PageFailure> failures;
};

// The verb's relay phase: the session refreshed when due, the relay client locked for the whole
// phase, a meter of the verb's own and the vault's write capability (wiped when the phase ends).
template <class F>
Result<void> with_verb_relay(const PageVerbInput& in, const PageStart& start, F&& body) {
  // The refresh goes through in.relay before lock_relay_client takes that same client, and an
  // error from it ends the phase before body runs.
  ClientAccountRelay session(in.relay, in.pacing);
  if (auto due = refresh_if_due(session, in.store, in.clock); !due) return due;
  // The lock lives in this local, so it covers the whole of body and is released when this
  // function returns. That is why finish_page_verb is called after run_page_phase and not from
  // within the steps.
  auto client = lock_relay_client(in.relay);
  if (!client) return fail(client);
  RoundClock meter(in.clock);
  const auto root = held_root_id(in.sync, in.store, in.local_id);
  // The relay context below receives a view of this key, so the key is declared first and
  // destroyed after the context.
  const Key32 capability = sync_protocol::derive_write_capability(start.keys.generation_key);
  RelayVaultContext relay(**client, meter, capability.view(), root, in.pacing);
  return body(relay, meter);
}

// What every step of one page's relay phase works with.
struct PagePhase {
  // These references point at locals of run_page_phase and its callers, so a PagePhase is valid
  // just for the length of the body call.
  const PageVerbInput& in;
  const PageStart& start;
  RelayVaultContext& relay;
  RoundClock& meter;
  RegistryState& registry;
  // One collection for the whole phase: page pushes, registry pushes and the wait for the
  // acknowledgement are all handed it, and drain works it off. A relay step added after drain
  // would leave its effects unhandled.
  LateEffects effects;
  // Refers to the VerbEnd that run_page_phase returns, so what drain seats there outlives the
  // phase.
  VerbEnd& end;
  LateEffectFiles files;
  PageMap no_pages;

  KeyView key() const { return start.keys.generation_key.view(); }
  PushRegistry push_registry() { return PushRegistry{registry, key(), in.random}; }
  // The scope points at this phase's own files member, so it must not outlive the phase; drain
  // keeps it as a local.
  LateEffectsScope scope() {
    LateEffectsScope s{in.sync, in.state, in.local_id, start.keys.vault, start.keys.actor, key(), registry,
                       end.pages, no_pages, end.failures, relay, meter, in.random};
    s.files = &files;
    return s;
  }
  // The registry cursor is read from the database on each call and not kept in the phase, so a
  // second push in the same verb starts from what is stored by then. The other relay steps here do
  // the same.
  Result<void> push(PageState& page) {
    auto at = registry_cursor(in.sync, in.local_id);
    if (!at) return fail(at);
    const SinglePush single{relay, in.sync, in.local_id, start.keys.vault, key(), push_registry(), {}};
    return push_single_page(single, page, *at, effects);
  }
  // The journaled registry frames, topped up by the backstop that seals every stored register the
  // registry state does not reflect yet (a page registered just now among them).
  Result<void> ship_registry(const std::vector<std::uint64_t>& seqs) {
    auto at = registry_cursor(in.sync, in.local_id);
    if (!at) return fail(at);
    BatchRegistryPusher pusher(
        page_batch_registry_push(relay, in.sync, in.local_id, start.keys.vault, push_registry(), effects), *at);
    // A copy the pusher can work through while the caller's list stays as it is. An empty seqs is
    // valid: the journal is then empty and the backstop alone supplies frames.
    std::deque<std::uint64_t> journal(seqs.begin(), seqs.end());
    return journaled_registry_frames(pusher, in.sync, in.local_id, start.keys.actor, key(), journal, registry,
                                     in.random);
  }
  Result<void> upload_snapshot(const PageId& page) {
    auto at = registry_cursor(in.sync, in.local_id);
    if (!at) return fail(at);
    const OwedSnapshotScope owed{relay,
                                 in.sync,
                                 in.state,
                                 in.local_id,
                                 start.keys.vault,
                                 key(),
                                 in.random,
                                 page_batch_registry_push(relay, in.sync, in.local_id, start.keys.vault,
                                                          push_registry(), effects),
                                 *at};
    // A span of length one over the caller's page id. It borrows the id, which is enough because
    // the upload finishes within this call.
    return upload_owed_snapshots(owed, std::span<const PageId>(&page, 1));
  }
  // The page's state seated alone in the verb's map for the late effects, then the drain.
  Result<void> drain(const PageId& page, std::shared_ptr<PageState> state) {
    // Takes over the state, so a caller must be done with its own pointer. For the same reason
    // drain comes last in both verbs.
    end.pages = single_page_map(page, make_resident(std::move(state)));
    auto s = scope();
    return drain_late_effects(s, effects, true);
  }
};

// Restores the registry state once the relay client is locked and builds the phase around it. The
// registry and the phase live inside the lambda and go away with it; what the verb needs
// afterwards has to be in end or in a variable the steps captured.
template <class F>
Result<VerbEnd> run_page_phase(const PageVerbInput& in, const PageStart& start, F&& body) {
  VerbEnd end;
  auto ran = with_verb_relay(in, start, [&](RelayVaultContext& relay, RoundClock& meter) -> Result<void> {
    auto registry = restore_registry_frames(in.sync, in.local_id, start.keys.vault, in.vault_folder, start.keys.actor,
                                            start.keys.generation_key.view());
    if (!registry) return fail(registry);
    PagePhase phase{in, start, relay, meter, *registry, {}, end,
                    LateEffectFiles{in.vault_folder, in.write_lock, in.history, in.slots}, {}};
    return body(phase);
  });
  if (!ran) return fail(ran);
  return end;
}

// After the relay client is released: the page's state back in the shared sync state (a
// superseded page's dropped), the verb's failures recorded, the decision settled.
Result<void> finish_page_verb(const PageVerbInput& in, const PageId& page, std::string_view path, VerbEnd& end,
                              const std::optional<PageId>& superseded) {
  // extract takes the page out of end.pages, so finish_out_of_round_verb below receives the map
  // without it. If the map has no such page, the handle is empty and the hold step is skipped.
  auto held = end.pages.extract(page);
  if (superseded) {
    if (auto r = drop_page_state(in.state, in.local_id, *superseded); !r) return r;
  }
  if (held) {
    if (auto r = in.state.hold_page_state(in.local_id, page, std::move(held.mapped())); !r) return r;
  }
  if (auto r = finish_out_of_round_verb(in.state, in.local_id, end.pages, end.failures); !r) return r;
  // Comes last because each failure above returns early: the decision then still stands and the
  // verb can be asked for again.
  return in.state.clear_page_decision(in.local_id, path);
}

// The local text goes in as an edit on top of the relay's baseline, so the order is fixed:
// baseline, push, local edit, push, file, late effects. Committing the text before the baseline
// exists would leave it nothing to merge with.
Result<void> adopt_steps(const PageVerbInput& in, std::string_view path) {
  auto start = common_start(in, path, Verb::Adopt);
  if (!start) return fail(start);
  const PageId page = start->page;
  // Held until the verb ends: the snapshot's bytes count in the transfer tally until then.
  RelayPageLineage lineage;
  auto end = run_page_phase(in, *start, [&](PagePhase& p) -> Result<void> {
    auto restored = restore_page_state(in.sync, in.local_id, start->keys.vault, page, start->keys.actor, p.key());
    if (!restored) return fail(restored);
    auto state = std::make_shared<PageState>(std::move(*restored));
    auto fetched = fetch_relay_page_lineage(p.relay, start->keys.vault, page, relay_page_blob_fetch());
    if (!fetched) return fail(fetched);
    lineage = std::move(*fetched);
    // Checked even when the baseline is already stored, so a page whose relay lineage is not
    // accepted fails here, before any push or edit.
    auto snapshot = require_relay_page_lineage(lineage, path);
    if (!snapshot) return fail(snapshot);
    // The download that left the decision already stored the snapshot's mapping as the baseline;
    // seeding the restored engine once more would mint its seed elements twice.
    auto stored = in.sync.load_page_mapping(in.local_id, page);
    if (!stored) return fail(stored);
    if (!*stored) {
      if (auto r = seed_page_baseline_from_snapshot(in.sync, in.local_id, *state, p.key(), *snapshot); !r) return r;
    }
    // Runs before the local text is committed; the push after commit_local_edit is the one that
    // carries that edit.
    if (auto r = p.push(*state); !r) return r;
    if (auto r = commit_local_edit(in.sync, in.local_id, *state, p.key(), start->text, in.random); !r) return r;
    if (auto r = p.push(*state); !r) return r;
    // Expected content: the text read at the start, so an edit made since is never overwritten.
    const ProjectionTarget target{in.local_id, path, start->file, content_hash(start->text), true};
    if (auto r = project_page_to_file(*state, in.write_lock, in.sync, in.exhaustion, {}, target); !r) return fail(r);
    return p.drain(page, std::move(state));
  });
  if (!end) return fail(end);
  if (auto r = finish_page_verb(in, page, path, *end, std::nullopt); !r) return r;
  // Reached once the decision is cleared, so a failed adoption starts no retention pass. Without a
  // revision store there is nothing to run it on.
  if (in.history != nullptr) history::history_retention_pass(*in.history, in.history_account, in.local_id);
  return {};
}

// Replaces the old page in an order that can be interrupted: the purge is queued, the new page
// registered and acknowledged, and then the old one is removed from the relay and from the local
// database. After that the new page gets its content.
Result<void> supersede_steps(const PageVerbInput& in, std::string_view path) {
  auto start = common_start(in, path, Verb::Supersede);
  if (!start) return fail(start);
  const PageId old_page = start->page;
  PageId new_page{};
  auto end = run_page_phase(in, *start, [&](PagePhase& p) -> Result<void> {
    // Durable before the relay hears of it: a stop from here on is finished by a later round.
    if (auto r = queue_purge(in.sync, in.local_id, old_page); !r) return r;
    auto fresh = register_new_page(in.sync, p.registry, p.key(), in.local_id, path, start->keys.actor, in.random);
    if (!fresh) return fail(fresh);
    // Kept outside the lambda because finish_page_verb needs the id after the phase. It is read
    // there after a successful phase, by which time it has been set.
    new_page = fresh->page;
    if (auto r = p.ship_registry(fresh->journal); !r) return r;
    auto at = registry_cursor(in.sync, in.local_id);
    if (!at) return fail(at);
    // The old page may go once the relay has acknowledged the registry frames that name its
    // replacement. If the wait fails, the verb returns with the old page not yet purged and the
    // purge still queued.
    if (auto r = await_registry_acknowledgement(p.relay, in.sync, start->keys.vault, in.local_id, start->keys.actor,
                                                p.push_registry(), *at, p.effects);
        !r) {
      return r;
    }
    if (auto r = relay_purge_page(p.relay.client, start->keys.vault, p.relay.root, p.relay.write_capability, old_page,
                                  p.relay.pacing);
        !r) {
      return std::unexpected(std::move(r.error()));
    }
    // The queue entry is cleared after this and not before: a stop between the two leaves the
    // purge on record, so it is repeated and not forgotten.
    if (auto r = purge_page_state(in.sync, in.local_id, old_page); !r) return r;
    if (auto r = clear_purge(in.sync, in.local_id, old_page); !r) return r;

    auto restored =
        restore_page_state(in.sync, in.local_id, start->keys.vault, new_page, start->keys.actor, p.key());
    if (!restored) return fail(restored);
    auto state = std::make_shared<PageState>(std::move(*restored));
    // No baseline is seeded as in adopt_steps: the page was registered just now, and the file's
    // whole text goes in as an edit. The file is not written back, since the text came from it.
    if (auto r = commit_local_edit(in.sync, in.local_id, *state, p.key(), start->text, in.random); !r) return r;
    if (auto r = p.push(*state); !r) return r;
    if (auto r = p.upload_snapshot(new_page); !r) return r;
    // Passes no journal, so this call is for registers stored since the first shipment that the
    // registry state does not reflect yet.
    if (auto r = p.ship_registry({}); !r) return r;
    return p.drain(new_page, std::move(state));
  });
  if (!end) return fail(end);
  return finish_page_verb(in, new_page, path, *end, old_page);
}

// Every failure first raises the write-refused mark when it is a write refusal.
Result<void> settle_failure(const PageVerbInput& in, Result<void> outcome) {
  if (outcome) return outcome;
  // Called for every error; flag_write_refused itself tells whether it is a refusal. If the mark
  // cannot be stored, that error is returned in place of the verb's own.
  if (auto flagged = in.state.flag_write_refused(in.local_id, outcome.error()); !flagged) return fail(flagged);
  return outcome;
}

using PageVerb = Result<void> (*)(const PageVerbInput&, std::string_view);

// Each page runs as a complete verb with its own keys, lock and relay phase, so one failure does
// not keep the next page from being tried. The verb passed in is the public one, which applies
// settle_failure page by page.
Result<void> settle_all(const PageVerbInput& in, PageVerb verb, std::string_view word) {
  // Read once, before the loop clears decisions, so the total in the summary is the number pending
  // at the start. With 5 decisions and 2 failures it reads "2 of 5 notes failed to adopt".
  auto decisions = in.state.pending_page_decisions(in.local_id);
  if (!decisions) return fail(decisions);
  std::size_t failed = 0;
  std::string last_path;
  std::string last_error;
  std::optional<std::string> trace;
  for (const auto& [path, page] : *decisions) {
    auto done = verb(in, path);
    if (done) continue;
    const AppError& error = done.error();
    log::warn(kTarget, "bulk resolution failed for a page; its decision stands",
              {{"path", path}, {"verb", word}, {"error", error.message()}});
    ++failed;
    last_path = path;
    // The text alone: the summary is itself a sync error, so the kind's prefix is not repeated inside it.
    last_error = error.detail();
    // Overwritten even with nothing when this error has no trace id, so the trace and the text in
    // the summary come from the same page.
    trace = error.trace_id() ? std::optional<std::string>(*error.trace_id()) : std::nullopt;
  }
  if (failed == 0) return {};
  AppError summary = AppError::sync(fmt::format("{} of {} notes failed to {}; their decisions still stand (last: {}: {})",
                                                failed, decisions->size(), word, last_path, last_error));
  if (trace) return std::unexpected(AppError::traced(*trace, std::move(summary)));
  return std::unexpected(std::move(summary));
}

}  // namespace

Result<VaultSyncKeys> require_vault_sync_keys(SyncDb& sync, UnlockedKeys& keys, AccountStore& store,
                                              std::string_view local_id) {
  auto vault = require_synced_vault(sync, local_id);
  if (!vault) return fail(vault);
  auto key = keys.lookup_generation_key(*vault);
  if (!key) return fail(key);
  // The lookup itself succeeded but found no key, which is what a locked vault looks like here.
  if (!*key) return std::unexpected(AppError::sync("vault is locked; unlock it first"));
  auto actor = store.device_actor_id();
  if (!actor) return fail(actor);
  // The key is moved into the result, which owns it from then on.
  return VaultSyncKeys{*vault, std::move(**key), *actor};
}

// Only a missing file is refused. An empty file arrives as an optional holding an empty string and
// passes, so it can be adopted.
Result<std::string> require_local_page_bytes(std::string_view path, std::optional<std::string> bytes) {
  if (!bytes) return std::unexpected(AppError::sync(fmt::format("cannot adopt {}: no local file to merge", path)));
  return std::move(*bytes);
}

// Wrapping the steps from outside lets each of their early returns pass through settle_failure.
Result<void> adopt_page(const PageVerbInput& in, std::string_view path) {
  return settle_failure(in, adopt_steps(in, path));
}

Result<void> supersede_page(const PageVerbInput& in, std::string_view path) {
  return settle_failure(in, supersede_steps(in, path));
}

Result<void> adopt_all_pages(const PageVerbInput& in) { return settle_all(in, adopt_page, "adopt"); }

Result<void> supersede_all_pages(const PageVerbInput& in) { return settle_all(in, supersede_page, "supersede"); }

}  // namespace tovel::sync

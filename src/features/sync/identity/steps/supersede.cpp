/*
 * Moves a vault to a new root and generation: the transition is staged, the new keys are
 * published, the relay is told to supersede the old vault, and the local stores take the new
 * identity. A fresh reset and a resume share this path from the publish on, steered by the staged
 * record and the relay-committed flag. The record stays until the account store holds the new row,
 * so an interruption before that can be picked up from it.
 */
#include "features/sync/identity/steps/supersede.hpp"

#include "components/sync_protocol/kdf.hpp"
#include "features/sync/client/roots/lineage.hpp"
#include "features/sync/client/session/session_calls.hpp"
#include "features/sync/drive/blobs/blob_errors.hpp"
#include "features/sync/keys/resume.hpp"
#include "features/sync/keys/wrapped.hpp"
#include "features/sync/recovery/forward.hpp"
#include "kernel/log/log.hpp"

namespace tovel::sync {
namespace {

constexpr std::string_view kTarget = "tovel::features::sync::identity::supersede";
// Compared with the start of the error text, so it has to match the relay refusal's wording
// exactly.
constexpr std::string_view kForeignRefusal = "the relay refused the request (403 foreign)";
constexpr std::string_view kLineageLabelWarning =
    "sealed vault-label publish failed after the lineage restart; recovery lists will show the opaque vault id";

// The relay is told once; a refusal that leaves the old vault orphaned is no failure.
Result<void> supersede_on_relay(TransitionContext& c, const transition::Supersede& s) {
  auto done = with_relay_session<bool>(
      c.relay, c.store, c.clock,
      [&]() -> Result<bool> {
        auto r = supersede_vault(c.relay, c.account_key, s.vault, s.publish.generation, s.certificate, c.pacing);
        if (!r) return fail(r);
        return true;
      },
      c.pacing);
  if (!done) {
    if (!leaves_old_vault_orphaned(done.error())) return fail(done);
    log::info(kTarget, "old relay vault is foreign or already dead — orphaned, not superseded",
              {{"local_id", c.local_vault_id}});
  }
  // Reached for an orphaned old vault as well, so a resume does not ask the relay again about a
  // vault it has already refused.
  return mark_transition_relay_committed(c.store, c.local_vault_id);
}

// The new identity in the sync store, the account store and the unlocked keys, and the vault's
// in-memory sync state started over; the record is cleared once both stores hold the identity.
Result<void> install_new_identity(TransitionContext& c, const transition::Supersede& s, NewVaultKeys& published) {
  // Comes before `write_identity`, so that the discard cannot take the new identity with it. The
  // transition record is still staged here, so a failure in the steps up to its clearing leaves it
  // for a resume.
  if (auto r = discard_sync_store(c.sync, c.local_vault_id); !r) return fail(r);
  auto rotation = kit_rotation(c.store);
  if (!rotation) return fail(rotation);
  const RootPublish& p = s.publish;
  // An empty wrap means there is none. The sync store then gets no wrap, and the row below gets no
  // rotation even though one was read.
  const std::optional<Bytes> kit_wrap =
      published.kit_wrap.empty() ? std::nullopt : std::optional<Bytes>(published.kit_wrap);
  if (auto r = c.sync.write_identity(c.local_vault_id, p.generation, published.wrapped_dek,
                                     IdentityRoot{p.root, p.blob, KeySource::Derived, kit_wrap, 0});
      !r) {
    return r;
  }
  const VaultRootRow row{c.local_vault_id, p.root, p.blob, p.generation, KeySource::Derived, 0, published.kit_wrap,
                         kit_wrap ? std::optional<std::uint64_t>(*rotation) : std::nullopt};
  if (auto r = set_vault_root(c.store, row); !r) return r;
  // Cleared only after both writes. Any earlier and an interruption would leave the stores half
  // changed with nothing to resume from.
  if (auto r = clear_pending_transition(c.store, c.local_vault_id); !r) return r;
  // The opened keys are moved out of `published` here, so nothing after this may read them; the
  // wrapped forms were used above.
  if (auto r = cache_vault_keys(c.keys, p.root, p.generation,
                                OpenedVaultKeys{std::move(published.generation_key), std::move(published.history_key)});
      !r) {
    return r;
  }
  // If the superseded vault and the new generation share an id, removing it would drop the keys
  // cached just above.
  if (s.vault != p.generation) {
    if (auto r = c.keys.remove_vault(s.vault); !r) return r;
  }
  if (auto r = c.state.forget_vault(c.local_vault_id); !r) return r;
  return c.state.clear_vault_flags(c.local_vault_id);
}

}  // namespace

Result<NewVaultKeys> publish_successor_keys(TransitionContext& c, const RootPublish& publish) {
  return with_locked_session<NewVaultKeys>(
      c.relay, c.store, c.clock,
      [&](RelayClient& client) {
        return publish_new_vault_keys(client, c.store, c.account_key, publish, c.random, c.pacing);
      },
      c.pacing);
}

bool leaves_old_vault_orphaned(const AppError& error) {
  if (is_vault_replaced_error(error)) return true;
  const AppError& inner = error.innermost();
  // Looks at the innermost error, since a trace wrapper would hide both the variant and the text.
  // The null check has to precede the prefix test, which dereferences the text.
  return inner.variant() == AppError::Variant::Sync && inner.text() != nullptr &&
         inner.text()->starts_with(kForeignRefusal);
}

Result<void> supersede_relay_vault(TransitionContext& c, const transition::Supersede& supersede, bool relay_committed,
                                   const std::optional<std::string>& label) {
  // Runs on a resume too, even with the relay already committed, because the install needs the
  // wrapped and opened keys it returns.
  auto published = publish_successor_keys(c, supersede.publish);
  if (!published) return fail(published);
  if (!relay_committed) {
    if (auto r = supersede_on_relay(c, supersede); !r) return r;
  }
  if (auto r = install_new_identity(c, supersede, *published); !r) return r;
  // Comes last and returns nothing to check: the identity is already installed, and a failed label
  // costs only a warning.
  if (label) put_label_or_warn(c, supersede.publish.generation, supersede.publish.root, *label, kLineageLabelWarning);
  return {};
}

Result<TransitionOutcome> resume_relay_vault_supersede(TransitionContext& c, const transition::Supersede& supersede,
                                                       bool relay_committed) {
  if (auto r = supersede_relay_vault(c, supersede, relay_committed, std::nullopt); !r) return fail(r);
  return TransitionOutcome::Handled;
}

Result<void> reset_vault_onto_fresh_lineage(const IdentityVerb& verb) {
  TransitionContext& c = verb.context;
  auto synced = require_synced_vault(c.sync, c.local_vault_id);
  if (!synced) return fail(synced);
  auto minted = mint_vault_root(c.account_key, c.random);
  if (!minted) return fail(minted);
  // Read before the install replaces the stored root. The same value goes into the lineage record
  // and the staged publish, so both name the same predecessor.
  const auto held = held_root_id(c.sync, c.store, c.local_vault_id);
  // The old relay vault is the marker's subject: the new root speaks for it as its successor.
  auto marker = record_root_lineage(
      c.account_key, c.store,
      NewRootLineage{minted->root, minted->wrapped_root, {sync_protocol::LineageSubjectKind::Vault, *synced}, held},
      c.random);
  if (!marker) return fail(marker);
  auto certificate = require_lineage_marker(std::move(*marker));
  if (!certificate) return fail(certificate);
  const transition::Supersede staged{*synced, RootPublish{minted->root, minted->wrapped_root, minted->vault, held},
                                     std::move(*certificate)};
  // The minted root, generation and certificate are staged before the first relay call. A resume
  // then publishes these same ids instead of minting a second root beside one the relay may
  // already hold.
  if (auto r = stage_verb_transition(verb, staged); !r) return r;
  if (auto r = supersede_relay_vault(c, staged, false, verb.label); !r) return r;
  log::info(kTarget, "vault reset onto a fresh lineage identity beside the old one", {{"local_id", c.local_vault_id}});
  return {};
}

}  // namespace tovel::sync

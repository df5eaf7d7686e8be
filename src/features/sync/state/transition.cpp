/*
 * Turns the open lineage transition of a local vault into bytes and back, and keeps it in the
 * `pending_transition` table. Encoding writes the variant index and then the fields; decoding
 * picks the alternative by that byte and reads the same fields in the same order, so both sides
 * have to change together. The store functions work under the account-store lock, and the writing
 * ones pass their outcome to `note_write` once the lock's scope has ended. `refuse_lineage` files
 * a lost artifact and changes the open transition in one transaction.
 */
#include "features/sync/state/transition.hpp"

#include <string>

#include "components/sync_protocol/encoding.hpp"

namespace tovel::sync {
namespace {

using sync_protocol::Reader;
using sync_protocol::Writer;

// The highest variant index plus one. It sizes the label table and bounds the index byte in
// `decode_pending_transition`, so it has to grow with the variant: a seventh alternative would
// have index 6, past the end of the labels and refused on decode.
constexpr std::uint8_t kVariantCount = 5 + 1;

AppError undecodable(std::string_view why) {
  return AppError::sync("a stored lineage transition does not decode: " + std::string(why));
}

// The tag before the predecessor tells the reader whether 16 more bytes follow, so a publish
// without one ends at the tag. `take_publish` mirrors this order field by field.
void put_publish(Writer& w, const RootPublish& publish) {
  w.fixed(publish.root);
  w.bytes(publish.blob);
  w.fixed(publish.generation);
  w.tag(publish.predecessor.has_value());
  if (publish.predecessor) w.fixed(*publish.predecessor);
}

// No read is checked here. A field that runs short is noticed by the `r.ok()` test in
// `decode_pending_transition`, and the value built up to then is dropped.
RootPublish take_publish(Reader& r) {
  RootPublish publish;
  publish.root = r.fixed<16>();
  publish.blob = r.bytes();
  publish.generation = r.fixed<16>();
  if (r.tag()) publish.predecessor = r.fixed<16>();
  return publish;
}

// Each field is read in its own statement because the order of the reads is the stored format. The
// caller has already refused an index of `kVariantCount` or more.
PendingTransition take_variant(Reader& r, std::uint8_t index) {
  switch (index) {
    case 0: {
      transition::Handover h;
      h.root = r.fixed<16>();
      h.parent = r.fixed<16>();
      h.generation = r.fixed<16>();
      h.epoch = r.varint();
      h.record = r.bytes();
      h.write_verifier = r.fixed<32>();
      return h;
    }
    case 1:
      return transition::Enable{take_publish(r)};
    case 2: {
      transition::Rejoin j;
      j.root = r.fixed<16>();
      j.generation = r.fixed<16>();
      return j;
    }
    case 3: {
      transition::NewRoot n;
      n.root = r.fixed<16>();
      n.parent = r.fixed<16>();
      n.publish = take_publish(r);
      n.certificate = r.bytes();
      return n;
    }
    case 4: {
      transition::Supersede s;
      s.vault = r.fixed<16>();
      s.publish = take_publish(r);
      s.certificate = r.bytes();
      return s;
    }
    // Index 5, the one value left after the caller's range check. As the default branch it also
    // gives every path a return.
    default: {
      transition::EnableCertified e;
      e.publish = take_publish(r);
      e.certificate = r.bytes();
      return e;
    }
  }
}

template <class T>
Result<T> noted(AccountStore& store, Result<T> result) {
  store.note_write(result);
  return result;
}

}  // namespace

std::string_view transition_kind_label(const PendingTransition& transition) {
  // The position in the table is the variant index. Indexes 1 and 5 give the same word, so a label
  // cannot be turned back into an alternative.
  static constexpr std::string_view kLabels[kVariantCount] = {"handover",  "enable",    "rejoin",
                                                              "new_root", "supersede", "enable"};
  return kLabels[transition.index()];
}

// The reference points into `transition` itself, so it must not be kept longer than the argument
// lives. The lambda spells out its reference return type for the same reason: a deduced one would
// return a copy, and the function would hand out a reference to a temporary.
const Id16& transition_target_generation(const PendingTransition& transition) {
  return std::visit(
      [](const auto& t) -> const Id16& {
        using T = std::decay_t<decltype(t)>;
        // These two carry the generation themselves; the other alternatives hold it in their
        // nested publish. A new alternative with neither does not compile here.
        if constexpr (std::is_same_v<T, transition::Handover> || std::is_same_v<T, transition::Rejoin>) {
          return t.generation;
        } else {
          return t.publish.generation;
        }
      },
      transition);
}

// A `Rejoin`, for example, becomes 33 bytes: the index byte 2, then 16 for the root and 16 for the
// generation.
Blob encode_pending_transition(const PendingTransition& transition) {
  Writer w;
  // The index is part of the stored format. Reordering the alternatives of the variant would make
  // rows already on disk decode as another kind.
  w.u8(static_cast<std::uint8_t>(transition.index()));
  std::visit(
      [&](const auto& t) {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, transition::Handover>) {
          w.fixed(t.root);
          w.fixed(t.parent);
          w.fixed(t.generation);
          w.varint(t.epoch);
          w.bytes(t.record);
          w.fixed(t.write_verifier);
        } else if constexpr (std::is_same_v<T, transition::Enable>) {
          put_publish(w, t.publish);
        } else if constexpr (std::is_same_v<T, transition::Rejoin>) {
          w.fixed(t.root);
          w.fixed(t.generation);
        } else if constexpr (std::is_same_v<T, transition::NewRoot>) {
          w.fixed(t.root);
          w.fixed(t.parent);
          put_publish(w, t.publish);
          w.bytes(t.certificate);
        } else if constexpr (std::is_same_v<T, transition::Supersede>) {
          w.fixed(t.vault);
          put_publish(w, t.publish);
          w.bytes(t.certificate);
        } else {
          // `EnableCertified`: an `Enable` followed by its certificate. The index byte is what
          // tells the two apart on reading.
          put_publish(w, t.publish);
          w.bytes(t.certificate);
        }
      },
      transition);
  return std::move(w).take();
}

Result<PendingTransition> decode_pending_transition(std::span<const std::uint8_t> payload) {
  // Has to come first, since the next line reads byte 0.
  if (payload.empty()) return std::unexpected(undecodable("the payload is empty"));
  const std::uint8_t index = payload[0];
  if (index >= kVariantCount) {
    return std::unexpected(undecodable("unknown variant index " + std::to_string(index)));
  }
  Reader r(payload.subspan(1));
  PendingTransition out = take_variant(r, index);
  // Checked before the trailing bytes, because a count of what remains means little once a field
  // has failed to read.
  if (!r.ok()) return std::unexpected(undecodable("a field is cut short or malformed"));
  // A `Rejoin` payload of 35 bytes leaves 2 after the index byte and 32 bytes of ids, and is
  // refused rather than cut to fit.
  if (!r.at_end()) return std::unexpected(undecodable(std::to_string(r.remaining()) + " trailing bytes"));
  return out;
}

Result<void> write_pending_transition(sqlite::Connection& conn, std::string_view local_vault_id,
                                      const PendingTransition& transition) {
  const Blob payload = encode_pending_transition(transition);
  // The conflict clause replaces the vault's row instead of adding a second one. The flag goes
  // back to 0 because a mark set for the earlier step says nothing about the new one.
  auto stmt = conn.prepare(
      "INSERT INTO pending_transition (local_vault_id, kind, payload, relay_committed)\n"
      "         VALUES (?1, ?2, ?3, 0)\n"
      "         ON CONFLICT(local_vault_id) DO UPDATE SET\n"
      "           kind = excluded.kind,\n"
      "           payload = excluded.payload,\n"
      "           relay_committed = 0");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto r = stmt->bind(1, local_vault_id); !r) return r;
  if (auto r = stmt->bind(2, transition_kind_label(transition)); !r) return r;
  if (auto r = stmt->bind_blob(3, payload); !r) return r;
  return stmt->run();
}

Result<void> stage_pending_transition(AccountStore& store, std::string_view local_vault_id,
                                      const PendingTransition& transition) {
  // The lambda bounds the life of the lock, so `note_write` runs after it is released. A failure
  // to get the lock is reported the same way.
  Result<void> result = [&]() -> Result<void> {
    auto held = store.lock();
    if (!held) return std::unexpected(std::move(held.error()));
    return write_pending_transition(**held, local_vault_id, transition);
  }();
  return noted(store, std::move(result));
}

namespace {
// One statement over the local id, under the lock, its outcome reported.
Result<void> run_for_vault(AccountStore& store, std::string_view sql, std::string_view local_vault_id) {
  // `sql` has to use `?1` for the vault id and no other parameter. A vault without a row is no
  // error: the statement then changes nothing and succeeds.
  Result<void> result = [&]() -> Result<void> {
    auto held = store.lock();
    if (!held) return std::unexpected(std::move(held.error()));
    auto stmt = (*held)->prepare(sql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto r = stmt->bind(1, local_vault_id); !r) return r;
    return stmt->run();
  }();
  return noted(store, std::move(result));
}

constexpr std::string_view kDeleteTransition = "DELETE FROM pending_transition WHERE local_vault_id = ?1";
}  // namespace

// Belongs after the write of the step it marks, since writing the transition again resets the
// flag. Kind and payload stay as they are.
Result<void> mark_transition_relay_committed(AccountStore& store, std::string_view local_vault_id) {
  return run_for_vault(store, "UPDATE pending_transition SET relay_committed = 1 WHERE local_vault_id = ?1",
                       local_vault_id);
}

Result<void> clear_pending_transition(AccountStore& store, std::string_view local_vault_id) {
  return run_for_vault(store, kDeleteTransition, local_vault_id);
}

// An empty optional means that no transition is open. A row that does not decode is an error
// instead, so a damaged record is not mistaken for a settled vault.
Result<std::optional<StoredTransition>> read_pending_transition(AccountStore& store,
                                                                std::string_view local_vault_id) {
  using Out = std::optional<StoredTransition>;
  auto held = store.lock();
  if (!held) return std::unexpected(std::move(held.error()));
  auto stmt = (*held)->prepare(
      "SELECT payload, relay_committed FROM pending_transition\n"
      "                 WHERE local_vault_id = ?1");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto r = stmt->bind(1, local_vault_id); !r) return std::unexpected(std::move(r.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return Out();
  auto transition = decode_pending_transition(stmt->column_bytes(0));
  if (!transition) return std::unexpected(std::move(transition.error()));
  auto committed = stmt->column_u64(1);
  if (!committed) return std::unexpected(std::move(committed.error()));
  return Out(StoredTransition{std::move(*transition), *committed == 1});
}

Result<void> refuse_lineage(AccountStore& store, std::string_view local_vault_id, const Id16& root,
                            const LineageArtifact& artifact, const std::optional<PendingTransition>& successor) {
  Result<void> result = [&]() -> Result<void> {
    auto held = store.lock();
    if (!held) return std::unexpected(std::move(held.error()));
    sqlite::Connection& conn = **held;
    // Each early return from here on leaves before the commit, so the artifact is not filed
    // without the change to the transition, nor the other way round.
    auto tx = sqlite::Transaction::begin(conn);
    if (!tx) return std::unexpected(std::move(tx.error()));
    // The SELECT yields no row when the account has no e-mail, so nothing is filed, and OR IGNORE
    // skips a row that the table already holds under a uniqueness rule. In both cases the
    // statement succeeds and the transition below is still changed.
    auto insert = conn.prepare(
        "INSERT OR IGNORE INTO refused_lineage (email, root, artifact)\n"
        "         SELECT email, ?1, ?2 FROM account WHERE id = 0 AND email IS NOT NULL");
    if (!insert) return std::unexpected(std::move(insert.error()));
    if (auto r = insert->bind_blob(1, root); !r) return r;
    if (auto r = insert->bind_blob(2, encode_refused_artifact(artifact)); !r) return r;
    if (auto r = insert->run(); !r) return r;
    if (successor) {
      // Uses the variant that takes a connection, because the lock is already held here and the
      // write has to join the open transaction.
      if (auto r = write_pending_transition(conn, local_vault_id, *successor); !r) return r;
    } else {
      auto del = conn.prepare(kDeleteTransition);
      if (!del) return std::unexpected(std::move(del.error()));
      if (auto r = del->bind(1, local_vault_id); !r) return r;
      if (auto r = del->run(); !r) return r;
    }
    return tx->commit();
  }();
  return noted(store, std::move(result));
}

}  // namespace tovel::sync

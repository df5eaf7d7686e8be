/*
 * Keeps each root's ancestry in the account store and checks the ancestry a relay presents.
 * record_root_lineage extends the predecessor's stored chain with the new root, saves it through
 * set_root_lineage and seals the same chain into a marker under a key derived from the new root's
 * key. certified_lineage_chain goes the other way: it opens the relay's markers with that
 * derivation and answers a chain when those it counts agree. Stored rows are keyed by account
 * email and root, so a chain saved under one email is not found under another.
 */
#include "features/sync/keys/lineage.hpp"

#include "components/sync_protocol/encoding.hpp"
#include "components/sync_protocol/kdf.hpp"
#include "components/sync_protocol/seal.hpp"
#include "features/sync/keys/wrapped.hpp"

namespace tovel::sync {
namespace {

Blob encode_chain(const LineageChain& chain) {
  sync_protocol::Writer w;
  w.varint(chain.size());
  for (const auto& id : chain) w.fixed(id);
  return std::move(w).take();
}

// Accepts exactly what encode_chain writes, a count and then that many 16-byte ids. A short read
// or bytes left over reject the whole value, so a truncated row never yields a partial chain.
std::optional<LineageChain> decode_chain(sync_protocol::ByteView bytes) {
  sync_protocol::Reader r(bytes);
  const std::size_t count = r.count(16);
  LineageChain chain;
  for (std::size_t i = 0; i < count && r.ok(); ++i) chain.push_back(r.fixed<16>());
  if (!r.ok() || !r.at_end()) return std::nullopt;
  return chain;
}

// `marker` borrows from the record or the vault list, so a candidate must not outlive them.
// `expected_predecessor` is the id the marker's chain must place just before its last one.
struct Candidate {
  sync_protocol::LineageSubject subject;
  const Bytes* marker;
  std::optional<RootId> expected_predecessor;
};

}  // namespace

Result<void> set_root_lineage(AccountStore& store, const Id16& root, const LineageChain& chain) {
  const Blob encoded = encode_chain(chain);
  // The lambda drops the statement and the store's lock on return, so note_write gets the result,
  // success or failure, with neither still held here. Without a signed-in email the SELECT yields
  // no row and the step still succeeds.
  Result<void> result = [&]() -> Result<void> {
    auto held = store.lock();
    if (!held) return std::unexpected(std::move(held.error()));
    auto stmt = (*held)->prepare(
        "INSERT INTO root_lineage (email, root, chain) SELECT email, ?1, ?2 FROM account WHERE id = 0 AND email IS NOT "
        "NULL ON CONFLICT(email, root) DO UPDATE SET chain = excluded.chain");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto r = stmt->bind_blob(1, root); !r) return std::unexpected(std::move(r.error()));
    if (auto r = stmt->bind_blob(2, encoded); !r) return std::unexpected(std::move(r.error()));
    auto ran = stmt->step();
    if (!ran) return std::unexpected(std::move(ran.error()));
    return {};
  }();
  store.note_write(result);
  return result;
}

Result<std::optional<LineageChain>> root_lineage(AccountStore& store, const Id16& root) {
  // The bytes are kept outside the block so that decoding runs after the lock is released.
  std::optional<Blob> stored;
  {
    auto held = store.lock();
    if (!held) return std::unexpected(std::move(held.error()));
    auto stmt = (*held)->prepare(
        "SELECT chain FROM root_lineage WHERE root = ?1 AND email = (SELECT email FROM account WHERE id = 0)");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto r = stmt->bind_blob(1, root); !r) return std::unexpected(std::move(r.error()));
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (*row) stored = stmt->column_bytes(0);
  }
  if (!stored) return std::nullopt;
  auto chain = decode_chain(*stored);
  if (!chain) return std::unexpected(AppError::sync("a stored lineage chain does not decode: bad encoding"));
  return chain;
}

Result<std::optional<sync_protocol::Bytes>> record_root_lineage(sync_protocol::KeyView wrapping_key,
                                                                AccountStore& store, const NewRootLineage& lineage,
                                                                sync_protocol::RandomBytes& random) {
  // Decoding comes first to tell two cases apart: a malformed wrapped root is an error, while a
  // well-formed one that does not open gives none.
  if (auto decoded = decode_wrapped_root(lineage.wrapped_root); !decoded) {
    return std::unexpected(std::move(decoded.error()));
  }
  // Key32 wipes itself on every way out.
  auto root_key = open_wrapped_root(wrapping_key, lineage.root, lineage.wrapped_root);
  if (!root_key) return std::nullopt;
  LineageChain chain;
  if (lineage.predecessor) {
    auto stored = root_lineage(store, *lineage.predecessor);
    if (!stored) return std::unexpected(std::move(stored.error()));
    // With [A, B] stored for predecessor B, new root C gets [A, B, C]; with nothing stored for B
    // it gets [B, C], and without a predecessor just [C].
    chain = *stored ? std::move(**stored) : LineageChain{*lineage.predecessor};
  }
  chain.push_back(lineage.root);
  if (chain.size() > sync_protocol::kLineageChainLimit) {
    // Drops the oldest ids, so the new root and its nearest ancestors stay: one id over the limit
    // removes just the first.
    chain.erase(chain.begin(), chain.end() - static_cast<std::ptrdiff_t>(sync_protocol::kLineageChainLimit));
  }
  // Filled before the chain is stored, so a failing random source leaves no row behind.
  sync_protocol::Nonce nonce{};
  if (auto filled = random.fill(nonce); !filled) {
    return std::unexpected(random_source_error("seal lineage marker: ", filled.error()));
  }
  if (auto stored = set_root_lineage(store, lineage.root, chain); !stored) {
    return std::unexpected(std::move(stored.error()));
  }
  const Key32 lineage_key = sync_protocol::derive_lineage_key(*root_key);
  return sync_protocol::seal_lineage_marker(lineage_key, nonce,
                                            sync_protocol::LineageMarker{lineage.subject, lineage.root, chain});
}

Result<std::optional<LineageChain>> certified_lineage_chain(const RootRecord& record, sync_protocol::KeyView root_key,
                                                            const std::vector<VaultIndexEntry>& vaults,
                                                            const VaultId& vault) {
  using sync_protocol::LineageSubjectKind;
  std::vector<Candidate> candidates;
  if (record.predecessor && record.predecessor_certificate) {
    candidates.push_back({{LineageSubjectKind::Root, *record.predecessor}, &*record.predecessor_certificate,
                          record.predecessor});
  }
  for (const auto& entry : vaults) {
    // The superseded vault's own root is what the chain must show before the new one.
    if (entry.superseded_by == vault && entry.superseded_by_certificate) {
      candidates.push_back({{LineageSubjectKind::Vault, entry.vault}, &*entry.superseded_by_certificate, entry.root});
    }
  }
  const Key32 lineage_key = sync_protocol::derive_lineage_key(root_key);
  std::optional<LineageChain> kept;
  for (const auto& c : candidates) {
    auto marker = sync_protocol::open_lineage_marker(lineage_key, c.subject, *c.marker);
    // A marker that opens but names another root as head is skipped too, and does not count as a
    // disagreement.
    if (!marker || marker->head != record.root) continue;
    const auto& chain = marker->chain;
    if (chain.empty()) return std::unexpected(AppError::lineage_uncertified());
    // For [A, B, C] the id compared is B. A chain of one id has no predecessor to compare, but
    // still takes part in the agreement check below.
    if (chain.size() >= 2 && (!c.expected_predecessor || chain[chain.size() - 2] != *c.expected_predecessor)) {
      return std::unexpected(AppError::lineage_uncertified());
    }
    // The first accepted chain is the reference and later ones must equal it in full: [A, B]
    // beside [B] is refused, not merged.
    if (!kept) {
      kept = chain;
    } else if (*kept != chain) {
      return std::unexpected(AppError::lineage_uncertified());
    }
  }
  if (kept && kept->size() >= 2) return kept;
  return std::nullopt;
}

}  // namespace tovel::sync

// The blob container upload of the test relay. The container is read here byte by byte rather than
// with the client's protocol library, so that a fault in the client's encoder cannot hide behind the
// same fault in the decoder.
#include "components/sync_protocol/sha256.hpp"
#include "support/relay/random_hex.hpp"
#include "support/relay/relay_blobs.hpp"

namespace tovel::test_relay {
namespace {

// A cursor over the body whose failure is sticky: once a read runs past the end, ok_ stays false,
// and the reads hand back zeros or empty strings instead of throwing. A parser can therefore read
// several fields in a row and test ok() afterwards, provided it does so before it trusts the
// result. It holds only a view, so the body must outlive it.
class ContainerReader {
 public:
  explicit ContainerReader(std::string_view bytes) : bytes_(bytes) {}
  bool ok() const { return ok_; }
  bool at_end() const { return at_ == bytes_.size(); }

  std::uint8_t byte() {
    if (at_ >= bytes_.size()) return fail(), 0;
    return static_cast<std::uint8_t>(bytes_[at_++]);
  }
  // Reads seven bits a byte, lowest group first, with the high bit meaning that more follow: 0x96
  // 0x01 is 22 + (1 << 7) = 150. If the tenth byte still asks for another, the read fails.
  std::uint64_t varint() {
    std::uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      const std::uint8_t b = byte();
      if (!ok_) return 0;
      v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return v;
    }
    return fail(), 0;
  }
  std::string take(std::uint64_t n) {
    // Comparing with what is left, rather than adding n to at_, keeps a huge length from wrapping
    // round; at_ never exceeds the size, so the subtraction cannot either.
    if (n > bytes_.size() - at_) return fail(), std::string();
    std::string out(bytes_.substr(at_, n));
    at_ += n;
    return out;
  }

 private:
  void fail() { ok_ = false; }
  std::string_view bytes_;
  std::size_t at_ = 0;
  bool ok_ = true;
};

json::Value page_numbers(const std::string& hex) {
  json::Value out = json::Value::array();
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(std::stoul(hex.substr(i, 2), nullptr, 16));
  return out;
}

}  // namespace

// Layout: a byte 1, a varint count, then for each entry 16 bytes of page, a kind byte, 24 bytes of
// nonce, a cut tag with its optional pairs, and the length-prefixed bytes. The container is taken
// whole or not at all. The two bytes 1 and 0 are a valid container with no entries.
std::optional<std::vector<PostedBlob>> read_blob_container(std::string_view body) {
  ContainerReader r(body);
  if (r.byte() != 1) return std::nullopt;
  const std::uint64_t count = r.varint();
  std::vector<PostedBlob> out;
  // The count comes from the body, so the loop also ends at the first failed read; otherwise a
  // short body claiming a vast count would keep adding empty entries.
  for (std::uint64_t i = 0; i < count && r.ok(); ++i) {
    PostedBlob blob;
    blob.page = to_hex(r.take(16));
    blob.kind = r.byte();
    blob.nonce = to_hex(r.take(24));
    const std::uint8_t has_cut = r.byte();
    if (has_cut > 1) return std::nullopt;
    if (has_cut == 1) {
      blob.cut = json::Value::object();
      const std::uint64_t actors = r.varint();
      for (std::uint64_t a = 0; a < actors && r.ok(); ++a) {
        const std::uint64_t actor = r.varint();
        blob.cut[std::to_string(actor)] = r.varint();
      }
    }
    blob.bytes = r.take(r.varint());
    // All entries must share the first one's kind: a container holds snapshots or compactions, not
    // both.
    if (blob.kind > 1 || (!out.empty() && out.front().kind != blob.kind)) return std::nullopt;
    out.push_back(std::move(blob));
  }
  // Catches a body that ended early as well as one with bytes left after the last entry.
  if (!r.ok() || !r.at_end()) return std::nullopt;
  return out;
}

// Updates the maps at once but only queues the database write, which flush_pending runs later. The
// closure copies the fields because the blob is moved into blobs_ at the end, and for the same
// reason current_ takes its seal before that move.
void BlobPlane::store_blob(Blob blob) {
  const auto key = std::make_pair(blob.page, blob.kind);
  if (store_) {
    pending_.push_back([page = blob.page, kind = blob.kind, seal = blob.seal, nonce = blob.nonce, cut = blob.cut.dump(),
                        bytes = blob.bytes](sqlite::Connection& conn) {
      // Replacing gives the row a new rowid: the last row of a page and kind is its current blob.
      auto stmt = conn.prepare(
          "INSERT OR REPLACE INTO sync_blobs (seal, page, kind, nonce, cut, bytes) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
      if (stmt && stmt->bind(1, std::string_view(seal)) && stmt->bind(2, std::string_view(page)) &&
          stmt->bind(3, std::int64_t{kind}) && stmt->bind(4, std::string_view(nonce)) &&
          stmt->bind(5, std::string_view(cut)) && stmt->bind_blob(6, std::string_view(bytes))) {
        (void)stmt->run();
      }
    });
  }
  current_[key] = blob.seal;
  blobs_[blob.seal] = std::move(blob);
}

// Drops the blob by seal but leaves current_ alone, so the caller must then either store a
// successor under the same page and kind or erase the entry. The queued delete runs before any
// insert queued after it, so storing the same seal again survives.
void BlobPlane::forget_blob(const std::string& seal) {
  blobs_.erase(seal);
  if (!store_) return;
  pending_.push_back([seal](sqlite::Connection& conn) {
    auto stmt = conn.prepare("DELETE FROM sync_blobs WHERE seal = ?1");
    if (stmt && stmt->bind(1, std::string_view(seal))) (void)stmt->run();
  });
}

// Runs the queued writes in the order they were made. The callers hold mutex_, which guards the
// queue and the maps.
void BlobPlane::flush_pending() {
  if (pending_.empty() || !store_) return;
  // A container of thousands of blobs is one transaction.
  store_->with_connection([&](sqlite::Connection& conn) {
    auto tx = sqlite::Transaction::begin_immediate(conn);
    for (const auto& write : pending_) write(conn);
    if (tx) (void)tx->commit();
  });
  pending_.clear();
}

Result<void> BlobPlane::attach(RelayStore& store) {
  std::lock_guard lock(mutex_);
  store_ = &store;
  return store.with_connection([&](sqlite::Connection& conn) -> Result<void> {
    // Rows load in rowid order and each overwrites current_ for its page and kind, so the newest
    // ends up current while older seals stay readable. The maps are filled directly, since
    // store_blob would queue every row to be written again.
    auto stmt = conn.prepare("SELECT seal, page, kind, nonce, cut, bytes FROM sync_blobs ORDER BY rowid");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) return {};
      auto cut = json::parse(stmt->column_text(4));
      Blob blob{stmt->column_text(1), static_cast<std::uint8_t>(stmt->column_int(2)), stmt->column_text(0),
                stmt->column_text(3), stmt->column_blob(5), cut ? std::move(*cut) : json::Value()};
      current_[{blob.page, blob.kind}] = blob.seal;
      blobs_[blob.seal] = std::move(blob);
    }
  });
}

// Runs inside handle, which already holds mutex_ and flushes the queued writes afterwards. Every
// entry gets an answer, but only those with the outcome "stored" change the maps or appear in the
// returned list.
BlobAnswer BlobPlane::post_blobs(const Request& request) {
  if (request.body.size() > kBlobContainerCap) return {413, "application/json", R"({"error":"container too large"})"};
  auto posted = read_blob_container(request.body);
  if (!posted) return {400, "application/json", R"({"error":"not a blob container"})"};
  json::Value answers = json::Value::array();
  std::vector<StoredBlob> stored;
  for (PostedBlob& entry : *posted) {
    const auto scripted = store_outcomes_.find(entry.page);
    const std::string outcome = scripted == store_outcomes_.end() ? "stored" : scripted->second;
    answers.push_back({{"page", page_numbers(entry.page)},
                       {"kind", entry.kind == 0 ? "snapshot" : "compaction"},
                       {"outcome", outcome}});
    // A scripted outcome other than "stored" leaves the page's present blob in place.
    if (outcome != "stored") continue;
    // The page's earlier blob of this kind gives way to the new one.
    if (const auto earlier = current_.find({entry.page, entry.kind}); earlier != current_.end()) {
      forget_blob(earlier->second);
    }
    // Built before the call below moves the nonce and bytes out of the entry, as it needs both the
    // nonce and the size.
    StoredBlob held{entry.page, entry.kind == 1, random_hex(16), entry.nonce, entry.bytes.size(), entry.cut};
    stored.push_back(held);
    store_blob({entry.page, entry.kind, held.seal, std::move(entry.nonce), std::move(entry.bytes), entry.cut});
  }
  json::Value body = {{"blobs", std::move(answers)}};
  return {200, "application/json", body.dump(), std::move(stored)};
}

void BlobPlane::put(StoredBlob blob, std::string bytes) {
  std::lock_guard lock(mutex_);
  const std::uint8_t kind = blob.compaction ? 1 : 0;
  if (const auto earlier = current_.find({blob.page, kind}); earlier != current_.end()) forget_blob(earlier->second);
  store_blob({std::move(blob.page), kind, std::move(blob.seal), std::move(blob.nonce), std::move(bytes), blob.cut});
  flush_pending();
}

// Turns an upload session into a blob. A refused or failed commit leaves the session as it was, so
// missing parts can still be sent and the commit tried again with the same token.
PartCommitAnswer BlobPlane::commit(const std::string& page, const std::string& token) {
  std::lock_guard lock(mutex_);
  // Checked before the sessions because a successful commit erases its session: a repeat for the
  // same page is "replayed", while the token used with another page is "refused".
  if (const auto done = committed_.find(token); done != committed_.end()) {
    return {done->second == page ? "replayed" : "refused", std::nullopt};
  }
  const auto it = sessions_.find(token);
  if (it == sessions_.end() || it->second.page != page) return {"refused", std::nullopt};
  const Session& session = it->second;
  std::string assembled;
  for (const auto& [offset, part] : session.parts) {
    // Parts are walked in offset order and each must start where the last ended. Four bytes at 0
    // and three at 4 give 7, which is then compared with total_len; a second part at 5 leaves a
    // gap.
    if (offset != assembled.size()) return {"missing_parts", std::nullopt};
    assembled += part;
  }
  if (assembled.size() != session.total_len) return {"missing_parts", std::nullopt};
  const auto digest = sync_protocol::sha256(
      sync_protocol::ByteView(reinterpret_cast<const std::uint8_t*>(assembled.data()), assembled.size()));
  json::Value numbers = json::Value::array();
  for (const auto b : digest) numbers.push_back(b);
  // The session keeps the client's hash as the JSON array it sent, so the digest is put in that
  // form to compare.
  if (numbers != session.sha256) return {"hash_mismatch", std::nullopt};
  json::Value nonce_numbers = session.nonce;
  std::string nonce;
  for (const auto& n : nonce_numbers) nonce += static_cast<char>(n.get<unsigned>());
  StoredBlob held{page, session.kind == "compaction", random_hex(16), to_hex(nonce), assembled.size(),
                  session.cut.is_object() ? session.cut : json::Value()};
  const std::uint8_t kind = held.compaction ? 1 : 0;
  if (const auto earlier = current_.find({page, kind}); earlier != current_.end()) forget_blob(earlier->second);
  store_blob({page, kind, held.seal, held.nonce, std::move(assembled), held.cut});
  committed_[token] = page;
  // session refers into this map entry, so it can be erased only after the last use of its fields.
  sessions_.erase(it);
  flush_pending();
  return {"committed", std::move(held)};
}

}  // namespace tovel::test_relay

/*
 * Keeps history blobs and asset bytes in memory and answers the requests that upload and read
 * them. An upload opens with a part session that hands out a token, gathers parts by offset under
 * it, and becomes readable only when the commit finds the parts whole and their SHA-256 as
 * declared. A sealed history item can also be put in one request. Reads answer binary frames cut
 * from the stored bytes. Public methods that touch this state take the mutex; the private handlers
 * run inside the lock `handle` holds and must not take it again.
 */
#include "support/relay/relay_history.hpp"

#include <charconv>

#include "components/sync_protocol/history.hpp"
#include "components/sync_protocol/sha256.hpp"
#include "kernel/json/strict_json.hpp"
#include "support/relay/random_hex.hpp"

namespace tovel::test_relay {
namespace {

// Reads the leading digits and gives 0 when there are none, so an empty query number counts as 0
// and "12x" as 12.
std::uint64_t number(std::string_view text) {
  std::uint64_t v = 0;
  std::from_chars(text.data(), text.data() + text.size(), v);
  return v;
}

// Joins a JSON array of byte values into raw bytes, [65, 66] into "AB"; anything but an array
// gives an empty string.
std::string raw_of(const json::Value& numbers) {
  std::string out;
  if (!numbers.is_array()) return out;
  for (const auto& n : numbers) out += static_cast<char>(n.get<unsigned>());
  return out;
}

HistoryAnswer json_answer(int status, const json::Value& body) { return {status, "application/json", body.dump()}; }

// The blob's path: everything up to the first suffix after the id.
std::string name_of(std::string_view path) {
  // No suffix here is the tail of another ("/blob-part" has a hyphen where "/part" has its slash),
  // so their order does not matter. "/vaults/v/assets/a/commit" gives "/vaults/v/assets/a", the
  // key that upload and read share.
  for (std::string_view suffix : {"/part-session", "/part", "/commit", "/blob-part"}) {
    if (path.ends_with(suffix)) return std::string(path.substr(0, path.size() - suffix.size()));
  }
  return std::string(path);
}

}  // namespace

bool HistoryPlane::serves(std::string_view path) {
  return path.starts_with("/vaults/") &&
         (path.find("/history-blobs/") != std::string_view::npos || path.find("/assets/") != std::string_view::npos);
}

HistoryAnswer HistoryPlane::handle(const Request& request) {
  const std::string_view path = request.path();
  const bool history = path.find("/history-blobs/") != std::string_view::npos;
  const std::string name = name_of(path);
  std::lock_guard lock(mutex_);
  if (path.ends_with("/part-session") && request.method == "POST") return open(request, name);
  if (path.ends_with("/part") && request.method == "PUT") return put_part(request);
  if (path.ends_with("/commit") && request.method == "POST") return commit(request, history);
  if (path.ends_with("/blob-part") && request.method == "GET" && !history) return asset_part(request, name);
  // What remains is the PUT, GET and DELETE of a whole history blob, which assets do not have.
  if (!history) return json_answer(405, {{"error", "method not allowed"}});
  if (request.method == "PUT") {
    const auto& body = request.body;
    auto sealed = sync_protocol::decode_sealed_history(
        {reinterpret_cast<const std::uint8_t*>(body.data()), body.size()});
    if (!sealed) return json_answer(400, {{"error", "not a sealed history item"}});
    // Stored split into nonce and sealed bytes, just as a committed upload is, so the read below
    // serves both alike. A second PUT under the name replaces the first.
    blobs_[name] = Blob{std::string(sealed->nonce.begin(), sealed->nonce.end()),
                        std::string(sealed->sealed.begin(), sealed->sealed.end())};
    return json_answer(200, json::Value::object());
  }
  const auto it = blobs_.find(name);
  if (it == blobs_.end()) return json_answer(404, {{"error", "no such blob"}});
  if (request.method == "DELETE") {
    blobs_.erase(it);
    return {204, "", ""};
  }
  if (request.method != "GET") return json_answer(405, {{"error", "method not allowed"}});
  const std::uint64_t offset = number(query_value(request.target, "offset").value_or("0"));
  std::string frame(1, '\1');
  // An offset right at the end counts as past it, so a reader that has taken all the bytes gets a
  // bare 1 in place of a piece. The check also keeps substr from throwing.
  if (offset >= it->second.bytes.size()) {
    append_varint(frame, 1);
    return {200, "application/octet-stream", frame};
  }
  // Cut short at the blob's end: 1,500,000 bytes read from offset 1,048,576 give the last 451,424.
  const std::string piece = it->second.bytes.substr(offset, kPieceBytes);
  append_varint(frame, 0);
  append_varint(frame, offset);
  append_varint(frame, it->second.bytes.size());
  frame += it->second.nonce;
  append_varint(frame, piece.size());
  frame += piece;
  return {200, "application/octet-stream", frame};
}

// Length and hash are only noted here and checked at commit. A session opened without a "sha256"
// can therefore take parts, but its complete parts end in "hash_mismatch".
HistoryAnswer HistoryPlane::open(const Request& request, const std::string& name) {
  auto body = json::parse(request.body);
  if (!body || !body->is_object() || !body->contains("total_len")) return json_answer(400, {{"error", "bad body"}});
  Upload upload{name, (*body)["total_len"].get<std::uint64_t>(), raw_of(body->value("sha256", json::Value())),
                raw_of(body->value("nonce", json::Value())), {}, 0, 0};
  if (const json::Value revision = body->value("revision", json::Value()); revision.is_object()) {
    upload.counter = revision.value("counter", std::uint64_t{0});
    upload.actor = revision.value("actor", std::uint64_t{0});
  }
  const std::string token = random_hex(12);
  uploads_[token] = std::move(upload);
  return json_answer(200, {{"token", token}});
}

HistoryAnswer HistoryPlane::put_part(const Request& request) {
  const auto token = query_value(request.target, "token");
  const auto offset = query_value(request.target, "offset");
  if (!token || !offset) return json_answer(400, {{"error", "token and offset"}});
  const auto it = uploads_.find(*token);
  // A committed token is refused like an unknown one, so its parts cannot change any more, though
  // `commit` still knows it.
  if (it == uploads_.end() || committed_.contains(*token)) return json_answer(410, {{"error", "upload expired"}});
  // Keyed by offset, so parts may arrive in any order and one sent again replaces the earlier.
  it->second.parts[number(*offset)] = request.body;
  return json_answer(200, json::Value::object());
}

HistoryAnswer HistoryPlane::commit(const Request& request, bool history) {
  auto body = json::parse(request.body);
  if (!body || !body->is_object() || !body->contains("token")) return json_answer(400, {{"error", "bad body"}});
  const std::string token = (*body)["token"].get<std::string>();
  const auto it = uploads_.find(token);
  if (it == uploads_.end()) return json_answer(410, {{"error", "upload expired"}});
  // Reached because a commit leaves the session in uploads_; were it erased there, a repeated
  // commit would get the 410 above.
  if (committed_.contains(token)) return json_answer(200, "replayed");
  std::string assembled;
  for (const auto& [offset, part] : it->second.parts) {
    // The map yields parts by rising offset, so each must begin where the bytes so far end: after
    // 4 bytes at 0 the next must be at 4, and 6 (a gap) or 3 (an overlap) fails.
    if (offset != assembled.size()) return json_answer(200, "missing_parts");
    assembled += part;
  }
  // Catches a missing last part, which leaves no gap for the loop to see.
  if (assembled.size() != it->second.total_len) return json_answer(200, "missing_parts");
  const auto digest =
      sync_protocol::sha256({reinterpret_cast<const std::uint8_t*>(assembled.data()), assembled.size()});
  if (std::string(digest.begin(), digest.end()) != it->second.sha256) return json_answer(200, "hash_mismatch");
  // Marked only after the checks, so a failed commit leaves the session open for the missing part
  // and another try.
  committed_.insert(token);
  if (history) {
    blobs_[it->second.name] = Blob{it->second.nonce, std::move(assembled)};
  } else {
    // One set of bytes is kept for each asset: committing another revision replaces it, and reads
    // of the old one are then refused.
    assets_[it->second.name] = AssetBlob{it->second.counter, it->second.actor, it->second.sha256.substr(0, 16),
                                         it->second.nonce, std::move(assembled)};
  }
  return json_answer(200, "committed");
}

void HistoryPlane::set_asset_part_bytes(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  asset_part_bytes_ = bytes == 0 ? kPieceBytes : bytes;
}

HistoryAnswer HistoryPlane::asset_part(const Request& request, const std::string& name) {
  const std::uint64_t counter = number(query_value(request.target, "counter").value_or(""));
  const std::uint64_t actor = number(query_value(request.target, "actor").value_or(""));
  const std::string seal = query_value(request.target, "seal").value_or("");
  const std::uint64_t offset = number(query_value(request.target, "offset").value_or("0"));
  std::string frame(1, '\1');
  const auto it = assets_.find(name);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string held_seal;
  if (it != assets_.end()) {
    // The query carries the seal as hex and the store holds it raw, so it is spelled out in lower
    // case to compare: the byte 0xa5 becomes "a5".
    for (const char c : it->second.seal) {
      held_seal += kHex[static_cast<unsigned char>(c) >> 4];
      held_seal += kHex[static_cast<unsigned char>(c) & 0x0f];
    }
  }
  // Counter, actor and seal must all match. The refusal still tells what is held: a 1, then a zero
  // byte for no asset, or a one byte with the held seal, length and nonce.
  if (it == assets_.end() || it->second.counter != counter || it->second.actor != actor || held_seal != seal) {
    append_varint(frame, 1);
    if (it == assets_.end()) {
      frame += '\0';
    } else {
      frame += '\1';
      frame += it->second.seal;
      append_varint(frame, it->second.bytes.size());
      frame += it->second.nonce;
    }
    return {200, "application/octet-stream", frame};
  }
  // Unlike a history read, an offset at or past the end is still answered 0, with an empty piece.
  const std::string piece = offset < it->second.bytes.size() ? it->second.bytes.substr(offset, asset_part_bytes_) : "";
  append_varint(frame, 0);
  frame += it->second.seal;
  append_varint(frame, offset);
  append_varint(frame, it->second.bytes.size());
  append_varint(frame, piece.size());
  frame += piece;
  return {200, "application/octet-stream", frame};
}

std::optional<HistoryPlane::CommittedAsset> HistoryPlane::committed_asset(const std::string& name) {
  std::lock_guard lock(mutex_);
  const auto it = assets_.find(name);
  if (it == assets_.end()) return std::nullopt;
  const AssetBlob& b = it->second;
  return CommittedAsset{b.counter, b.actor, b.seal, b.bytes.size(), b.nonce};
}

bool HistoryPlane::holds_blob(const std::string& name) {
  std::lock_guard lock(mutex_);
  return blobs_.contains(name);
}

}  // namespace tovel::test_relay

/*
 * Serves page blobs from maps in memory and lets a test script how the answers go wrong. handle
 * takes the lock, sends the request to the handler for its path, and flushes queued database
 * writes before it returns the answer. Large blobs arrive as a session with parts, which commit
 * later joins; reads look blobs up by seal. blobs_ holds blobs by seal, and current_ names the
 * newest seal for a page and kind. control sets the scripted faults, some of which last until
 * changed while others are used up by the next read.
 */
#include "support/relay/relay_blobs.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

#include "support/relay/random_hex.hpp"

namespace tovel::test_relay {
namespace {

// Turns digit pairs into raw bytes without throwing: a pair that starts with no hexadecimal digit
// gives a zero byte, and an odd last digit is dropped.
std::string unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    unsigned v = 0;
    std::from_chars(hex.data() + i, hex.data() + i + 2, v, 16);
    out += static_cast<char>(v);
  }
  return out;
}

std::string hex_of(const json::Value& numbers) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const auto& n : numbers) {
    const auto b = n.get<unsigned>();
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Reads leading digits only and yields 0 when there are none, so an offset that is not a number
// counts as offset 0.
std::uint64_t number(std::string_view text) {
  std::uint64_t v = 0;
  std::from_chars(text.data(), text.data() + text.size(), v);
  return v;
}

// /vaults/<vault>/pages/<page>/<what>: the page's hex.
std::string page_in(std::string_view path) {
  const auto at = path.find("/pages/");
  if (at == std::string_view::npos) return {};
  // Skips the 7 characters of "/pages/" and takes the 32 digits of the id, leaving off any
  // endpoint name after it.
  return std::string(path.substr(at + 7, 32));
}

// An optional version vector: a tag, then the count and (actor, seq) pairs in actor order.
void append_cut(std::string& out, const json::Value& cut) {
  if (!cut.is_object()) {
    out += '\0';
    return;
  }
  // JSON object keys come as text, where "10" sorts before "9"; this map puts the actors in
  // numeric order.
  std::map<std::uint64_t, std::uint64_t> entries;
  for (const auto& [name, seq] : cut.items()) {
    std::uint64_t actor = 0;
    if (std::from_chars(name.data(), name.data() + name.size(), actor).ec != std::errc() || !seq.is_number_unsigned()) {
      continue;
    }
    entries[actor] = seq.get<std::uint64_t>();
  }
  out += '\1';
  // Counted after the unusable entries were skipped, so the count matches the pairs written. The
  // cut {"9": 3, "10": 4} becomes the bytes 1, 2, 9, 3, 10, 4.
  append_varint(out, entries.size());
  for (const auto& [actor, seq] : entries) {
    append_varint(out, actor);
    append_varint(out, seq);
  }
}

BlobAnswer binary(std::string body) { return {200, "application/octet-stream", std::move(body)}; }
BlobAnswer json_answer(int status, const json::Value& body) { return {status, "application/json", body.dump()}; }

}  // namespace

// Writes seven bits a byte, lowest group first, and sets the high bit on all but the last: 300
// becomes 0xac 0x02, and 0 is a single zero byte.
void append_varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

// Returns the first parameter of that name, with its percent escapes decoded; a plus sign stays a
// plus sign. The name must be followed directly by an equals sign, so "tokens=1" does not answer
// for "token".
std::optional<std::string> query_value(std::string_view target, std::string_view name) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view rest = target.substr(q + 1);
  for (;;) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    if (pair.starts_with(name) && pair.size() > name.size() && pair[name.size()] == '=') {
      std::string value;
      const std::string_view raw = pair.substr(name.size() + 1);
      for (std::size_t i = 0; i < raw.size(); ++i) {
        // An escape needs two characters after the percent sign, so a value ending in "%4" keeps
        // it as written.
        if (raw[i] == '%' && i + 2 < raw.size()) {
          value += unhex(raw.substr(i + 1, 2));
          i += 2;
        } else {
          value += raw[i];
        }
      }
      return value;
    }
    if (amp == std::string_view::npos) return std::nullopt;
    rest = rest.substr(amp + 1);
  }
}

bool BlobPlane::serves(std::string_view path) {
  if (!path.starts_with("/vaults/")) return false;
  // The last alternative is the bare page path, which must end exactly after the 32 digits of the
  // id.
  return path.ends_with("/part-session") || path.ends_with("/part") || path.ends_with("/blob-part") ||
         path.ends_with("/blobs/read") || path.ends_with("/blobs") || (path.find("/pages/") != std::string_view::npos &&
                                           path.size() == path.find("/pages/") + 7 + 32);
}

// The handlers reached from here rely on this lock, so they must not call put, commit, raw or
// control, which lock mutex_ themselves. Flushing before the return means the writes have been run
// by the time the caller sees the answer.
BlobAnswer BlobPlane::handle(const Request& request) {
  std::lock_guard lock(mutex_);
  BlobAnswer answer = answer_request(request);
  flush_pending();
  return answer;
}

BlobAnswer BlobPlane::answer_request(const Request& request) {
  const std::string_view path = request.path();
  // The slash in each suffix keeps them apart: "/blob-part" does not end with "/part", so the
  // order of these tests does not matter.
  if (path.ends_with("/part-session") && request.method == "POST") return part_session(request, page_in(path));
  if (path.ends_with("/part") && request.method == "PUT") return put_part(request);
  if (path.ends_with("/blob-part") && request.method == "GET") return blob_part(request, page_in(path));
  if (path.ends_with("/blobs/read") && request.method == "POST") return blob_reads(request);
  if (path.ends_with("/blobs") && request.method == "POST") return post_blobs(request);
  if (request.method == "DELETE") {
    const std::string page = page_in(path);
    bool known = false;
    for (const auto& [seal, blob] : blobs_) known = known || blob.page == page;
    // A page with nothing but an open upload also counts as known.
    for (const auto& [token, session] : sessions_) known = known || session.page == page;
    if (!known) return json_answer(404, {{"error", "no such page"}});
    purged_.push_back(page);
    // The seals are gathered first because forget_blob erases from blobs_, which would invalidate
    // the loop's iterator.
    std::vector<std::string> seals;
    for (const auto& [seal, blob] : blobs_)
      if (blob.page == page) seals.push_back(seal);
    for (const auto& seal : seals) forget_blob(seal);
    // forget_blob does not touch current_, so both kinds of the page are removed here.
    std::erase_if(current_, [&](const auto& entry) { return entry.first.first == page; });
    return {204, "", ""};
  }
  return json_answer(405, {{"error", "method not allowed"}});
}

// Adds up the parts of open upload sessions only; committed blobs do not count towards the storage
// limit.
std::uint64_t BlobPlane::stored_bytes() const {
  std::uint64_t total = 0;
  for (const auto& [token, session] : sessions_)
    for (const auto& [offset, part] : session.parts) total += part.size();
  return total;
}

BlobAnswer BlobPlane::part_session(const Request& request, const std::string& page) {
  auto body = json::parse(request.body);
  if (!body || !body->is_object() || !body->contains("total_len")) return json_answer(400, {{"error", "bad body"}});
  Session session{page, (*body)["kind"].get<std::string>(), (*body)["total_len"].get<std::uint64_t>(),
                  (*body)["sha256"], (*body)["nonce"], {}, body->value("cut", json::Value())};
  // A scripted token is used for one session, after which tokens are random again.
  std::string token = next_token_ ? *std::exchange(next_token_, std::nullopt) : random_hex(12);
  sessions_[token] = std::move(session);
  return json_answer(200, {{"token", token}, {"expires_in", 3600}});
}

BlobAnswer BlobPlane::put_part(const Request& request) {
  const auto token = query_value(request.target, "token");
  const auto offset = query_value(request.target, "offset");
  if (!token || !offset) return json_answer(400, {{"error", "token and offset"}});
  const auto it = sessions_.find(*token);
  // Commit erases its session, so a part sent after the commit gets this answer too.
  if (it == sessions_.end()) return json_answer(410, {{"error", "upload expired"}});
  // The limit itself may be reached: with a limit of 10 and 6 bytes held, a part of 4 is accepted
  // and one of 5 is not.
  if (storage_limit_ && stored_bytes() + request.body.size() > *storage_limit_) {
    return json_answer(507, {{"error", "storage full"}});
  }
  // Keyed by offset, so sending a part again replaces it and parts may arrive in any order.
  it->second.parts[number(*offset)] = request.body;
  return json_answer(200, json::Value::object());
}

// The blob is found by its seal alone; the page from the path is not used. The answer is a byte 1,
// a status, the seal, the offset, the blob's full length and the length-prefixed part.
BlobAnswer BlobPlane::blob_part(const Request& request, const std::string&) {
  const auto seal = query_value(request.target, "seal");
  const auto offset = query_value(request.target, "offset");
  const auto it = seal ? blobs_.find(*seal) : blobs_.end();
  if (it == blobs_.end() || !offset) return json_answer(404, {{"error", "no such blob"}});
  const Blob& blob = it->second;
  const std::uint64_t at = number(*offset);
  std::string out(1, '\1');
  // The script names a part by index: with a part size of 4, offset 8 is part 2. It is cleared on
  // use, and the answer is status 1 with a zero byte for no new reference.
  if (replace_at_part_ && at / part_size_ == *replace_at_part_) {
    replace_at_part_.reset();
    append_varint(out, 1);
    out += '\0';
    return binary(std::move(out));
  }
  // A view, so the part is copied once: straight into the answer.
  std::string_view bytes = at < blob.bytes.size() ? std::string_view(blob.bytes).substr(at, part_size_) : std::string_view();
  std::string sealed = unhex(blob.seal);
  std::uint64_t reported_offset = at;
  std::uint64_t total = blob.bytes.size();
  // Taken and cleared in one step, so one answer is altered and the next is true again. The
  // changes are made to local copies; the stored blob keeps its own seal and bytes.
  const std::string tamper = std::exchange(tamper_, std::string());
  if (tamper == "seal") sealed[0] = static_cast<char>(sealed[0] ^ 1);
  if (tamper == "offset") reported_offset += 1;
  if (tamper == "total_len") total += 1;
  if (tamper == "empty") bytes = {};
  const std::string_view extra = tamper == "long" ? "xx" : "";
  out.reserve(64 + bytes.size() + extra.size());
  append_varint(out, 0);
  out += sealed;
  append_varint(out, reported_offset);
  append_varint(out, total);
  // The length includes the extra bytes, so a "long" answer is still well framed and differs only
  // in carrying two bytes too many.
  append_varint(out, bytes.size() + extra.size());
  out += bytes;
  out += extra;
  return binary(std::move(out));
}

// Describes a blob without its bytes. The field order differs from an inline answer in blob_reads,
// where the nonce comes before the cut and the length after it.
void BlobPlane::append_reference(std::string& out, const Blob& blob) {
  append_varint(out, blob.kind);
  out += unhex(blob.seal);
  append_varint(out, blob.bytes.size());
  append_cut(out, blob.cut);
  out += unhex(blob.nonce);
}

// Answers each ref with its page, its kind and a status: 0 carries the blob itself, 1 says it was
// replaced and may name the current one, 2 gives only a reference, and 3 carries nothing more.
BlobAnswer BlobPlane::blob_reads(const Request& request) {
  auto body = json::parse(request.body);
  if (!body || !body->is_object() || !body->contains("refs")) return json_answer(400, {{"error", "bad body"}});
  std::string out(1, '\1');
  const auto& refs = (*body)["refs"];
  // A scripted short answer leaves out the last entries, once.
  const std::size_t answered = refs.size() - std::min(refs.size(), std::exchange(read_short_, 0));
  append_varint(out, answered);
  // A scripted misnamed answer names another page or the other kind in its first entry, once.
  const json::Value misname = std::exchange(read_misname_, json::Value());
  for (std::size_t i = 0; i < answered; ++i) {
    const auto& ref = refs[i];
    const bool renamed = i == 0 && misname.is_object();
    out += unhex(renamed && misname.contains("page") ? misname["page"].get<std::string>() : hex_of(ref["page"]));
    const bool snapshot = ref["kind"] == "snapshot";
    // The comparison flips the kind when the script asks for it: a snapshot is normally 0 and
    // becomes 1, and a compaction goes from 1 to 0.
    append_varint(out, snapshot != (renamed && misname.value("other_kind", false)) ? 0 : 1);
    const auto it = blobs_.find(hex_of(ref["seal"]));
    // resnapshot uses up a count when called, so it stands last and is reached only for a snapshot
    // that is held.
    if (ref["kind"] == "snapshot" && it != blobs_.end() && resnapshot(it->second)) {
      // The page's snapshot slot changed since the ref was issued: the same blob under it now.
      append_varint(out, 1);
      out += '\1';
      append_reference(out, it->second);
      continue;
    }
    if (it == blobs_.end() || read_outcome_ == "replaced") {
      append_varint(out, 1);
      // An older seal of a page that holds a newer blob of the kind is answered with the new reference.
      const auto current = current_.find({hex_of(ref["page"]), static_cast<std::uint8_t>(ref["kind"] == "snapshot" ? 0 : 1)});
      const auto now = current == current_.end() ? blobs_.end() : blobs_.find(current->second);
      // A blob still held gets here only by the scripted "replaced", which names no successor;
      // neither does a page with no current blob of the kind.
      if (it != blobs_.end() || now == blobs_.end()) {
        out += '\0';
        continue;
      }
      out += '\1';
      append_reference(out, now->second);
      continue;
    }
    const Blob& blob = it->second;
    // Unlike the one-time faults, read_outcome_ applies to every read until control changes it.
    if (read_outcome_ == "cut_short") {
      append_varint(out, 3);
    } else if (read_outcome_ == "ranged") {
      append_varint(out, 2);
      append_reference(out, blob);
    } else {
      append_varint(out, 0);
      out += unhex(blob.seal);
      out += unhex(blob.nonce);
      append_cut(out, blob.cut);
      append_varint(out, blob.bytes.size());
      out += blob.bytes;
    }
  }
  return binary(std::move(out));
}

// With a count of 2, two reads of the page's snapshot are answered as replaced and the third is
// normal. Control never stores a zero, which the decrement would wrap round.
bool BlobPlane::resnapshot(const Blob& blob) {
  const auto left = resnapshots_.find(blob.page);
  if (left == resnapshots_.end()) return false;
  if (--left->second == 0) resnapshots_.erase(left);
  return true;
}

// Returns a copy, so the caller can use the bytes after the lock is released.
std::optional<std::string> BlobPlane::raw(std::string_view target) {
  const auto seal = query_value(target, "seal");
  std::lock_guard lock(mutex_);
  const auto it = seal ? blobs_.find(*seal) : blobs_.end();
  if (it == blobs_.end()) return std::nullopt;
  return it->second.bytes;
}

// GET reports the state, PUT plants a blob, and any other method changes the scripted settings. A
// rejected body is reported by setting error and returning null.
json::Value BlobPlane::control(std::string_view method, const json::Value& body, std::string& error) {
  std::lock_guard lock(mutex_);
  if (method == "GET") {
    json::Value sessions = json::Value::array();
    for (const auto& [token, s] : sessions_) {
      std::string assembled;
      bool contiguous = true;
      for (const auto& [offset, part] : s.parts) {
        // Joined in the same way as in commit, but a gap is only reported, and the parts held so
        // far are still shown.
        contiguous = contiguous && offset == assembled.size();
        assembled += part;
      }
      static constexpr char kDigits[] = "0123456789abcdef";
      std::string hex;
      for (const unsigned char c : assembled) {
        hex += kDigits[c >> 4];
        hex += kDigits[c & 15];
      }
      sessions.push_back({{"token", token}, {"page", s.page}, {"kind", s.kind}, {"total_len", s.total_len},
                          {"sha256", s.sha256}, {"nonce", s.nonce}, {"parts", s.parts.size()},
                          {"contiguous", contiguous}, {"bytes", hex}});
    }
    json::Value purged = json::Value::array();
    for (const auto& page : purged_) purged.push_back(page);
    json::Value stored = json::Value::array();
    // Goes through current_ rather than blobs_, so an older blob still held under its own seal is
    // not listed.
    for (const auto& [key, seal] : current_) {
      const auto found = blobs_.find(seal);
      if (found == blobs_.end()) continue;
      const Blob& blob = found->second;
      stored.push_back({{"page", blob.page}, {"kind", blob.kind == 0 ? "snapshot" : "compaction"}, {"seal", blob.seal},
                        {"nonce", blob.nonce}, {"size", blob.bytes.size()}});
    }
    return {{"sessions", std::move(sessions)}, {"purged", std::move(purged)}, {"blobs", std::move(stored)}};
  }
  if (!body.is_object()) {
    error = "an object";
    return nullptr;
  }
  if (method == "PUT") {
    // Any kind other than "compaction" counts as a snapshot. An earlier blob of the page stays
    // readable by its seal, since nothing is forgotten here as it is in put.
    Blob blob{body.value("page", std::string()), static_cast<std::uint8_t>(body.value("kind", std::string()) == "compaction"),
              body.value("seal", std::string()), body.value("nonce", std::string()), {}};
    if (body.contains("bytes")) {
      blob.bytes = unhex(body["bytes"].get<std::string>());
    } else {
      const auto size = body.value("size", std::uint64_t{0});
      const auto fill = body.value("fill", std::uint64_t{0});
      blob.bytes.resize(size);
      // A repeatable pattern that a test can compute for itself: with fill 5 the bytes begin 5,
      // 36, 67, and byte 9 is 284 & 0xff = 28.
      for (std::uint64_t i = 0; i < size; ++i) blob.bytes[i] = static_cast<char>((i * 31 + fill) & 0xff);
    }
    store_blob(std::move(blob));
    flush_pending();
    return json::Value::object();
  }
  // A field left out of the body keeps its present setting.
  if (body.contains("part_size")) part_size_ = body["part_size"].get<std::size_t>();
  if (body.contains("storage_limit")) storage_limit_ = body["storage_limit"].get<std::uint64_t>();
  if (body.contains("read_outcome")) read_outcome_ = body["read_outcome"].get<std::string>();
  if (body.contains("replace_at_part")) replace_at_part_ = body["replace_at_part"].get<std::uint64_t>();
  if (body.contains("tamper")) tamper_ = body["tamper"].get<std::string>();
  if (body.contains("next_token")) next_token_ = body["next_token"].get<std::string>();
  if (body.contains("read_short")) read_short_ = body["read_short"].get<std::size_t>();
  if (body.contains("read_misname")) read_misname_ = body["read_misname"];
  if (body.contains("resnapshot")) {
    // Changes only the pages named, with 0 ending a page's script. Settings handled above have
    // already taken effect if a count is rejected here.
    for (const auto& [page, count] : body["resnapshot"].items()) {
      if (!count.is_number_unsigned()) {
        error = "resnapshot maps pages to counts";
        return nullptr;
      }
      if (count.get<std::uint64_t>() == 0) {
        resnapshots_.erase(page);
      } else {
        resnapshots_[page] = count.get<std::uint64_t>();
      }
    }
  }
  if (body.contains("store_outcomes")) {
    // This map replaces the former one as a whole, so an empty object returns every page to
    // "stored".
    store_outcomes_.clear();
    for (const auto& [page, outcome] : body["store_outcomes"].items()) store_outcomes_[page] = outcome.get<std::string>();
  }
  return json::Value::object();
}

}  // namespace tovel::test_relay

/*
 * Answers batched sync requests from vault state held in memory, and carries changes to that state
 * into the relay's SQLite file. attach loads the file first; after that a batch is checked,
 * matched to its vault's owner, and answered in parts for pages, assets and history. Page changes
 * are queued on the answer and flushed in one transaction, while the asset and history logs stay
 * in memory. Served frames and summaries travel as markers whose stored text is spliced into the
 * reply. One mutex guards the state, the limits and the scripted faults that control calls set.
 */
#include "support/relay/relay_sync.hpp"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <string_view>
#include <utility>

#include "components/sync_protocol/envelope.hpp"
#include "components/sync_protocol/merkle.hpp"
#include "components/sync_protocol/sha256.hpp"
#include "support/relay/random_hex.hpp"
#include "support/relay/relay_blobs.hpp"
#include "support/relay/request_json.hpp"

namespace tovel::test_relay {
namespace {

// Lowercase digits only: ids are compared and looked up as text, and hex_of writes lowercase, so
// an uppercase spelling of the same id would match no key.
bool is_hex(std::string_view text, std::size_t digits) {
  if (text.size() != digits) return false;
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The hex of a byte array as the wire writes it (an array of numbers).
std::string hex_of(const json::Value& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  if (!bytes.is_array()) return out;
  for (const auto& b : bytes) {
    // An element that is a string or a list throws the JSON library's type error, which batch
    // answers with a 400.
    const auto v = b.get<unsigned>();
    // High half first: 171 is written as "ab", since 171 >> 4 is 10 and 171 & 15 is 11.
    out += kDigits[(v >> 4) & 15];
    out += kDigits[v & 15];
  }
  return out;
}

// The counter comes first in the pair, so comparing two pairs orders revisions: (4, 9) is older
// than (5, 1), and equal counters are settled by the actor. The write must have passed
// is_asset_write, because the members are read without a check.
std::pair<std::uint64_t, std::uint64_t> revision_of(const json::Value& write) {
  const json::Value& r = write["revision"];
  return {r["counter"].get<std::uint64_t>(), r["actor"].get<std::uint64_t>()};
}

// asset_reply and served_asset index these members directly, and indexing a const object by a
// missing key is undefined in the JSON library. A write that fails here has to be refused before
// either of them sees it.
bool is_asset_write(const json::Value& w) {
  if (!w.is_object() || !w.contains("asset") || !w["asset"].is_array() || w["asset"].size() != 16) return false;
  if (!w.contains("nonce") || !w["nonce"].is_array() || !w.contains("ciphertext") || !w["ciphertext"].is_array())
    return false;
  const json::Value r = w.value("revision", json::Value());
  return r.is_object() && r.contains("counter") && r["counter"].is_number_unsigned() && r.contains("actor") &&
         r["actor"].is_number_unsigned();
}

// An object's members live in a vector of pairs with a const key, which grows by copying every
// member: an object that gets members after a large one (a page's served frames, an answer's
// pages) is given its room first, so that the large one is never copied.
json::Value& with_room(json::Value& object, std::size_t members) {
  object.get_ref<json::Value::object_t&>().reserve(members);
  return object;
}

SyncReply refusal(int status, std::string_view error) { return {status, {{"error", std::string(error)}}}; }

// The highest seq a version vector names for an actor, 0 when it names none or is no object. With
// {"7": 12}, actor 7 gives 12 and actor 8 gives 0, so a walk of the frames past the result starts
// at the actor's first one.
std::uint64_t have_of(const json::Value& have, std::uint64_t actor) {
  if (!have.is_object()) return 0;
  const auto it = have.find(std::to_string(actor));
  return it == have.end() ? 0 : it->get<std::uint64_t>();
}

}  // namespace

// What one POST /sync works with: the vault's state as this device sees it, and whether that is the
// live state (kept in the database) or a forked copy.
struct SyncPlane::Answer {
  std::string vault;
  // Borrowed from vaults_ or from the fork's saved copy, so it may be used only while the plane's
  // mutex is held.
  VaultFrames* state = nullptr;
  bool live = true;
  // Page ids as hex text; the answer turns them into byte lists once all its pages have been
  // looked at.
  std::vector<std::string> truncated;
  std::vector<std::function<void(sqlite::Connection&)>> writes;  // to the file, once the answer is made
  std::uint64_t through_written = 0;  // the highest position the writes store, saved once after them
  // Borrowed from batch's argument for the length of one answer; the Answer that fill_slots makes
  // leaves it null.
  const AssetHeld* asset_held = nullptr;
  // The frames the answer serves and the summaries it carries, each standing in the reply as a
  // marker naming its index here: a poll serves tens of thousands, and copying their trees into the
  // reply and dumping them again cost more than the rest of the answer. The reply's text splices in
  // each one's stored text.
  std::vector<Spliced> served;
  // Kept here rather than in answer_batch so that batch can hand the tree to the reply's spent
  // member, to be freed after sending.
  std::optional<json::Value> request;  // the request's tree
};

struct SyncPlane::Spliced {
  // Shared: the reply is sent after the plane's lock is let go, and a summary may be forgotten by
  // a later upload in the same answer.
  std::shared_ptr<const std::string> text;
  // Null for a summary and for a run of frames. apply_scripts follows it to copy the envelope,
  // which it may do only under the lock.
  const StoredFrame* frame = nullptr;  // for a served frame
  // For a run of served frames: the part of `text` they are, and where they lie in their actor's
  // frames (looked at only under the lock, by a scripted fault that serves them altered).
  std::size_t from = 0;
  // A single frame and a summary keep the defaults of from and size, since they are spliced in
  // whole; a run sets both.
  std::size_t size = std::string::npos;
  // Set for runs only, together with the two members below: apply_scripts finds first_seq in this
  // list and copies count envelopes from there.
  const PageFrames::Seqs* seqs = nullptr;
  std::uint64_t first_seq = 0;
  std::uint64_t count = 0;
};

// An unknown actor gets a shared empty list, so that reading adds no entry. Callers check for an
// empty list before they take its first or last frame.
const SyncPlane::PageFrames::Seqs& SyncPlane::PageFrames::seqs(std::uint64_t actor) const {
  static const Seqs kNone;
  const auto it = actors_.find(actor);
  return it == actors_.end() ? kNone : it->second;
}

// Stores a frame, replacing one already at that actor and seq. Changes to a page's frames go
// through here because the cached summary and the actor's cached run are made from them; left in
// place, window would go on serving the old text and the old hashes. The other actors' runs stay
// good.
void SyncPlane::PageFrames::put(std::uint64_t actor, std::uint64_t seq, StoredFrame frame) {
  actors_[actor][seq] = std::move(frame);
  summary.reset();
  runs_.erase(actor);
}

// Joins one actor's frame texts with commas, once, and notes where each begins, so that a stretch
// of frames is served as one slice. With texts of 10, 12 and 8 bytes the joined text has 32 bytes
// and starts holds 0, 11, 24 and 33; the first two frames are the slice from 0 of size 24 - 1 - 0
// = 23, their comma included.
const SyncPlane::PageFrames::Run& SyncPlane::PageFrames::run(std::uint64_t actor) const {
  Run& run = runs_[actor];
  if (run.text) return run;
  const Seqs& frames = seqs(actor);
  std::size_t bytes = 0;
  // The extra byte is for the comma between frames.
  for (const auto& [seq, frame] : frames) bytes += frame.text->size() + 1;
  std::string text;
  text.reserve(bytes);
  run.starts.reserve(frames.size() + 1);
  for (const auto& [seq, frame] : frames) {
    if (!text.empty()) text += ',';
    run.starts.push_back(text.size());
    text += *frame.text;
  }
  // One entry more than there are frames: the end of frame i is then starts[i + 1] - 1 for the
  // last frame too, although no comma follows it.
  run.starts.push_back(text.size() + 1);
  run.text = std::make_shared<const std::string>(std::move(text));
  return run;
}

namespace {

// As the lowest 32-digit hex id this sorts before the other pages, so a sweep that begins from it
// walks all the rest.
constexpr std::string_view kRegistry = "00000000000000000000000000000000";

// A binary value never comes from parsing JSON, so it can only be a spliced text's marker; its
// subtype is the text's index in the answer's list.
template <class Piece>
json::Value splice_marker(std::vector<Piece>& served, Piece piece) {
  // The piece goes in before its index is taken. The list must not lose or reorder entries while
  // markers stand in a reply, since a marker knows its text only by index; a copied marker, as in
  // a page answered twice, splices the same text again.
  served.push_back(std::move(piece));
  return json::Value::binary({}, served.size() - 1);
}

template <class Piece, class Frame>
json::Value served_marker(std::vector<Piece>& served, const Frame& frame) {
  return splice_marker(served, Piece{frame.text, &frame});
}

// A text as the compact dump writes it. Plain printable ASCII stands as it is between its quotes;
// anything else (escapes, control or non-ASCII bytes) is left to the dump.
void write_text(const std::string& text, std::string& out) {
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and caught by the first comparison;
    // where it is unsigned, the second one catches them. Both ways non-ASCII text reaches the
    // dump.
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') {
      out += json::Value(text).dump();
      return;
    }
  }
  out += '"';
  out += text;
  out += '"';
}

// The reply as nlohmann's compact dump writes it, each marker standing for its spliced text. The
// scalars most answers are made of (the numbers of byte lists and hashes, member names) are written
// here: a dump of each made a serializer and a string per number.
template <class Piece>
void write_reply(const json::Value& value, const std::vector<Piece>& served, std::string& out, Splices& splices) {
  switch (value.type()) {
    case json::Value::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!std::exchange(first, false)) out += ',';
        write_text(it.key(), out);
        out += ':';
        write_reply(it.value(), served, out, splices);
      }
      out += '}';
      return;
    }
    case json::Value::value_t::number_unsigned: {
      char digits[24];
      // The largest 64-bit number has 20 digits, so the conversion cannot run out of room and its
      // error code is not looked at.
      const auto end = std::to_chars(digits, digits + sizeof digits, value.get<std::uint64_t>()).ptr;
      out.append(digits, end);
      return;
    }
    case json::Value::value_t::string:
      write_text(value.get_ref<const std::string&>(), out);
      return;
    case json::Value::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case json::Value::value_t::null:
      out += "null";
      return;
    case json::Value::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!std::exchange(first, false)) out += ',';
        write_reply(element, served, out, splices);
      }
      out += ']';
      return;
    }
    case json::Value::value_t::binary: {
      const Piece& piece = served.at(value.get_binary().subtype());
      // The text itself is not copied: the splice records how much of the reply is written so far,
      // which is where the text belongs. Because the reply is only appended to, the splices come
      // out in ascending order of position.
      splices.push_back({out.size(), piece.text, piece.from, piece.size});
      return;
    }
    default:
      // Signed and floating-point numbers, which few answers hold, take the library's own form.
      out += value.dump();
  }
}

// The way back from hex_of. The cast to unsigned char matters where char is signed: "ff" must
// become 255 and not -1.
json::Value numbers_of(std::string_view hex) {
  json::Value out = json::Value::array();
  for (const char b : from_hex(hex)) out.push_back(static_cast<unsigned char>(b));
  return out;
}

// A value that is no list gives no bytes; an element that cannot be read as a number throws, as in
// hex_of.
sync_protocol::Bytes bytes_of(const json::Value& numbers) {
  sync_protocol::Bytes out;
  if (!numbers.is_array()) return out;
  for (const auto& n : numbers) out.push_back(static_cast<std::uint8_t>(n.get<unsigned>()));
  return out;
}

// Always N bytes: a shorter list is filled up with zeros and a longer one cut off, so [1, 2] read
// as four bytes gives 1, 2, 0, 0.
template <std::size_t N>
std::array<std::uint8_t, N> fixed_of(const json::Value& numbers) {
  std::array<std::uint8_t, N> out{};
  const auto bytes = bytes_of(numbers);
  std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
  return out;
}

// The frame's bytes as devices hash them into their merkle forests: the envelope's encoding.
sync_protocol::Bytes frame_bytes(const json::Value& envelope) {
  // The hash of this encoding goes into the summary roots and the descent leaves. A field left out
  // or filled differently from the devices' own encoding would make equal frames look different.
  sync_protocol::Envelope e;
  e.vault = fixed_of<16>(envelope["vault"]);
  e.page = fixed_of<16>(envelope["page"]);
  e.actor = envelope["actor"].get<std::uint64_t>();
  e.seq = envelope["seq"].get<std::uint64_t>();
  // An uploaded envelope has had its kind checked by is_envelope, so the fallback matters only for
  // one read back from the file.
  e.kind = sync_protocol::parse_frame_kind(envelope["kind"].get<std::string>()).value_or(sync_protocol::FrameKind::Op);
  e.nonce = fixed_of<24>(envelope["nonce"]);
  e.ciphertext = bytes_of(envelope["ciphertext"]);
  return e.encode();
}

}  // namespace

// A page's state without making an entry for a page the vault does not hold.
const SyncPlane::PageFrames& SyncPlane::held(const VaultFrames& state, const std::string& page) {
  // Shared by all lookups that miss. window caches a summary on it like on any page, and that
  // stays right because no frame is ever put here.
  static const PageFrames kEmpty;
  const auto it = state.pages.find(page);
  return it == state.pages.end() ? kEmpty : it->second;
}

namespace {

// Names must be decimal actors read to their end and values unsigned: {"7": 12} and {} pass, while
// "7x", "-1" and an empty name do not. After this check have_of can read a value without meeting a
// wrong type.
bool is_version_vector(const json::Value& v) {
  if (!v.is_object()) return false;
  for (const auto& [name, seq] : v.items()) {
    std::uint64_t actor = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), actor);
    if (ec != std::errc() || end != name.data() + name.size() || !seq.is_number_unsigned()) return false;
  }
  return true;
}

// store_frame and frame_bytes index these members without looking, so an envelope is refused here
// before any of the batch is carried out. The elements of the byte lists are not looked at; one of
// the wrong type throws later, when it is read.
bool is_envelope(const json::Value& e) {
  if (!e.is_object()) return false;
  for (const char* key : {"vault", "page", "nonce", "ciphertext"})
    if (!e.contains(key) || !e[key].is_array()) return false;
  return e.contains("actor") && e["actor"].is_number_unsigned() && e.contains("seq") && e["seq"].is_number_unsigned() &&
         e.contains("kind") && e["kind"].is_string() &&
         sync_protocol::parse_frame_kind(e["kind"].get<std::string>()).has_value();
}

// Without a compaction, or with one whose cut is null, the floor is 0 and no seq counts as
// compacted.
std::uint64_t cut_of(const std::optional<json::Value>& cut, std::uint64_t actor) {
  return cut ? have_of(*cut, actor) : 0;
}

// Compares what two vectors say rather than how they are written: an actor at 0 equals an actor
// left out, so {"3": 5, "4": 0} matches {"3": 5}, and null matches {}. The order of the names does
// not matter either.
bool same_vector(const json::Value& a, const json::Value& b) {
  auto as_map = [](const json::Value& v) {
    std::map<std::string, std::uint64_t> out;
    if (v.is_object())
      for (const auto& [k, n] : v.items())
        if (n.is_number_unsigned() && n.get<std::uint64_t>() > 0) out[k] = n.get<std::uint64_t>();
    return out;
  };
  return as_map(a) == as_map(b);
}


}  // namespace

// Takes the store and the blob plane and rebuilds the page state from the file. The plane's mutex
// is taken before the store's, here as in flush, purge and vault_owner; code that took them the
// other way round could deadlock with these.
Result<void> SyncPlane::attach(RelayStore& store, BlobPlane& blobs) {
  std::lock_guard lock(mutex_);
  // Kept as plain pointers, so both objects have to outlive the plane's use of them.
  store_ = &store;
  blobs_ = &blobs;
  // Every row of a query, each handed to `each`; a false from it stops the load as a fault.
  const auto each_row = [](sqlite::Connection& conn, std::string_view sql, auto&& each) -> Result<void> {
    auto stmt = conn.prepare(sql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) return {};
      if (!each(*stmt)) return std::unexpected(AppError::sync("a stored row of the page plane is not JSON"));
    }
  };
  const auto u64 = [](const sqlite::Statement& s, int i) { return static_cast<std::uint64_t>(s.column_int(i)); };
  return store.with_connection([&](sqlite::Connection& conn) -> Result<void> {
    auto loaded = each_row(conn, "SELECT vault, through FROM sync_vaults", [&](const sqlite::Statement& s) {
      // The vault's position has its own row because purge deletes a page's frames and slots.
      // Taking the highest position still stored could go back and hand out numbers that a
      // device's cursor has already passed.
      vaults_[s.column_text(0)].through = u64(s, 1);
      return true;
    });
    if (!loaded) return loaded;
    loaded = each_row(conn, "SELECT vault, page, actor, seq, position, envelope FROM sync_frames",
                      [&](const sqlite::Statement& s) {
                        auto envelope = json::parse(s.column_text(5));
                        if (!envelope) return false;
                        // The position is the stored one, not a new one, so cursors that devices
                        // hold stay good across a restart. The hash is not in the file and is
                        // computed again from the envelope.
                        vaults_[s.column_text(0)].pages[s.column_text(1)].put(
                            u64(s, 2), u64(s, 3), stored_frame(std::move(*envelope), u64(s, 4)));
                        return true;
                      });
    if (!loaded) return loaded;
    loaded = each_row(conn, "SELECT vault, page, kind, seal, nonce, total_len, cut, position FROM sync_slots",
                      [&](const sqlite::Statement& s) {
                        auto cut = json::parse(s.column_text(6));
                        if (!cut) return false;
                        auto& page = vaults_[s.column_text(0)].pages[s.column_text(1)];
                        (s.column_text(2) == "compaction" ? page.compaction : page.snapshot) =
                            Slot{s.column_text(3), s.column_text(4), u64(s, 5), std::move(*cut), u64(s, 7)};
                        return true;
                      });
    if (!loaded) return loaded;
    return each_row(conn, "SELECT vault, page, prune_floor, acked FROM sync_page_marks", [&](const sqlite::Statement& s) {
      auto floor = json::parse(s.column_text(2));
      auto acked = json::parse(s.column_text(3));
      if (!floor || !acked) return false;
      // The marks are loaded after the slots, but neither depends on the other: the floor a
      // compaction set was saved in its own row by store_page_marks.
      auto& page = vaults_[s.column_text(0)].pages[s.column_text(1)];
      page.prune_floor = std::move(*floor);
      page.acked = std::move(*acked);
      return true;
    });
  });
}

// Prepares a frame once for all its later uses: the hash for summaries and descents, and the
// compact text that replies splice in and the file keeps.
SyncPlane::StoredFrame SyncPlane::stored_frame(json::Value envelope, std::uint64_t position) {
  StoredFrame out{std::move(envelope), position, {}, {}};
  // Read from out, since the parameter has been moved from by now.
  out.hash = sync_protocol::sha256(frame_bytes(out.envelope));
  out.text = std::make_shared<const std::string>(out.envelope.dump());
  return out;
}

// Looks up whose vault this is, in one query: its account, its write verifier, the account behind
// the token, and whether its root has moved on. With no store, a failed query or a vault that has
// no row, the default VaultOwner comes back.
SyncPlane::VaultOwner SyncPlane::vault_owner(const std::string& vault, std::string_view token) {
  VaultOwner out;
  if (!store_) return out;
  store_->with_connection([&](sqlite::Connection& conn) {
    auto owner = conn.prepare(
        "SELECT v.account, v.write_verifier, (SELECT account FROM sessions WHERE access_token = ?2), "
        "EXISTS (SELECT 1 FROM roots r WHERE r.root = v.root AND r.retired != 0 AND r.successor IS NOT NULL) "
        "FROM vaults v WHERE v.vault = ?1");
    if (!owner || !owner->bind(1, std::string_view(vault)) || !owner->bind(2, token)) return;
    auto row = owner->step();
    if (!row || !*row) return;
    // A token that belongs to no session gives null and counts as foreign, as does a session of
    // another account: a vault of account 3 is foreign to a token of account 5.
    out.foreign = owner->column_is_null(2) || owner->column_int(0) != owner->column_int(2);
    out.verifier = owner->column_optional_text(1);
    // Set only when the vault's root is retired and also names a successor; a root that is merely
    // retired does not count.
    out.replaced = owner->column_int(3) != 0;
  });
  return out;
}

// Picks the state a device works on. The one actor named by a fork gets the saved copy, for that
// vault alone, and live turns false so that its changes stay out of the file; any other device
// gets the live state, with an entry made for a vault not seen before.
SyncPlane::VaultFrames& SyncPlane::view(const std::string& vault, std::uint64_t actor, bool& live) {
  live = !(fork_ && fork_->vault == vault && fork_->actor == actor);
  return live ? vaults_[vault] : fork_->saved;
}

namespace {

// MAX keeps the stored position from going back: with 12 in the file, saving 9 leaves 12.
void save_through(sqlite::Connection& conn, const std::string& vault, std::uint64_t position) {
  auto stmt = conn.prepare_cached(
      "INSERT INTO sync_vaults (vault, through) VALUES (?1, ?2) "
      "ON CONFLICT (vault) DO UPDATE SET through = MAX(through, ?2)");
  if (stmt && stmt->bind(1, std::string_view(vault)) && stmt->bind_u64(2, position)) (void)stmt->run();
}

}  // namespace

// Gives a frame the vault's next position, puts it in memory at once and queues its row. The
// caller has already checked the envelope and decided that this seq may be stored; nothing here
// looks for a gap or a frame already held.
std::uint64_t SyncPlane::store_frame(Answer& answer, const std::string& page, const json::Value& envelope) {
  // Counted up before use, so the first position is 1 and a cursor of 0 means nothing seen yet.
  // Frames and slots of all the vault's pages share this one count.
  const std::uint64_t position = ++answer.state->through;
  const auto actor = envelope["actor"].get<std::uint64_t>();
  const auto seq = envelope["seq"].get<std::uint64_t>();
  StoredFrame stored = stored_frame(envelope, position);
  // The row keeps the text the frame is served as: encoding the envelope a second time and
  // compiling the row's statements for every frame were most of a large push's answer.
  std::shared_ptr<const std::string> text = stored.text;
  answer.state->pages[page].put(actor, seq, std::move(stored));
  // A forked copy lives in memory only; writing its frames would mix them into the live vault when
  // the relay next starts.
  if (!answer.live || !store_) return position;
  // Everything is captured by value because the write runs later, in flush; the text is shared,
  // not copied.
  answer.writes.push_back([vault = answer.vault, page, actor, seq, position, text](sqlite::Connection& conn) {
    auto frame = conn.prepare_cached(
        "INSERT OR REPLACE INTO sync_frames (vault, page, actor, seq, position, envelope) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    if (frame && frame->bind(1, std::string_view(vault)) && frame->bind(2, std::string_view(page)) &&
        frame->bind_u64(3, actor) && frame->bind_u64(4, seq) && frame->bind_u64(5, position) &&
        frame->bind(6, std::string_view(*text))) {
      (void)frame->run();
    }
  });
  answer.through_written = std::max(answer.through_written, position);
  return position;
}

// Replaces a page's snapshot or compaction slot and queues its row. The position the caller passed
// does not count, since the next one is given here; that is how a poll learns that a page with no
// new frames has changed.
void SyncPlane::store_slot(Answer& answer, const std::string& page, bool compaction, Slot slot) {
  slot.position = ++answer.state->through;
  if (answer.live && store_) {
    // The write takes its own copy of the slot, so it has to be queued before the slot is moved
    // into the page below.
    answer.writes.push_back([vault = answer.vault, page, compaction, slot](sqlite::Connection& conn) {
      auto stmt = conn.prepare_cached(
          "INSERT OR REPLACE INTO sync_slots (vault, page, kind, seal, nonce, total_len, cut, position) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
      const std::string cut = slot.cut.dump();
      if (stmt && stmt->bind(1, std::string_view(vault)) && stmt->bind(2, std::string_view(page)) &&
          stmt->bind(3, std::string_view(compaction ? "compaction" : "snapshot")) &&
          stmt->bind(4, std::string_view(slot.seal)) && stmt->bind(5, std::string_view(slot.nonce)) &&
          stmt->bind_u64(6, slot.total_len) && stmt->bind(7, std::string_view(cut)) && stmt->bind_u64(8, slot.position)) {
        (void)stmt->run();
      }
    });
    answer.through_written = std::max(answer.through_written, slot.position);
  }
  auto& frames = answer.state->pages[page];
  // Frames at or below a compaction's cut may be pruned: the cut is the page's floor.
  const bool floor = compaction && slot.cut.is_object();
  // Copied while slot still has its cut, which the next statement moves away. A null cut leaves
  // the floor as it was.
  if (floor) frames.prune_floor = slot.cut;
  (compaction ? frames.compaction : frames.snapshot) = std::move(slot);
  // Comes after the new floor is in place, because store_page_marks takes down the marks as they
  // stand when it is called.
  if (floor) store_page_marks(answer, page);
}

// Runs the queued writes in the order they were queued, so a slot or mark written twice in one
// answer ends as its last value. The caller holds the plane's mutex.
void SyncPlane::flush(Answer& answer) {
  if (answer.writes.empty() || !store_) return;
  // One transaction per answer: a push of thousands of frames is one write to the file.
  store_->with_connection([&](sqlite::Connection& conn) {
    auto tx = sqlite::Transaction::begin_immediate(conn);
    for (const auto& write : answer.writes) write(conn);
    // In the same transaction as the rows, so that a restart does not find frames above the
    // vault's recorded position and give their numbers out again.
    if (answer.through_written > 0) save_through(conn, answer.vault, answer.through_written);
    if (tx) (void)tx->commit();
  });
  answer.writes.clear();
  answer.through_written = 0;
}

// Moves an asset's record to a new position once its bytes are there, so that devices which
// already have the record are served it again, now with its blob. A record at 4 with next at 9
// moves to 9, and a device whose cursor stands at 8 sees it in its next poll. A vault or asset
// without a record is left alone.
void SyncPlane::asset_bytes_landed(const std::string& vault, const std::string& asset) {
  std::lock_guard lock(mutex_);
  const auto log = assets_.find(vault);
  if (log == assets_.end()) return;
  const auto entry = log->second.held.find(asset);
  if (entry != log->second.held.end()) entry->second.first = log->second.next++;
}

// Fills slots from stored blobs outside a batch, with an Answer of its own so that store_slot and
// flush work as they do there. It writes to the live state even while a fork is set. The trailing
// 0 is a position that store_slot replaces.
void SyncPlane::fill_slots(const std::string& vault, const std::vector<StoredBlob>& blobs) {
  if (blobs.empty()) return;
  std::lock_guard lock(mutex_);
  Answer answer;
  answer.vault = vault;
  answer.state = &vaults_[vault];
  for (const StoredBlob& blob : blobs) {
    store_slot(answer, blob.page, blob.compaction, {blob.seal, blob.nonce, blob.size, blob.cut, 0});
  }
  flush(answer);
}

// Forgets a page in memory and in the file, and tells whether memory held it. The vault's position
// stays where it is, so later writes still land past the cursors devices hold.
bool SyncPlane::purge(const std::string& vault, const std::string& page) {
  std::lock_guard lock(mutex_);
  auto& pages = vaults_[vault].pages;
  const bool held = pages.erase(page) > 0;
  if (store_) {
    store_->with_connection([&](sqlite::Connection& conn) {
      for (const char* table : {"sync_frames", "sync_slots", "sync_page_marks"}) {
        // A table name cannot be a bound value, so it is joined into the text; it comes from the
        // fixed list above.
        auto stmt = conn.prepare(std::string("DELETE FROM ") + table + " WHERE vault = ?1 AND page = ?2");
        if (stmt && stmt->bind(1, std::string_view(vault)) && stmt->bind(2, std::string_view(page))) (void)stmt->run();
      }
    });
  }
  return held;
}

// Queues a page's prune floor and last report as they are now. A change made after the call is not
// in the row, so callers set the marks first.
void SyncPlane::store_page_marks(Answer& answer, const std::string& page) {
  if (!answer.live || !store_) return;
  const PageFrames& frames = answer.state->pages[page];
  answer.writes.push_back([vault = answer.vault, page, floor = frames.prune_floor.dump(),
                           acked = frames.acked.dump()](sqlite::Connection& conn) {
    auto stmt = conn.prepare("INSERT OR REPLACE INTO sync_page_marks (vault, page, prune_floor, acked) VALUES (?1, ?2, ?3, ?4)");
    if (stmt && stmt->bind(1, std::string_view(vault)) && stmt->bind(2, std::string_view(page)) &&
        stmt->bind(3, std::string_view(floor)) && stmt->bind(4, std::string_view(acked))) {
      (void)stmt->run();
    }
  });
}

// Runs one batch from request to reply text under the plane's mutex: answer_batch builds the tree,
// flush saves what changed, and write_reply turns the tree into text and splices. The order
// matters, since writing the text needs the body, the served list and the frames all still in
// place.
SyncReply SyncPlane::batch(const Request& request, std::optional<std::uint64_t> actor, const BlobHeld& blob_held,
                           const AssetHeld& asset_held) {
  // A member of the wrong type deep in a request is the request's fault, not the relay's.
  std::lock_guard lock(mutex_);
  Answer answer;
  answer.asset_held = &asset_held;
  SyncReply reply;
  try {
    reply = answer_batch(request, actor, blob_held, answer);
  } catch (const json::Value::exception&) {
    reply = refusal(400, "a member of the batch has the wrong type");
  }
  // What the answer changed in memory is kept in the file, whether or not it finished.
  flush(answer);
  // Written under the lock: the markers point into the plane's frames. The texts they stand for go
  // out as they are, shared, so copying tens of megabytes into the reply is left out; the room for
  // the rest is made first.
  std::size_t frames_text = 0;
  for (const Spliced& piece : answer.served) frames_text += piece.text->size() + 1;
  // The spliced texts do not land in this string; their size is only a measure for the rest of the
  // reply. With 4,000,000 bytes of them, room for 1,004,096 is made.
  reply.text.reserve(frames_text / 4 + 4096);
  reply.splices.reserve(answer.served.size());
  write_reply(reply.body, answer.served, reply.text, reply.splices);
  struct Spent {
    json::Value reply;
    std::optional<json::Value> request;
    std::vector<Spliced> served;
  };
  // Moved out only now, after write_reply has read the body and the list. What is sent is the text
  // and its splices, which hold their own share of the stored texts; the frame pointers in the
  // list are not followed once the lock is gone.
  reply.spent = std::make_shared<Spent>(std::move(reply.body), std::move(answer.request), std::move(answer.served));
  return reply;
}

// Checks come in a fixed order: method, session, headers, the shape of the body, then the vault's
// owner and the write capability. The vault's state is first touched after all of them, so a batch
// refused by one leaves no page, asset or history record changed.
SyncReply SyncPlane::answer_batch(const Request& request, std::optional<std::uint64_t> actor,
                                  const BlobHeld& blob_held, Answer& answer) {
  if (request.method != "POST") return refusal(405, "method not allowed");
  if (!actor) return refusal(401, "unauthorized");
  const auto write = request.header("tovel-vault-write");
  const auto root = request.header("tovel-vault-root");
  if (!write || !is_hex(*write, 64) || !root || (*root != "unbound" && !is_hex(*root, 32))) {
    return refusal(400, "vault headers");
  }
  // A reference to the tree kept in the answer, not a copy: the checks and the handlers below read
  // it in place.
  std::optional<json::Value>& body = answer.request = read_request_json(request.body);
  if (!body || !body->is_object() || !body->contains("vault") || !(*body)["vault"].is_array() ||
      (*body)["vault"].size() != 16 || !body->contains("pages") || !(*body)["pages"].is_array()) {
    return refusal(400, "not a batch request");
  }
  static constexpr std::string_view kModes[] = {"poll", "push", "sweep_start", "sweep_continue", "targeted"};
  if (!body->contains("mode") || !(*body)["mode"].is_string() ||
      std::find(std::begin(kModes), std::end(kModes), (*body)["mode"].get<std::string>()) == std::end(kModes)) {
    return refusal(400, "a batch names one of the five modes");
  }
  for (const auto& entry : (*body)["pages"]) {
    if (!entry.is_object() || !entry.contains("page") || !entry["page"].is_array() || entry["page"].size() != 16) {
      return refusal(400, "a page entry names its page");
    }
    if (entry.contains("upload") && entry["upload"].is_array()) {
      for (const auto& e : entry["upload"])
        if (!is_envelope(e)) return refusal(400, "an uploaded frame is not an envelope");
    }
    // Looked at in place: copying each page's vectors out of the request cost a tree per page.
    const auto member = [&](const char* key, const char* inner) -> const json::Value* {
      // Looked up with find, because indexing a const object by a name it lacks is undefined in
      // the JSON library. A member that is absent or no object gives a null pointer and is not
      // checked further.
      const auto outer = entry.find(key);
      if (outer == entry.end() || !outer->is_object()) return nullptr;
      if (!inner) return &*outer;
      const auto found = outer->find(inner);
      return found == outer->end() ? nullptr : &*found;
    };
    // The second name reaches one level down: descent.want, descent.from and compaction.cut are
    // vectors inside a member, while report and have are vectors themselves.
    for (const auto& [key, inner] : {std::pair<const char*, const char*>{"report", nullptr},
                                     {"have", nullptr},
                                     {"descent", "want"},
                                     {"descent", "from"},
                                     {"compaction", "cut"}}) {
      const json::Value* vector = member(key, inner);
      // A null vector passes as one left out: have_of reads it as 0 for any actor, and store_slot
      // does not take a floor from it.
      if (vector && !vector->is_null() && !is_version_vector(*vector)) {
        return refusal(400, "a version vector maps actors to seqs");
      }
    }
  }
  if (body->contains("assets") && (*body)["assets"].is_object() && (*body)["assets"].contains("writes") &&
      (*body)["assets"]["writes"].is_array()) {
    for (const auto& w : (*body)["assets"]["writes"])
      if (!is_asset_write(w)) return refusal(400, "an asset write names its asset, revision, nonce and ciphertext");
  }
  const std::string vault = hex_of((*body)["vault"]);
  const auto authorization = request.header("authorization");
  // Skips the seven characters of the scheme and its space. The view points into authorization,
  // which has to live as long as the token is used.
  const std::string_view token =
      authorization && authorization->starts_with("Bearer ") ? std::string_view(*authorization).substr(7) : "";
  const VaultOwner owner = vault_owner(vault, token);
  // A vault another account created is not this account's to read or write.
  if (owner.foreign) return {200, {{"verdict", "foreign_vault"}}};
  // A generation whose root moved on to a successor is gone: its devices are told to rejoin.
  if (owner.replaced) return {410, {{"error", "this vault's root was retired in favour of its successor"}}};
  // The write verifier is the SHA-256 of the write capability the header carries.
  if (const auto& verifier = owner.verifier) {
    // The hash is taken over the 32 decoded bytes, not over the 64 digits of the header, which
    // would give another digest.
    const std::string capability = from_hex(*write);
    const auto digest = sync_protocol::sha256(sync_protocol::ByteView(
        reinterpret_cast<const std::uint8_t*>(capability.data()), capability.size()));
    if (sync_protocol::encode_hex32(digest) != *verifier) return {200, {{"verdict", "write_refused"}}};
  }
  const bool has_history = body->contains("history") && (*body)["history"].is_object();
  // Scripted by withhold: batches that carry history writes are turned away whole, with no page,
  // asset or history write stored. One that carries none passes and does not use up the count, so
  // a count of 2 hits the next two that do write.
  if (has_history && withhold_ > 0 && (*body)["history"].contains("writes") &&
      (*body)["history"]["writes"].is_array() && !(*body)["history"]["writes"].empty()) {
    --withhold_;
    return {200, {{"verdict", "push_withheld"}}};
  }
  answer.vault = vault;
  answer.state = &view(vault, *actor, answer.live);
  const std::string mode = body->value("mode", std::string("targeted"));
  json::Value reply = mode == "sweep_start" || mode == "sweep_continue" ? sweep_answer(*body, answer)
                                                                         : frames_answer(*body, answer);
  const bool sweep = mode == "sweep_start" || mode == "sweep_continue";
  const bool has_assets = body->contains("assets") && (*body)["assets"].is_object();
  // Assets are left unanswered, and their writes not stored, when the page part was withheld or
  // refused. A sweep gets an asset part even if it asked for none, so that its walk covers the
  // assets too.
  if (reply["verdict"] == "ok" && (has_assets || sweep)) {
    reply["assets"] = asset_reply(has_assets ? (*body)["assets"] : json::Value::object(), answer, sweep,
                                  mode == "sweep_start");
  }
  // A sweep has had its history part from sweep_answer. The last argument tells whether the
  // generation named in the root header has a history plane; script can take it away.
  if (reply["verdict"] == "ok" && has_history && mode != "sweep_start" && mode != "sweep_continue") {
    reply["history"] = history_reply((*body)["history"], (*body)["vault"], blob_held, !no_plane_.contains(*root));
  }
  return {200, std::move(reply)};
}

namespace {

// A changed page's entry, made in place rather than copied out of a list of its members.
json::Value changed_entry(const std::string& page, json::Value server_vv) {
  json::Value entry = json::Value::object();
  with_room(entry, 2);
  entry["page"] = numbers_of(page);
  entry["server_vv"] = std::move(server_vv);
  return entry;
}

}  // namespace

// Answers poll, push and targeted batches. The checks that can turn the batch away come first,
// before any upload is stored; then the listed pages are answered in the request's order, and a
// poll adds the changed pages and the registry stream.
json::Value SyncPlane::frames_answer(const json::Value& request, Answer& answer) {
  const std::string mode = request.value("mode", std::string("targeted"));
  VaultFrames& state = *answer.state;
  // The registry's frames past a cursor, in the order they were stored and not actor by actor: a
  // frame of actor 2 at position 5 goes before one of actor 1 at position 6. Positions are given
  // out once, so no frame hides another in the map.
  auto registry_frames_after = [&](std::uint64_t after) {
    json::Value frames = json::Value::array();
    std::map<std::uint64_t, const StoredFrame*> by_position;
    if (const auto it = state.pages.find(std::string(kRegistry)); it != state.pages.end()) {
      for (const auto& [actor, seqs] : it->second.actors())
        for (const auto& [seq, frame] : seqs)
          if (frame.position > after) by_position.emplace(frame.position, &frame);
    }
    for (const auto& [position, frame] : by_position) frames.push_back(served_marker(answer.served, *frame));
    return frames;
  };
  if (mode == "poll") {
    const auto after = request.value("after", std::uint64_t{0});
    // A cursor equal to through is up to date; one beyond it was not given out by this state, as
    // can happen when a device is switched to a fork taken earlier. At through 10, a cursor of 10
    // is answered and 11 is not.
    if (after > state.through) return {{"verdict", "cursor_over_advanced"}};
  }
  if (mode == "push") {
    const auto registry_at = request.value("registry_at", std::uint64_t{0});
    // A push is stored only if the device has seen the whole registry. Otherwise it gets the
    // frames it lacks and none of its uploads are kept, so it can take them in and push again.
    json::Value unseen = registry_frames_after(registry_at);
    // Read and cleared in one step, so a scripted withholding touches a single push, even one that
    // would have been withheld anyway.
    const std::optional<std::uint64_t> scripted = std::exchange(withhold_at_, std::nullopt);
    if (!unseen.empty() || scripted) {
      json::Value registry = {{"page", numbers_of(kRegistry)}};
      const PageFrames& frames = held(state, std::string(kRegistry));
      json::Value ignored = json::Value::object();
      // Despite its name, ignored supplies the vector and the summary below. The empty entry keeps
      // window from making a download of its own.
      window(std::string(kRegistry), frames, json::Value::object(), answer, ignored);
      registry["download"] = std::move(unseen);
      registry["server_vv"] = ignored["server_vv"];
      registry["summary"] = ignored["summary"];
      registry["has_snapshot"] = false;
      return {{"verdict", "push_withheld"},
              {"registry_seq", scripted.value_or(state.through)},
              {"pages", json::Value::array({registry})}};
    }
  }
  json::Value pages = json::Value::array();
  bool registry_listed = false;
  for (const auto& entry : request["pages"]) {
    const std::string page = hex_of(entry["page"]);
    // A dropped page is skipped whole, its upload included. This comes before registry_listed is
    // set, so a poll whose registry entry is dropped still gets the registry stream appended at
    // the end.
    if (drop_.erase(page) > 0) continue;
    registry_listed = registry_listed || page == kRegistry;
    pages.push_back(page_result(entry, answer));
    // Copies the finished entry, markers and all, so the upload is not carried out a second time.
    if (twice_.erase(page) > 0) pages.push_back(pages.back());
    if (const auto stray = strays_.find(page); stray != strays_.end()) {
      json::Value extra = pages.back();
      extra["page"] = numbers_of(stray->second);
      pages.push_back(std::move(extra));
      strays_.erase(stray);
    }
  }
  // Taken after the pages are answered, so it already counts the positions given to this batch's
  // own uploads.
  json::Value reply = {{"verdict", "ok"}, {"through", state.through}};
  with_room(reply, 8);
  if (mode == "poll") {
    const auto after = request.value("after", std::uint64_t{0});
    json::Value changed = json::Value::array();
    for (const auto& [page, frames] : state.pages) {
      if (page == kRegistry) continue;
      // Each actor's newest frames first, and no further than the first one past the cursor: walking
      // every frame of every page (a cache miss each) was most of a large poll's answer.
      bool moved = std::any_of(frames.actors().begin(), frames.actors().end(), [&](const auto& actor) {
        return std::any_of(actor.second.rbegin(), actor.second.rend(),
                           [&](const auto& seq) { return seq.second.position > after; });
      });
      // A page a device sent as a snapshot alone has changed just as much.
      for (const auto* slot : {&frames.snapshot, &frames.compaction}) moved = moved || (*slot && (*slot)->position > after);
      if (!moved) continue;
      changed.push_back(changed_entry(page, server_vector(page, frames, answer)));
    }
    // Scripted: listed as changed in this poll whether or not anything moved.
    for (const auto& page : std::exchange(changed_, {})) {
      changed.push_back(changed_entry(page, server_vector(page, held(state, page), answer)));
    }
    reply["changed"] = std::move(changed);
    // A device that reports nothing of the registry is still served the stream past its cursor.
    if (!registry_listed) {
      json::Value registry = json::Value::object();
      // The empty entry asks for no download, which leaves the next lines free to set the stream
      // by position. Served per actor as other pages are, it could not follow the poll's cursor.
      window(std::string(kRegistry), held(state, std::string(kRegistry)), json::Value::object(), answer, registry);
      registry["page"] = numbers_of(kRegistry);
      registry["download"] = registry_frames_after(after);
      apply_scripts(std::string(kRegistry), registry, answer);
      pages.push_back(std::move(registry));
    }
  }
  reply["pages"] = std::move(pages);
  // Built last, because page_result and server_vector add to the list while the pages and the
  // changed entries are made.
  json::Value truncated = json::Value::array();
  for (const auto& page : answer.truncated) truncated.push_back(numbers_of(page));
  reply["truncated"] = std::move(truncated);
  return reply;
}

// Walks the vault's pages in id order, some per answer. The capture taken at the start is sent
// back by the device with each step, so that pages first written during the walk do not stretch
// it. Pages come with vector and summary but no frames; the device asks for those in another mode.
json::Value SyncPlane::sweep_answer(const json::Value& request, Answer& answer) {
  VaultFrames& state = *answer.state;
  const bool start = request.value("mode", std::string()) == "sweep_start";
  if (!start && (!request.contains("capture") || !request["capture"].is_number_unsigned() || !request.contains("from") ||
                 !request["from"].is_array())) {
    return {{"verdict", "refused"}, {"sentence", "a sweep continues from its capture and page"}};
  }
  const std::uint64_t capture = start ? state.through : request["capture"].get<std::uint64_t>();
  const std::string from = start ? std::string(kRegistry) : hex_of(request["from"]);
  json::Value pages = json::Value::array();
  auto result_of = [&](const std::string& page) {
    json::Value result = json::Value::object();
    window(page, held(state, page), json::Value::object(), answer, result);
    result["page"] = numbers_of(page);
    return result;
  };
  if (start) pages.push_back(result_of(std::string(kRegistry)));
  // Pages that held something at the capture, in id order after `from`.
  std::vector<std::string> listed;
  for (const auto& [page, frames] : state.pages) {
    // The page in from was the last one listed by the answer before, so the walk goes on strictly
    // after it. The registry was served at the start.
    if (page == kRegistry || page <= from) continue;
    // One frame or slot stored by the capture is enough. With a capture of 20, a page whose only
    // frame is at 21 is left out here, and a poll from 20 lists it as changed.
    bool held = (frames.snapshot && frames.snapshot->position <= capture) ||
                (frames.compaction && frames.compaction->position <= capture);
    for (const auto& [actor, seqs] : frames.actors())
      for (const auto& [seq, frame] : seqs) held = held || frame.position <= capture;
    if (held) listed.push_back(page);
  }
  const std::size_t count = std::min(listed.size(), pages_per_answer_);
  for (std::size_t i = 0; i < count; ++i) {
    // The page still counts towards this answer and next still moves past it, so a dropped page is
    // missing from the whole walk.
    if (drop_.erase(listed[i]) > 0) continue;
    pages.push_back(result_of(listed[i]));
  }
  json::Value reply = {{"verdict", "ok"}, {"capture", capture}, {"through", state.through}};
  with_room(reply, 8);
  // Null ends the walk. With five pages listed and two per answer, next is the second page; when
  // the count reaches the end of the list there is nothing left to ask for.
  reply["next"] = count < listed.size() && count > 0 ? numbers_of(listed[count - 1]) : json::Value(nullptr);
  reply["pages"] = std::move(pages);
  json::Value truncated = json::Value::array();
  for (const auto& page : answer.truncated) truncated.push_back(numbers_of(page));
  reply["truncated"] = std::move(truncated);
  reply["history"] = request.contains("history") && request["history"].is_object()
                       ? history_sweep_reply(request["history"], request["vault"])
                       : json::Value{{"keys", json::Value::array()}, {"capture", capture}, {"next", nullptr}};
  return reply;
}

// Lists the keys of stored history records in key order, for a walk over several answers that is
// bounded by the capture.
json::Value SyncPlane::history_sweep_reply(const json::Value& plane, const json::Value& vault) {
  // The log's key is the vault's byte list as JSON text, not the hex id that vaults_ uses; script
  // spells it the same way when it drops records.
  const HistoryLog& log = history_[vault.dump()];
  // The walk sees the records stored by its capture point, taken at its first answer.
  const std::uint64_t capture = plane.contains("capture") && plane["capture"].is_number_unsigned()
                                    ? plane["capture"].get<std::uint64_t>()
                                    : log.next - 1;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> from;
  if (plane.contains("from") && plane["from"].is_object()) {
    from = std::pair{plane["from"].value("actor", std::uint64_t{0}), plane["from"].value("seq", std::uint64_t{0})};
  }
  json::Value keys = json::Value::array();
  json::Value next = nullptr;
  // Goes on from the first key after the last one served, which works even if that record has been
  // deleted since.
  for (auto it = from ? log.rows.upper_bound(*from) : log.rows.begin(); it != log.rows.end(); ++it) {
    if (it->second.first > capture) continue;
    // Reached only when one more record would follow a full page, so a next is never given for an
    // empty remainder: at a page size of 2, two records end with null and three give the second
    // key.
    if (keys.size() == history_page_size_) {
      next = keys.back();
      break;
    }
    keys.push_back({{"actor", it->first.first}, {"seq", it->first.second}});
  }
  return {{"keys", std::move(keys)}, {"capture", capture}, {"next", std::move(next)}};
}
// Carries out writes, then deletes, then the read past the cursor, so the records served already
// reflect this request's own changes. Without a plane nothing is stored or deleted, and no
// position is named.
json::Value SyncPlane::history_reply(const json::Value& plane, const json::Value& vault, const BlobHeld& blob_held,
                                     bool has_plane) {
  HistoryLog& log = history_[vault.dump()];
  json::Value reply = json::Value::object();
  static const json::Value kNone;
  const json::Value& writes = plane.contains("writes") ? plane["writes"] : kNone;
  if (writes.is_array() && !writes.empty()) {
    json::Value results = json::Value::array();
    for (const auto& row : writes) {
      const auto key = std::pair{row["actor"].get<std::uint64_t>(), row["seq"].get<std::uint64_t>()};
      const auto it = log.rows.find(key);
      std::string outcome = "stored";
      const bool names_blob = row.contains("blob") && row["blob"].is_array();
      const auto scripted = write_outcomes_.find(key);
      if (!has_plane) {
        outcome = "deferred";
      } else if (scripted != write_outcomes_.end()) {
        // Scripted outcomes are not used up: the key keeps its outcome, and its record stays out,
        // until script sets a new list.
        outcome = scripted->second;
      } else if (names_blob && blob_held &&
          !blob_held("/vaults/" + hex_of(vault) + "/history-blobs/" + hex_of(row["blob"]))) {
        outcome = "missing_blob";
      } else if (it == log.rows.end()) {
        // Sending the same record again falls through all branches and is answered as stored,
        // without a new position. The same key with different content is refused below and the
        // first record stays.
        log.rows.emplace(key, std::pair{log.next++, row});
      } else if (it->second.second != row) {
        outcome = "refused";
      }
      json::Value result = {{"actor", key.first}, {"seq", key.second}, {"outcome", outcome}};
      if (outcome == "other") result["sentence"] = "scripted refusal";
      results.push_back(std::move(result));
    }
    reply["writes"] = std::move(results);
  }
  const json::Value& deletes = plane.contains("deletes") ? plane["deletes"] : kNone;
  if (deletes.is_array() && !deletes.empty()) {
    if (defer_deletes_ || !has_plane) {
      reply["deletes"] = "deferred";
    } else {
      // Keys the log does not hold are passed over. The count of positions is not lowered, so a
      // deleted record's number is not given out again.
      for (const auto& c : deletes) log.rows.erase({c["actor"].get<std::uint64_t>(), c["seq"].get<std::uint64_t>()});
      reply["deletes"] = "applied";
    }
  }
  if (plane.contains("after") && plane["after"].is_number_unsigned()) {
    const auto after = plane["after"].get<std::uint64_t>();
    std::map<std::uint64_t, const json::Value*> by_position;
    for (const auto& [key, entry] : log.rows) {
      if (entry.first > after) by_position.emplace(entry.first, &entry.second);
    }
    json::Value records = json::Value::array();
    std::uint64_t through = log.next - 1;
    if (has_plane) {
      // With records at 3, 5 and 8 and a page size of 2, a read after 0 serves 3 and 5, sets cut
      // and answers through 5; the next read after 5 gets 8.
      for (const auto& [position, row] : by_position) {
        if (records.size() == history_page_size_) {
          reply["cut"] = true;
          break;
        }
        records.push_back(*row);
        through = position;
      }
      // Without a cut the cursor moves to the last position given out, past those whose records
      // were deleted; the loop left it at the last record served.
      if (!reply.contains("cut")) through = log.next - 1;
    }
    reply["records"] = std::move(records);
    // A generation without a plane names no position to move to.
    if (has_plane) reply["through"] = through;
  }
  return reply;
}

namespace {

// The seal and nonce are raw bytes here, unlike the hex texts a page slot keeps, so they are
// turned into numbers directly and not through numbers_of.
json::Value blob_of(const HistoryPlane::CommittedAsset& held) {
  const auto numbers = [](const std::string& raw) {
    json::Value out = json::Value::array();
    for (const char c : raw) out.push_back(static_cast<unsigned char>(c));
    return out;
  };
  return {{"seal", numbers(held.seal)}, {"total_len", held.total_len}, {"nonce", numbers(held.nonce)}};
}

}  // namespace

// Builds an asset's record as devices get it: the write's own four members, and what the committed
// bytes allow to be said about its blob.
json::Value SyncPlane::served_asset(const std::string& vault, const json::Value& write,
                                    const AssetHeld& asset_held) const {
  json::Value record = {{"asset", write["asset"]},
                        {"revision", write["revision"]},
                        {"nonce", write["nonce"]},
                        {"ciphertext", write["ciphertext"]}};
  if (!asset_held) return record;
  const auto held = asset_held("/vaults/" + vault + "/assets/" + hex_of(write["asset"]));
  if (!held) return record;
  const auto revision = revision_of(write);
  // Compared as counter, then actor. For a record at (4, 2), bytes committed at (4, 2) are named
  // as its blob and bytes at (3, 1) as kept; bytes of a later revision such as (5, 1) add neither
  // member.
  const std::pair committed{held->counter, held->actor};
  if (committed == revision) {
    record["blob"] = blob_of(*held);
  } else if (committed < revision) {
    // The bytes of an earlier revision stay served until this revision's bytes are committed.
    record["kept"] = {{"revision", {{"counter", held->counter}, {"actor", held->actor}}}, {"blob", blob_of(*held)}};
  }
  return record;
}

// Takes the writes first, then serves either a step of the sweep or the records past the poll's
// cursor. The log keeps one record per asset, the latest accepted, with the position it was stored
// at.
json::Value SyncPlane::asset_reply(const json::Value& plane, Answer& answer, bool sweep, bool start) {
  AssetLog& log = assets_[answer.vault];
  json::Value reply = json::Value::object();
  static const json::Value kNone;
  const json::Value& writes = plane.contains("writes") ? plane["writes"] : kNone;
  if (writes.is_array() && !writes.empty()) {
    json::Value results = json::Value::array();
    for (const auto& write : writes) {
      const std::string asset = hex_of(write["asset"]);
      std::string outcome = "stored";
      const auto it = log.held.find(asset);
      if (refused_assets_.contains(asset)) {
        // An equal revision is stale as well, so sending an accepted write again does not move the
        // record: after (5, 2) is held, (5, 2) and (5, 1) are stale and (5, 3) is stored.
        outcome = "refused";
      } else if (it != log.held.end() && revision_of(write) <= revision_of(it->second.second)) {
        outcome = "stale";
      } else {
        // The new write replaces the record and takes a new position; the old position is left
        // without a record.
        log.held[asset] = {log.next++, write};
      }
      results.push_back({{"asset", write["asset"]}, {"outcome", outcome}});
    }
    reply["writes"] = std::move(results);
  }
  const AssetHeld& asset_held = answer.asset_held ? *answer.asset_held : AssetHeld{};
  if (sweep) {
    // The first answer fixes the capture at the last position given out, whatever the request
    // names; later answers take it from the request.
    const std::uint64_t capture =
        start || !plane.contains("capture") || !plane["capture"].is_number_unsigned() ? log.next - 1
                                                                                        : plane["capture"].get<std::uint64_t>();
    const std::string from = plane.contains("from") && plane["from"].is_array() ? hex_of(plane["from"]) : std::string();
    json::Value records = json::Value::array();
    json::Value next = nullptr;
    // In id order, after the last asset served. An empty from begins with the first.
    for (auto it = from.empty() ? log.held.begin() : log.held.upper_bound(from); it != log.held.end(); ++it) {
      // Written after the walk began: the poll serves it, the walk does not.
      if (it->second.first > capture) continue;
      // Checked before adding, so next is set only if a further record is waiting.
      if (records.size() == asset_page_size_) {
        next = records.back()["asset"];
        break;
      }
      records.push_back(served_asset(answer.vault, it->second.second, asset_held));
    }
    reply["records"] = std::move(records);
    reply["capture"] = capture;
    reply["next"] = std::move(next);
    return reply;
  }
  if (plane.contains("after") && plane["after"].is_number_unsigned()) {
    const auto after = plane["after"].get<std::uint64_t>();
    // The log is ordered by asset, while a cursor needs the records by position; serving them in
    // another order could move the cursor past one not yet sent.
    std::map<std::uint64_t, const json::Value*> by_position;
    for (const auto& [asset, held] : log.held)
      if (held.first > after) by_position.emplace(held.first, &held.second);
    json::Value records = json::Value::array();
    std::uint64_t through = log.next - 1;
    for (const auto& [position, write] : by_position) {
      if (records.size() == asset_page_size_) break;
      records.push_back(served_asset(answer.vault, *write, asset_held));
      through = position;
    }
    // Positions past `after` that a later write replaced are covered by the records served.
    if (records.size() < asset_page_size_) through = log.next - 1;
    reply["records"] = std::move(records);
    // The cursor never goes back: a device that names 12 to a log that has only reached 9 is
    // answered 12.
    reply["through"] = std::max(through, after);
  }
  return reply;
}

// Sets the asset page size and the refused assets. A bad value sets error and returns null through
// the comma operator, while success returns an empty object. Members take effect one by one, so a
// valid page_size stays set even if refuse is then turned down.
json::Value SyncPlane::script_assets(const json::Value& body, std::string& error) {
  std::lock_guard lock(mutex_);
  if (!body.is_object()) return error = "POST an object", nullptr;
  if (body.contains("page_size")) {
    if (!body["page_size"].is_number_unsigned() || body["page_size"].get<std::uint64_t>() == 0)
      return error = "page_size is a positive count", nullptr;
    asset_page_size_ = body["page_size"].get<std::size_t>();
  }
  if (body.contains("refuse")) {
    if (!body["refuse"].is_array()) return error = "refuse lists assets as hex texts", nullptr;
    // Gathered apart and moved in at the end: a bad entry leaves the earlier list in force, and a
    // good list replaces it rather than adding to it.
    std::set<std::string> refused;
    for (const auto& a : body["refuse"]) {
      if (!a.is_string() || !is_hex(a.get<std::string>(), 32)) return error = "refuse lists assets as hex texts", nullptr;
      refused.insert(a.get<std::string>());
    }
    refused_assets_ = std::move(refused);
  }
  return json::Value::object();
}

// Scripts the history plane with the same way of reporting errors as script_assets. Its members
// are handled in turn, and one that is turned down does not undo those before it.
json::Value SyncPlane::script(const json::Value& body, std::string& error) {
  static constexpr std::string_view kOutcomes[] = {"quota", "capped", "deferred", "other"};
  std::lock_guard lock(mutex_);
  if (body.contains("write_outcomes")) {
    if (!body["write_outcomes"].is_array()) return error = "write_outcomes is a list", nullptr;
    // Built aside so that one bad entry leaves the current outcomes untouched; an empty list
    // clears them.
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::string> outcomes;
    for (const auto& entry : body["write_outcomes"]) {
      if (!entry.is_object() || !entry.contains("actor") || !entry.contains("seq") || !entry.contains("outcome") ||
          !entry["actor"].is_number_unsigned() || !entry["seq"].is_number_unsigned() ||
          !entry["outcome"].is_string()) {
        return error = "a write outcome needs an actor, a seq and an outcome", nullptr;
      }
      const auto outcome = entry["outcome"].get<std::string>();
      if (std::find(std::begin(kOutcomes), std::end(kOutcomes), outcome) == std::end(kOutcomes)) {
        return error = "unknown write outcome " + outcome, nullptr;
      }
      outcomes[{entry["actor"].get<std::uint64_t>(), entry["seq"].get<std::uint64_t>()}] = outcome;
    }
    write_outcomes_ = std::move(outcomes);
  }
  if (body.contains("withhold")) {
    if (!body["withhold"].is_number_unsigned()) return error = "withhold is a count", nullptr;
    withhold_ = body["withhold"].get<std::uint64_t>();
  }
  if (body.contains("deletes")) {
    const auto& v = body["deletes"];
    if (!v.is_string() || (v != "applied" && v != "deferred")) return error = "deletes is applied or deferred", nullptr;
    defer_deletes_ = v == "deferred";
  }
  if (body.contains("page_size")) {
    if (!body["page_size"].is_number_unsigned() || body["page_size"].get<std::uint64_t>() == 0) {
      return error = "page_size is a positive count", nullptr;
    }
    history_page_size_ = body["page_size"].get<std::uint64_t>();
  }
  if (body.contains("no_plane")) {
    if (!body["no_plane"].is_array()) return error = "no_plane is a list", nullptr;
    std::set<std::string> roots;
    for (const auto& r : body["no_plane"]) {
      if (!r.is_string()) return error = "a generation is a string", nullptr;
      roots.insert(r.get<std::string>());
    }
    no_plane_ = std::move(roots);
  }
  if (body.contains("drop")) {
    // Records the relay lost: gone from polls and sweeps alike.
    if (!body["drop"].is_array()) return error = "drop is a list", nullptr;
    // The whole list is checked before any record is erased.
    std::vector<std::pair<std::string, std::pair<std::uint64_t, std::uint64_t>>> lost;
    for (const auto& entry : body["drop"]) {
      if (!entry.is_object() || !entry.contains("vault") || !entry["vault"].is_string() ||
          !is_hex(entry["vault"].get<std::string>(), 32) || !entry.contains("actor") || !entry.contains("seq") ||
          !entry["actor"].is_number_unsigned() || !entry["seq"].is_number_unsigned()) {
        return error = "a dropped record names its vault (hex), actor and seq", nullptr;
      }
      lost.push_back({numbers_of(entry["vault"].get<std::string>()).dump(),
                      {entry["actor"].get<std::uint64_t>(), entry["seq"].get<std::uint64_t>()}});
    }
    // The log's count of positions is unchanged, so nothing in a later answer shows that a record
    // went missing.
    for (const auto& [vault, key] : lost) history_[vault].rows.erase(key);
  }
  return json::Value::object();
}

namespace {

json::Value hash_numbers(const sync_protocol::Hash& hash) {
  json::Value out = json::Value::array();
  for (const auto b : hash) out.push_back(b);
  return out;
}

// Takes the seal and nonce as the hex texts a slot keeps and writes them as byte lists. A snapshot
// passes null for its cut.
json::Value slot_ref(const std::string& kind, const std::string& seal, const std::string& nonce, std::uint64_t total,
                     const json::Value& cut) {
  return {{"kind", kind}, {"seal", numbers_of(seal)}, {"total_len", total}, {"cut", cut}, {"nonce", numbers_of(nonce)}};
}

}  // namespace

// The highest seq held for each actor; a gap below it does not show. The page is named in the
// answer's truncated list when the vector is cut.
json::Value SyncPlane::server_vector(const std::string& id, const PageFrames& page, Answer& answer) const {
  json::Value server_vv = json::Value::object();
  for (const auto& [actor, seqs] : page.actors())
    if (!seqs.empty()) server_vv[std::to_string(actor)] = seqs.rbegin()->first;
  // A vector longer than the coordinate cap is served cut short, and the page listed as truncated.
  if (server_vv.size() > coordinates_) {
    // Keeps the first actors in the page's order: with a cap of 2 and actors 3, 5 and 9, the
    // vector names 3 and 5.
    json::Value cut = json::Value::object();
    for (const auto& [actor, seq] : server_vv.items()) {
      if (cut.size() == coordinates_) break;
      cut[actor] = seq;
    }
    server_vv = std::move(cut);
    // The same page can come through here twice in a poll, once as a listed page and once as a
    // changed one, but is to be listed once.
    if (std::find(answer.truncated.begin(), answer.truncated.end(), id) == answer.truncated.end()) {
      answer.truncated.push_back(id);
    }
  }
  return server_vv;
}

// Describes a page in result: its vector, summary, last report and prune floor, plus a download of
// frames when the entry has a have, a report or a continue. The page's frames must stay as they
// are until the reply is written, since the markers point at them.
void SyncPlane::window(const std::string& id, const PageFrames& page, const json::Value& entry, Answer& answer,
                       json::Value& result) {
  // The summary is made once and cached on the page until put drops it. It lists, for each actor,
  // where the hashed run begins, where it ends and its root.
  if (!page.summary) {
    json::Value actors = json::Value::object();
    std::vector<sync_protocol::Hash> hashes;
    for (const auto& [actor, seqs] : page.actors()) {
      if (seqs.empty()) continue;
      // A tree starts at a leaf boundary: frames below a compaction floor may be gone.
      const std::uint64_t base = seqs.begin()->first - 1;
      // With a window of W, frames that begin at seq 2W + 1 have base 2W and are summed up; an
      // actor whose frames begin at 2W + 2 is left out of the summary.
      if (base % sync_protocol::kLeafWindow != 0) continue;
      hashes.clear();
      for (const auto& [seq, frame] : seqs) {
        // The hashed run stops at the first gap: seqs 1, 2, 3 and 5 are summed up as base 0, end
        // 3.
        if (seq != base + 1 + hashes.size()) break;
        hashes.push_back(frame.hash);
      }
      actors[std::to_string(actor)] = json::Value::array(
          {base, base + hashes.size(), hash_numbers(sync_protocol::merkle_tree_root(hashes))});
    }
    std::string text;
    // A summary holds no markers, so no splices can come back and none are kept.
    Splices none;
    write_reply(json::Value{{"actors", std::move(actors)}}, std::vector<Spliced>(), text, none);
    page.summary = std::make_shared<const std::string>(std::move(text));
  }
  const bool have = entry.contains("have") && entry["have"].is_object();
  const bool report = entry.contains("report") && entry["report"].is_object();
  const bool resume = entry.contains("continue") && entry["continue"].is_object();
  if (have || report || resume) {
    static const json::Value kNothing = json::Value::object();
    // have wins over report. A continue alone starts from nothing, so the frames after its point
    // are served whatever the device holds.
    const json::Value& base = have ? entry["have"] : report ? entry["report"] : kNothing;
    // The last frame served, as actor and seq. Pairs compare actor first and frames are served in
    // that order, so one pair is enough to resume.
    std::pair<std::uint64_t, std::uint64_t> after{0, 0};
    if (resume) after = {entry["continue"].value("actor", std::uint64_t{0}), entry["continue"].value("seq", std::uint64_t{0})};
    json::Value download = json::Value::array();
    std::size_t served = 0;  // frames, each of a run counted
    std::optional<std::pair<std::uint64_t, std::uint64_t>> cursor;
    for (const auto& [actor, seqs] : page.actors()) {
      if (cursor || seqs.empty()) continue;
      const std::uint64_t first = seqs.begin()->first;
      const std::uint64_t last = seqs.rbegin()->first;
      // The span equals the count only if no seq is missing: 4 to 9 is six frames, but 1, 2 and 4
      // span four with three held. A slice of the joined text needs the seq to give the frame's
      // index, so frames with a gap are served one by one.
      if (last - first + 1 != seqs.size()) {  // a gap: frame by frame
        for (auto it = seqs.upper_bound(have_of(base, actor)); it != seqs.end() && !cursor; ++it) {
          if (std::pair{actor, it->first} <= after) continue;
          if (served == frames_per_page_) {
            cursor = after;
            break;
          }
          download.push_back(served_marker(answer.served, it->second));
          ++served;
          after = {actor, it->first};
        }
        continue;
      }
      // The frames past the report and past `after`: from `from` through the last.
      const std::uint64_t have = have_of(base, actor);
      if (have >= last || actor < after.first || (actor == after.first && after.second >= last)) continue;
      // A report below the first frame still held starts at that first frame, since the ones
      // before it are not there to serve.
      std::uint64_t from = std::max(have + 1, first);
      if (actor == after.first) from = std::max(from, after.second + 1);
      const std::uint64_t left = last - from + 1;
      if (served == frames_per_page_) {
        // Set only here, when this actor has frames to give and the room is used up; an answer
        // that ends exactly full, with nothing left, carries no cursor.
        cursor = after;
        continue;
      }
      // With room for 5, actor 1 giving 2 to 4 takes three and actor 2 holding 1 to 6 gets the
      // other two, so the cursor is (2, 2). A request that continues from there skips actor 1 and
      // goes on at seq 3 of actor 2.
      const std::uint64_t take = std::min<std::uint64_t>(left, frames_per_page_ - served);
      const PageFrames::Run& run = page.run(actor);
      const std::size_t at = run.starts[from - first];
      download.push_back(splice_marker(
          answer.served, Spliced{run.text, nullptr, at, run.starts[from - first + take] - 1 - at, &seqs, from, take}));
      served += take;
      after = {actor, from + take - 1};
      if (take < left) cursor = after;
    }
    result["download"] = std::move(download);
    if (cursor) result["page_cursor"] = {{"actor", cursor->first}, {"seq", cursor->second}};
  }
  result["server_vv"] = server_vector(id, page, answer);
  result["summary"] = splice_marker(answer.served, Spliced{page.summary, nullptr});
  result["advisory"] = page.acked;
  result["prune_floor"] = page.prune_floor;
  result["has_snapshot"] = page.snapshot.has_value();
}

// Carries out one page's entry. Uploads, slots and commits come first, so the window, vector and
// references show the page with them in place; the device's report is stored after the window, and
// scripted changes are made last so that nothing overwrites them.
json::Value SyncPlane::page_result(const json::Value& entry, Answer& answer) {
  const std::string page = hex_of(entry["page"]);
  PageFrames& frames = answer.state->pages[page];
  json::Value result = {{"page", entry["page"]}};
  with_room(result, 20);
  static const json::Value kNone;
  const json::Value& upload = entry.contains("upload") ? entry["upload"] : kNone;
  // Looked for only when frames are being uploaded, so a script waits for the next real upload of
  // its page.
  const auto scripted_upload = upload.is_array() && !upload.empty() ? upload_scripts_.find(page) : upload_scripts_.end();
  if (scripted_upload != upload_scripts_.end()) {
    // A scripted verdict keeps the frames out, as the relay's own refusals and stragglers do.
    result["upload"] = scripted_upload->second.outcome;
    if (scripted_upload->second.sentence) result["sentence"] = *scripted_upload->second.sentence;
    upload_scripts_.erase(scripted_upload);
  } else if (upload.is_array() && !upload.empty()) {
    std::optional<std::string> refused;
    bool straggler = false;
    const std::optional<json::Value> cut =
        frames.compaction ? std::optional(frames.compaction->cut) : std::optional<json::Value>();
    // The loop goes on after a refusal, and frames that fit are still stored: with 3 as the last
    // seq held, an upload of 4, 6 and 5 stores 4 and 5 and is answered as a gap.
    for (const auto& envelope : upload) {
      const auto actor = envelope["actor"].get<std::uint64_t>();
      const auto seq = envelope["seq"].get<std::uint64_t>();
      // Looked up again for each envelope, because an actor's first frame moves it from the shared
      // empty list to one of its own.
      const auto& seqs = frames.seqs(actor);
      const std::uint64_t floor = cut_of(cut, actor);
      // The next seq follows whichever is higher, the compaction's cut or the last frame held.
      // With a cut at 8 and no frames, 9 is taken and 10 is a gap.
      const std::uint64_t last = std::max(floor, seqs.empty() ? 0 : seqs.rbegin()->first);
      if (frames.compaction && seq <= floor) {
        straggler = true;
      } else if (const auto held = seqs.find(seq); held != seqs.end()) {
        // The same frame sent again is accepted without being stored twice; only different content
        // under a used seq is refused. The first refusal found is the one reported.
        if (held->second.envelope != envelope && !refused) refused = "equivocation";
      } else if (seq == last + 1 && envelope["page"] == entry["page"]) {
        store_frame(answer, page, envelope);
      } else if (!refused) {
        refused = envelope["page"] == entry["page"] ? "gap" : "mismatch";
      }
    }
    // A straggler outranks a refusal in the reply: the device is shown the compaction that already
    // covers its frame.
    if (straggler) {
      const Slot& c = *frames.compaction;
      result["upload"] = {{"straggler", {{"compaction_ref", slot_ref("compaction", c.seal, c.nonce, c.total_len, c.cut)}}}};
    } else {
      result["upload"] = refused ? json::Value{{"refused", {{"reason", *refused}}}} : json::Value("ok");
    }
  }
  if (entry.contains("snapshot") && entry["snapshot"].is_object()) {
    const auto& s = entry["snapshot"];
    const auto bytes = bytes_of(s["ciphertext"]);
    Slot slot{random_hex(16), hex_of(s["nonce"]), bytes.size(), nullptr, 0};
    // The bytes are put under the new seal before the slot is moved away, so the seal a device
    // learns from this answer already has its blob.
    if (blobs_) blobs_->put({page, false, slot.seal, slot.nonce, slot.total_len, nullptr}, std::string(bytes.begin(), bytes.end()));
    store_slot(answer, page, false, std::move(slot));
    result["snapshot_upload"] = "ok";
  }
  if (entry.contains("compaction") && entry["compaction"].is_object()) {
    const auto& c = entry["compaction"];
    const auto bytes = bytes_of(c["ciphertext"]);
    Slot slot{random_hex(16), hex_of(c["nonce"]), bytes.size(), c.value("cut", json::Value::object()), 0};
    if (blobs_) blobs_->put({page, true, slot.seal, slot.nonce, slot.total_len, slot.cut}, std::string(bytes.begin(), bytes.end()));
    store_slot(answer, page, true, std::move(slot));
    result["compaction"] = "stored";
  }
  if (entry.contains("commit") && entry["commit"].is_object() && blobs_) {
    auto committed = blobs_->commit(page, entry["commit"].value("token", std::string()));
    if (committed.stored) {
      const StoredBlob& b = *committed.stored;
      // Called only if the commit gave a blob; the outcome is reported in either case. The 0 is
      // replaced with the vault's next position.
      store_slot(answer, page, b.compaction, {b.seal, b.nonce, b.size, b.cut, 0});
    }
    result["part_commit"] = committed.outcome;
  }
  // truncate_ is used up by one answer, while stall_ marks the page in each one.
  if (truncate_.erase(page) > 0 || stall_.contains(page)) answer.truncated.push_back(page);
  window(page, frames, entry, answer, result);
  if (entry.value("want_snapshot", false) && frames.snapshot) {
    const Slot& s = *frames.snapshot;
    result["snapshot_ref"] = slot_ref("snapshot", s.seal, s.nonce, s.total_len, nullptr);
  }
  if (entry.value("want_compaction", false) && frames.compaction) {
    const Slot& c = *frames.compaction;
    result["compaction_ref"] = slot_ref("compaction", c.seal, c.nonce, c.total_len, c.cut);
  }
  if (entry.contains("descent") && entry["descent"].is_object()) {
    const auto& want = entry["descent"].value("want", json::Value::object());
    const auto& from = entry["descent"].value("from", json::Value::object());
    json::Value leaves = json::Value::object();
    json::Value bases = json::Value::object();
    for (const auto& [name, upto] : want.items()) {
      std::uint64_t actor = 0;
      if (std::from_chars(name.data(), name.data() + name.size(), actor).ec != std::errc()) continue;
      // Rounded down to a leaf boundary, since leaves cover whole windows: with a window of W, a
      // from of W + 3 starts again after W. The base is sent along so that the device knows which
      // frames the first leaf covers.
      const std::uint64_t base = have_of(from, actor) / sync_protocol::kLeafWindow * sync_protocol::kLeafWindow;
      std::vector<sync_protocol::Hash> hashes;
      const auto& seqs = frames.seqs(actor);
      for (std::uint64_t seq = base + 1; upto.is_number_unsigned() && seq <= upto.get<std::uint64_t>(); ++seq) {
        const auto it = seqs.find(seq);
        // Stops at the first frame missing, so the leaves cover an unbroken stretch even if the
        // device wants more.
        if (it == seqs.end()) break;
        hashes.push_back(it->second.hash);
      }
      json::Value list = json::Value::array();
      for (const auto& leaf : sync_protocol::merkle_leaves(hashes)) list.push_back(hash_numbers(leaf));
      leaves[name] = std::move(list);
      bases[name] = base;
    }
    result["descent"] = {{"leaves", std::move(leaves)}, {"bases", std::move(bases)}};
  }
  if (entry.contains("report") && entry["report"].is_object()) {
    // Stored after window has run, so the advisory in this answer is still the report before this
    // one. A report that says the same again costs no write.
    if (!same_vector(frames.acked, entry["report"])) {
      frames.acked = entry["report"];
      store_page_marks(answer, page);
    }
    result["report_acked"] = true;
  }
  apply_scripts(page, result, answer);
  return result;
}

// Replaces parts of a finished page answer with what a test scripted. A script is erased when
// used, so the following answer is the true one again.
void SyncPlane::apply_scripts(const std::string& page, json::Value& result, const Answer& answer) {
  if (const auto it = summaries_.find(page); it != summaries_.end()) {
    result["summary"] = it->second;
    summaries_.erase(it);
  }
  if (const auto it = leaves_.find(page); it != leaves_.end()) {
    if (result.contains("descent")) result["descent"]["leaves"] = it->second;
    // Used up by the page's next answer, even if that one had no descent to change.
    leaves_.erase(it);
  }
  const auto it = serve_faults_.find(page);
  // A serve fault waits for an answer that has frames to spoil.
  if (it == serve_faults_.end() || !result.contains("download") || result["download"].empty()) return;
  json::Value& download = result["download"];
  // The faults change the served frames themselves: they stand in the reply as copies.
  json::Value copies = json::Value::array();
  for (auto& frame : download) {
    // Frames are still markers at this point, so they are turned into envelopes: one for a single
    // frame, count of them for a run. The stored frames and their shared texts stay as they are.
    if (!frame.is_binary()) {
      copies.push_back(std::move(frame));
      continue;
    }
    const Spliced& piece = answer.served.at(frame.get_binary().subtype());
    if (piece.frame) copies.push_back(piece.frame->envelope);
    if (!piece.seqs) continue;
    // A run has no missing seq, so stepping on from its first frame gives just the frames it stood
    // for.
    auto it = piece.seqs->find(piece.first_seq);
    for (std::uint64_t n = 0; n < piece.count; ++n, ++it) copies.push_back(it->second.envelope);
  }
  download = std::move(copies);
  // Copied before the entry it lives in is erased.
  const std::string kind = it->second;
  serve_faults_.erase(it);
  if (kind == "altered") {
    // One bit of the sealed bytes flipped after sealing: the seal no longer opens.
    json::Value& ciphertext = download[0]["ciphertext"];
    // Flipping the lowest bit turns 200 into 201 and always changes the byte.
    if (!ciphertext.empty()) ciphertext[0] = ciphertext[0].get<unsigned>() ^ 1u;
  } else if (kind == "other_page") {
    // The last byte of the id is inverted, 0x0f becoming 0xf0, so the frame names a page other
    // than the one it is served under.
    download[0]["page"][15] = download[0]["page"][15].get<unsigned>() ^ 0xffu;
  } else if (kind == "out_of_order") {
    std::reverse(download.begin(), download.end());
  } else if (kind == "unreadable") {
    // Well-formed frames sealed under no key the vault has.
    for (auto& e : download)
      for (auto& b : e["ciphertext"]) b = 0xffu - b.get<unsigned>();
  }
}
}  // namespace tovel::test_relay

namespace tovel::test_relay {

// GET shows a vault's live pages and slots, without a fork's copy; POST sets caps, scripted faults
// and the fork. Errors are reported as in script, and the members of a POST take effect as they
// are reached.
json::Value SyncPlane::control_pages(std::string_view method, std::string_view target, const json::Value& body,
                                     std::string& error) {
  std::lock_guard lock(mutex_);
  if (method == "GET") {
    const auto vault = query_value(target, "vault");
    if (!vault) return error = "name the vault: ?vault=<hex>", nullptr;
    // Looked up without making an entry: a vault not seen before is answered with position 0 and
    // no pages.
    const auto found = vaults_.find(*vault);
    json::Value pages = json::Value::array();
    std::uint64_t through = 0;
    if (found != vaults_.end()) {
      through = found->second.through;
      for (const auto& [page, frames] : found->second.pages) {
        json::Value list = json::Value::array();
        for (const auto& [actor, seqs] : frames.actors())
          for (const auto& [seq, frame] : seqs)
            list.push_back({{"actor", actor}, {"seq", seq}, {"position", frame.position}});
        auto slot = [](const std::optional<Slot>& s) {
          return s ? json::Value{{"seal", s->seal}, {"total_len", s->total_len}, {"cut", s->cut}, {"position", s->position}}
                   : json::Value(nullptr);
        };
        pages.push_back({{"page", page}, {"frames", std::move(list)}, {"snapshot", slot(frames.snapshot)},
                         {"compaction", slot(frames.compaction)}, {"prune_floor", frames.prune_floor},
                         {"acked", frames.acked}});
      }
    }
    return {{"through", through}, {"pages", std::move(pages)}};
  }
  if (method != "POST" || !body.is_object()) return error = "POST an object", nullptr;
  // Adds to the pages already waiting instead of replacing them. A member that is not there counts
  // as fine.
  auto page_list = [&](const char* key, std::set<std::string>& into) {
    if (!body.contains(key)) return true;
    if (!body[key].is_array()) return false;
    for (const auto& p : body[key]) {
      if (!p.is_string() || !is_hex(p.get<std::string>(), 32)) return false;
      into.insert(p.get<std::string>());
    }
    return true;
  };
  if (body.contains("caps")) {
    const auto& caps = body["caps"];
    for (const auto& [name, value] : caps.items()) {
      // Zero is refused because an answer that may hold nothing could never move a device's walk
      // on.
      if (!value.is_number_unsigned() || value.get<std::uint64_t>() == 0) return error = "a cap is a positive count", nullptr;
      if (name == "frames_per_page") {
        frames_per_page_ = value.get<std::size_t>();
      } else if (name == "pages_per_answer") {
        pages_per_answer_ = value.get<std::size_t>();
      } else if (name == "coordinates") {
        coordinates_ = value.get<std::size_t>();
      } else {
        return error = "unknown cap " + name, nullptr;
      }
    }
  }
  if (!page_list("truncate", truncate_) || !page_list("drop", drop_) || !page_list("stall", stall_) ||
      !page_list("twice", twice_)) {
    return error = "pages as hex texts", nullptr;
  }
  if (!page_list("changed", changed_)) return error = "changed pages as hex texts", nullptr;
  // Hands each page of a member to its own check; the first one refused ends the walk.
  auto page_map = [&](const char* key, auto&& each) {
    if (!body.contains(key)) return true;
    if (!body[key].is_object()) return false;
    for (const auto& [page, value] : body[key].items()) {
      if (!is_hex(page, 32) || !each(page, value)) return false;
    }
    return true;
  };
  static constexpr std::string_view kServeFaults[] = {"altered", "other_page", "out_of_order", "unreadable"};
  const bool serve_ok = page_map("serve", [&](const std::string& page, const json::Value& v) {
    if (!v.is_string() || std::find(std::begin(kServeFaults), std::end(kServeFaults), v.get<std::string>()) ==
                              std::end(kServeFaults)) {
      return false;
    }
    serve_faults_[page] = v.get<std::string>();
    return true;
  });
  if (!serve_ok) return error = "serve maps pages to altered, other_page, out_of_order or unreadable", nullptr;
  if (!page_map("summary", [&](const std::string& page, const json::Value& v) {
        summaries_[page] = v;
        return v.is_object();
      }) ||
      !page_map("leaves", [&](const std::string& page, const json::Value& v) {
        leaves_[page] = v;
        return v.is_object();
      })) {
    return error = "summary and leaves map pages to objects", nullptr;
  }
  if (!page_map("stray", [&](const std::string& page, const json::Value& v) {
        if (!v.is_string() || !is_hex(v.get<std::string>(), 32)) return false;
        strays_[page] = v.get<std::string>();
        return true;
      })) {
    return error = "stray maps pages to page hex texts", nullptr;
  }
  static constexpr std::string_view kReasons[] = {"equivocation", "gap", "quota", "mismatch", "other"};
  if (!page_map("refuse", [&](const std::string& page, const json::Value& v) {
        if (!v.is_object() || !v.contains("reason") || !v["reason"].is_string() ||
            std::find(std::begin(kReasons), std::end(kReasons), v["reason"].get<std::string>()) == std::end(kReasons) ||
            (v.contains("sentence") && !v["sentence"].is_string())) {
          return false;
        }
        // The outcome has the shape of page_result's own refusals, so a device cannot tell a
        // scripted one apart.
        UploadScript script;
        script.outcome = json::Value::object();
        script.outcome["refused"] = {{"reason", v["reason"]}};
        if (v.contains("sentence")) script.sentence = v["sentence"].get<std::string>();
        upload_scripts_[page] = std::move(script);
        return true;
      })) {
    return error = "refuse maps pages to {reason, sentence}", nullptr;
  }
  if (!page_map("straggle", [&](const std::string& page, const json::Value& v) {
        if (!v.is_string() || (v != "withheld" && v != "ref")) return false;
        // Left empty for withheld, which tells the device its frames are compacted without naming
        // the compaction.
        json::Value straggler = json::Value::object();
        if (v == "ref") {
          // A compaction the relay names but holds no bytes for: fetching it fails.
          straggler["compaction_ref"] =
              slot_ref("compaction", random_hex(16), random_hex(24), 64, json::Value::object());
        }
        UploadScript script;
        script.outcome = json::Value::object();
        script.outcome["straggler"] = std::move(straggler);
        // Shares the map with refuse, so a page has one scripted upload verdict. When a request
        // names a page in both, this one stands, being handled later.
        upload_scripts_[page] = std::move(script);
        return true;
      })) {
    return error = "straggle maps pages to withheld or ref", nullptr;
  }
  if (body.contains("withhold_push")) {
    if (!body["withhold_push"].is_number_unsigned()) return error = "withhold_push is a registry position", nullptr;
    withhold_at_ = body["withhold_push"].get<std::uint64_t>();
  }
  if (body.contains("fork")) {
    const auto& fork = body["fork"];
    if (fork.is_null()) {
      // null ends the fork and drops the saved copy; the device is back on the live state with its
      // next batch.
      fork_.reset();
    } else {
      if (!fork.is_object() || !fork.contains("vault") || !fork["vault"].is_string() ||
          !is_hex(fork["vault"].get<std::string>(), 32) || !fork.contains("actor") || !fork["actor"].is_number_unsigned()) {
        return error = "a fork names a vault (hex) and an actor", nullptr;
      }
      const std::string vault = fork["vault"].get<std::string>();
      // The vault's state is copied as it is now, and replaces any earlier fork. A device forked
      // at position 10 that uploads two frames sees 12, while the live vault stays at 10 for the
      // others.
      fork_ = Fork{vault, fork["actor"].get<std::uint64_t>(), vaults_[vault]};
    }
  }
  return json::Value::object();
}

}  // namespace tovel::test_relay

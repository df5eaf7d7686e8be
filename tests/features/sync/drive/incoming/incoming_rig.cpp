/*
 * Drives both ends of a sync test and turns store and relay failures in its helpers into thrown
 * std::runtime_error, while a round's own Result goes back to the test. On the writing side an
 * edit is committed to that device's store, its frames are read back as envelopes, and an upload
 * posts them to the relay. On the reading side a test first puts baselines, held frames and a
 * cursor straight into the store, then runs a round, then inspects the store, the captured round
 * state and the relay's request log.
 */
#include "incoming_rig.hpp"

#include <stdexcept>

#include "components/sync_mappings/mapping.hpp"
#include "components/sync_protocol/ids.hpp"
#include "features/sync/db/cursors.hpp"
#include "features/sync/db/pending.hpp"
#include "features/sync/drive/registry/frames.hpp"

namespace tovel::sync::test {

std::expected<void, sync_protocol::RandomError> CountingRandom::fill(std::span<std::uint8_t> out) {
  if (failing) return std::unexpected(sync_protocol::RandomError{5});
  // The modulo keeps the shift below 64 bits, and the index term makes the repeated counter bytes
  // differ: with next at 1, byte 0 is 1 and byte 8 is 1 ^ 232 = 233.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>((next >> (8 * (i % 8))) ^ (i * 29));
  ++next;
  return {};
}

PageId page_id(std::uint8_t fill) {
  PageId p;
  p.fill(fill);
  return p;
}

std::string hex(const PageId& page) { return sync_protocol::encode_hex16(page); }

// Request bodies carry ids as arrays of byte values, so page_id(0x40) compares as an array of 64s,
// while the relay's control routes take the hex form.
json::Value numbers(const Id16& id) {
  json::Value out = json::Value::array();
  for (const auto b : id) out.push_back(b);
  return out;
}

Writer::Writer(test_relay::TestRelay& relay, std::int64_t account, const VaultId& v, std::uint64_t writer_actor)
    : vault(v), actor(writer_actor), client_(relay.url(), build_relay_agent(kClientVersion, Env::fixed({}))) {
  // The reader's counter starts at 1, so the two devices do not draw from the same counter values.
  random.next = 1'000'000;
  client_.access_token = relay.issue_session(account, actor, "writer").access_token;
  std::array<std::uint8_t, 32> write{};
  write.fill(0x33);
  context_.emplace(client_, round_, write, std::nullopt);
}

std::vector<Envelope> Writer::edit(const PageId& page, std::string_view text) {
  auto it = pages_.find(page);
  if (it == pages_.end()) {
    // Restored once per page; later edits continue from the cached state, and the seed commit is
    // not repeated.
    auto restored = restore_page_state(db, "writer", vault, page, actor, key.view());
    if (!restored) throw std::runtime_error("writer restore: " + restored.error().message());
    it = pages_.emplace(page, std::move(*restored)).first;
    // The first commit only seeds the page (from its seed text); the edits after it mint frames.
    const auto seed = seeds.find(page);
    const std::string_view seed_text = seed == seeds.end() ? std::string_view() : std::string_view(seed->second);
    if (auto r = commit_local_edit(db, "writer", it->second, key.view(), seed_text, random); !r) {
      throw std::runtime_error("writer seed: " + r.error().message());
    }
  }
  if (auto r = commit_local_edit(db, "writer", it->second, key.view(), text, random); !r) {
    throw std::runtime_error("writer commit: " + r.error().message());
  }
  auto stored = db.page_frames("writer", page);
  if (!stored) throw std::runtime_error("writer frames: " + stored.error().message());
  std::vector<Envelope> out;
  std::uint64_t& sent = uploaded_[page];
  for (const StoredFrame& frame : *stored) {
    // The mark rises inside the loop, so frames must arrive in ascending seq or a lower one is
    // skipped. With the mark at 2 and own frames 1 to 4 stored, 3 and 4 are returned.
    if (frame.actor != actor || frame.seq <= sent) continue;
    auto envelope = Envelope::decode(frame.frame);
    if (!envelope) throw std::runtime_error("writer frame does not decode");
    out.push_back(std::move(*envelope));
    // Moves when a frame is handed out, not when it is uploaded: a caller that drops the list does
    // not get those frames from a later edit.
    sent = std::max(sent, frame.seq);
  }
  return out;
}

void Writer::upload(const PageId& page, std::vector<Envelope> frames) {
  batch::BatchRequest request;
  request.vault = vault;
  request.mode.value = batch::BatchMode::Targeted{};
  request.pages.push_back(batch::PageRequest{.page = page, .upload = std::move(frames)});
  auto answer = post_sync_batch(*context_, request);
  if (!answer) throw std::runtime_error("writer upload: " + answer.error().message());
  // A refusal can arrive inside a successful response, so the verdict needs its own check.
  auto verdict = check_batch_verdict(*answer);
  if (!verdict) throw std::runtime_error("writer upload verdict: " + verdict.error().message());
}

Envelope Writer::register_frame(std::uint64_t seq, const PageId& page, std::string path,
                                const sync_protocol::Key32* seal_key) {
  // The clock grows with seq (seq 2 gives 1002), so a later frame for the same page carries a
  // later register.
  PageRegister reg{.clock = {1'000 + seq, 0}, .actor = actor, .deleted = false, .page = page, .path = std::move(path)};
  auto sealed = seal_register_frame(seal_key ? seal_key->view() : key.view(), vault, actor, seq, reg, random);
  if (!sealed) throw std::runtime_error("seal: " + sealed.error().message());
  return sealed->envelope;
}

Reader::Reader() {
  // This pointer and the lambda below both refer to this object, so a Reader must stay where it
  // was constructed.
  r.in.write_lock = &write_lock;
  r.in.legs[static_cast<std::size_t>(LegSlot::DeclinedSet)] = [this](const RoundContext&, RoundState& round,
                                                                     PassData&) -> Result<LegFlow> {
    seen = round;
    return LegFlow::Stop;
  };
}

Result<void> Reader::round(bool heartbeat_due) {
  // Without the reset, a round that ends before the capturing leg would leave the previous round's
  // state for the test to read.
  seen.reset();
  place_incoming_legs(r.in.legs, overrides, &random);
  RoundClock clock(r.clock);
  return run_round_legs(r.in, clock, heartbeat_due, false);
}

void Reader::map_page(const PageId& page) {
  sync_mappings::PageMapping mapping;
  if (auto r2 = r.sync.store_baseline(kLocal, page, mapping); !r2) throw std::runtime_error(r2.error().message());
}

void Reader::hold_frames(const PageId& page, const std::vector<Envelope>& frames) {
  RegistryWindow window;
  WindowPage held{.page = page};
  for (const Envelope& frame : frames) {
    held.frames.push_back({frame.actor, frame.seq, frame.encode()});
    // The last frame listed for an actor sets its frontier, so pass each actor's frames in
    // ascending seq.
    held.frontier.entries()[frame.actor] = frame.seq;
  }
  window.pages.push_back(std::move(held));
  // Reuses the stored cursor, so holding frames asks for no advance.
  window.through = registry_cursor();
  if (auto r2 = store_registry_window(r.sync, kLocal, window); !r2) throw std::runtime_error(r2.error().message());
}

void Reader::set_registry_cursor(std::uint64_t through) {
  if (auto r2 = advance_registry_cursor(r.sync, kLocal, through); !r2) throw std::runtime_error(r2.error().message());
}

std::uint64_t Reader::registry_cursor() {
  // Qualified because the member of the same name hides the free function.
  auto c = sync::registry_cursor(r.sync, kLocal);
  if (!c) throw std::runtime_error(c.error().message());
  return *c;
}

std::vector<StoredFrame> Reader::frames(const PageId& page) {
  auto f = r.sync.page_frames(kLocal, page);
  if (!f) throw std::runtime_error(f.error().message());
  return *f;
}

std::optional<VersionVector> Reader::frontier(const PageId& page) {
  auto f = r.sync.frontier(kLocal, page);
  if (!f) throw std::runtime_error(f.error().message());
  return *f;
}

std::string Reader::scalar(std::string_view sql) {
  auto out = r.sync.read(kLocal, [&](sqlite::Connection& conn) -> Result<std::string> {
    auto stmt = conn.prepare(sql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    // No row and a null column both read as "NULL", so a test cannot tell them apart here.
    if (!*row || stmt->column_is_null(0)) return std::string("NULL");
    return stmt->column_text(0);
  });
  if (!out) throw std::runtime_error(out.error().message());
  return *out;
}

std::uint64_t Reader::relay_through() {
  return relay().control("GET", "/control/sync-pages?vault=" + hex(r.vault))["through"].get<std::uint64_t>();
}

void Reader::script_pages(const json::Value& body) { relay().control("POST", "/control/sync-pages", body); }

std::vector<json::Value> Reader::sync_requests() {
  std::vector<json::Value> out;
  for (const auto& entry : relay().log()) {
    if (entry.method != "POST" || entry.target != "/sync") continue;
    auto body = json::parse(entry.body);
    if (!body) throw std::runtime_error("a POST /sync body that is not JSON");
    out.push_back(std::move(*body));
  }
  // Clears the whole log, other requests included, so the next call starts from here; a body that
  // fails to parse throws before this and leaves the log in place.
  relay().control("DELETE", "/control/log");
  return out;
}

}  // namespace tovel::sync::test

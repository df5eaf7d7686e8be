/*
 * Turns a batch request into one JSON text by streaming it through a single WireWriter, which each
 * helper receives by reference and leaves ready for the next member. write_batch_request opens the
 * outer object, then the mode, page, asset and history helpers add their parts in call order, so
 * the order of calls is the order of the output. The row, revision and envelope writers sit
 * outside the unnamed namespace because other code shares those record forms.
 */
#include "features/sync/client/batch/batch_request.hpp"

namespace tovel::sync::batch {
namespace {

// Joins the lambdas passed to it into one callable; the using line brings every operator() into
// the same overload set, so std::visit can pick by alternative.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

void write_vv(WireWriter& w, const VersionVector& vv) { w.version_vector(vv.entries()); }

void write_coordinate(WireWriter& w, const HistoryCoordinate& c) {
  w.begin_object().key("actor").u64(c.actor).key("seq").u64(c.seq).end_object();
}

void write_optional_u64(WireWriter& w, const std::optional<std::uint64_t>& value) {
  value ? w.u64(*value) : w.null();
}

// Adds members to the object the caller has already open, and opens none itself. A Poll with after
// 7 gives "mode":"poll","after":7, while SweepStart and Targeted write the mode name alone. An
// alternative without a matching lambda fails to compile.
void write_mode(WireWriter& w, const BatchMode& mode) {
  std::visit(Overloaded{
                 [&](const BatchMode::Poll& m) { w.key("mode").text("poll").key("after").u64(m.after); },
                 [&](const BatchMode::Push& m) { w.key("mode").text("push").key("registry_at").u64(m.registry_at); },
                 [&](const BatchMode::SweepStart&) { w.key("mode").text("sweep_start"); },
                 [&](const BatchMode::SweepContinue& m) {
                   w.key("mode").text("sweep_continue").key("capture").u64(m.capture).key("from").bytes(m.from);
                 },
                 [&](const BatchMode::Targeted&) { w.key("mode").text("targeted"); },
             },
             mode.value);
}

void write_page(WireWriter& w, const PageRequest& page) {
  w.begin_object().key("page").bytes(page.page);
  w.key("report");
  // write_vv returns void, so the null arm is cast to void to give both arms of the conditional
  // one type.
  page.report ? write_vv(w, *page.report) : void(w.null());
  w.key("have");
  page.have ? write_vv(w, *page.have) : void(w.null());
  w.key("continue");
  if (page.continue_at) {
    w.begin_object().key("actor").u64(page.continue_at->actor).key("seq").u64(page.continue_at->seq).end_object();
  } else {
    w.null();
  }
  w.key("want_snapshot").boolean(page.want_snapshot).key("want_compaction").boolean(page.want_compaction);
  // An empty upload still writes the member, as an empty array; envelopes keep their order in the
  // vector.
  w.key("upload").begin_array();
  for (const Envelope& e : page.upload) write_envelope(w, e);
  w.end_array();
  w.key("snapshot");
  if (page.snapshot) {
    w.begin_object().key("nonce").bytes(page.snapshot->nonce).key("ciphertext").bytes(page.snapshot->ciphertext);
    w.end_object();
  } else {
    w.null();
  }
  w.key("descent");
  if (page.descent) {
    w.begin_object().key("want");
    write_vv(w, page.descent->want);
    w.key("from");
    write_vv(w, page.descent->from);
    w.end_object();
  } else {
    w.null();
  }
  w.key("compaction");
  if (page.compaction) {
    w.begin_object().key("cut");
    // write_vv returns nothing to chain on, so the call chain stops here and starts again from w.
    write_vv(w, page.compaction->cut);
    w.key("nonce").bytes(page.compaction->nonce).key("ciphertext").bytes(page.compaction->ciphertext).end_object();
  } else {
    w.null();
  }
  // Only an entry that commits says so: the relay reads an absent member as no commit.
  if (page.commit) w.key("commit").begin_object().key("token").text(page.commit->token).end_object();
  w.end_object();
}

// Expects the request object to be open, and writes its own key. Absent after, capture and from
// become null, whereas an absent plane is dropped whole by the caller.
void write_assets(WireWriter& w, const AssetPlaneRequest& assets) {
  w.key("assets").begin_object().key("after");
  write_optional_u64(w, assets.after);
  w.key("capture");
  write_optional_u64(w, assets.capture);
  w.key("from");
  assets.from ? w.bytes(*assets.from) : w.null();
  w.key("writes").begin_array();
  for (const AssetWrite& a : assets.writes) {
    w.begin_object().key("asset").bytes(a.asset).key("revision");
    write_asset_revision(w, a.revision);
    w.key("nonce").bytes(a.nonce).key("ciphertext").bytes(a.ciphertext).key("bytes_follow").boolean(a.bytes_follow);
    w.end_object();
  }
  w.end_array().end_object();
}

void write_history(WireWriter& w, const HistoryPlaneRequest& history) {
  w.key("history").begin_object().key("after");
  write_optional_u64(w, history.after);
  w.key("capture");
  write_optional_u64(w, history.capture);
  w.key("from");
  // Null here means no coordinate was given, which stays distinct from actor 0, seq 0.
  history.from ? write_coordinate(w, *history.from) : void(w.null());
  w.key("writes").begin_array();
  for (const HistoryRow& row : history.writes) write_history_row(w, row);
  w.end_array().key("deletes").begin_array();
  for (const HistoryCoordinate& c : history.deletes) write_coordinate(w, c);
  w.end_array().key("keys_only").boolean(history.keys_only).end_object();
}

}  // namespace

// Member names must match those the HistoryRow reader in batch_response.cpp looks up. That reader
// requires all but blob, which may be null.
void write_history_row(WireWriter& w, const HistoryRow& row) {
  w.begin_object().key("actor").u64(row.actor).key("seq").u64(row.seq).key("blob");
  row.blob ? w.bytes(*row.blob) : w.null();
  w.key("nonce").bytes(row.nonce).key("ciphertext").bytes(row.ciphertext).end_object();
}

void write_asset_revision(WireWriter& w, const AssetRevision& revision) {
  w.begin_object().key("counter").u64(revision.counter).key("actor").u64(revision.actor).end_object();
}

// Writes the seven members in the order EnvelopeReader lists them, so its search for each name
// succeeds at the first try.
void write_envelope(WireWriter& w, const Envelope& e) {
  w.begin_object().key("vault").bytes(e.vault).key("page").bytes(e.page).key("actor").u64(e.actor);
  w.key("seq").u64(e.seq).key("kind").text(sync_protocol::frame_kind_name(e.kind));
  w.key("nonce").bytes(e.nonce).key("ciphertext").bytes(e.ciphertext).end_object();
}

std::string write_batch_request(const BatchRequest& request) {
  WireWriter w;
  w.begin_object().key("vault").bytes(request.vault);
  write_mode(w, request.mode);
  w.key("pages").begin_array();
  for (const PageRequest& page : request.pages) write_page(w, page);
  w.end_array();
  // Without a value, neither the key nor a null is written for this plane, and the same holds for
  // history below.
  if (request.assets) write_assets(w, *request.assets);
  if (request.history) write_history(w, *request.history);
  w.end_object();
  return w.take();
}

}  // namespace tovel::sync::batch

#pragma once
// POST /sync of the test relay. The page plane keeps each vault's frames per page, actor and seq,
// each with the change position (`through`) it was stored at; the registry stream is the page of
// sixteen zero bytes. An upload is stored in sequence per actor (an identical re-upload is "ok", the
// same coordinate with other bytes "equivocation", a skipped seq "gap", a seq at or below the
// page's compaction cut a straggler naming the compaction). The five modes are answered over that
// state: a poll serves `changed` and the frames past each report, a push is withheld while registry
// frames stored after its `registry_at` are unseen, targeted asks serve windows past `have` (cut at
// the per-page frame cap, continued from `page_cursor`), snapshots and compactions, descent leaves
// and part commits, and a sweep walks the pages in id order from a capture fixed at its start.
// Every answer checks the vault-write header against the verifier recorded when the vault was bound,
// and a vault whose row another account holds is answered "foreign_vault".
// The state lives in the relay's database (each answer's writes in one transaction), so it survives
// a restart; a forked view (a saved copy of a vault served to one device) is kept in memory only.
//
// The history plane keeps pushed records by (actor, seq): a new coordinate
// or the same bytes again is "stored", other bytes "refused"; deletes are "applied"; a poll with
// `after` is served the records stored past that position, in the order stored, at most a page a
// test sets (`cut` while more are left), with `through` the last position served. A test scripts other answers: a
// per-record outcome ("quota", "capped", "deferred", "other") keeps the record out, a number of
// pushes is answered "push_withheld" with nothing kept, deletes can be answered "deferred" (the rows
// stay), and a generation (a `tovel-vault-root` value) can be marked as having no history plane,
// whose writes and deletes are all "deferred". A sweep walk asking for the history plane is served
// its keys in (actor, seq) order, those stored by the capture point of its first answer, a page at
// a time; a test can drop records from the plane to play a relay that lost them.
//
// The asset plane keeps each vault's register by asset: the held write and the position in the
// vault's asset stream it was stored at. A pushed write newer by (counter, actor) than the held one
// is "stored", any other "stale", one a test names "refused". A poll with `after` is served the held
// records past that position in stream order, at most a page a test sets, with `through` the last
// position served; a sweep walks the held records in asset-id order after `from` from a capture of
// the stream taken at its start, with `next` set while more are left. Each record is served with
// the reference of the committed bytes of its revision, or with the slot of an earlier revision's
// bytes that the relay keeps. The asset plane lives in memory only.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "components/sync_protocol/merkle.hpp"
#include "kernel/json/strict_json.hpp"
#include "support/relay/http_wire.hpp"
#include "support/relay/relay_blobs.hpp"
#include "support/relay/relay_history.hpp"
#include "support/relay/relay_store.hpp"

namespace tovel::test_relay {

struct SyncReply {
  int status = 200;
  json::Value body;
  std::string text;  // the body as sent, but for the frames and summaries spliced into it
  Splices splices;
  std::shared_ptr<void> spent;  // the request's and the reply's trees, to be freed once it is sent
};

class SyncPlane {
 public:
  // `actor` is the device of the request's session; none for a request without a valid one.
  // `blob_held` answers for a history blob's path whether the relay stores it (a record naming one
  // it does not is "missing_blob").
  using BlobHeld = std::function<bool(const std::string& name)>;
  // `asset_held` answers for an asset's path "/vaults/<vault>/assets/<asset>" the bytes committed for it.
  using AssetHeld = std::function<std::optional<HistoryPlane::CommittedAsset>(const std::string& name)>;
  SyncReply batch(const Request& request, std::optional<std::uint64_t> actor, const BlobHeld& blob_held = {},
                  const AssetHeld& asset_held = {});

  // Loads the page plane from the relay's database and keeps it there from now on; without it the
  // plane lives in memory only.
  Result<void> attach(RelayStore& store, BlobPlane& blobs);

  // Blobs the blob plane stored for pages of the vault (hex) fill the pages' slots of their kinds.
  void fill_slots(const std::string& vault, const std::vector<StoredBlob>& blobs);
  // DELETE of a page: its frames, slots and marks go; whether the plane held any.
  bool purge(const std::string& vault, const std::string& page);
  // The bytes of an asset's register entry landed (its upload committed): the entry moves to the
  // end of the vault's register log, so a device that polled it before, without bytes, is served
  // it again with them.
  void asset_bytes_landed(const std::string& vault, const std::string& asset);

  // Control: POST /control/sync-pages sets {"caps": {"frames_per_page", "pages_per_answer", "coordinates"},
  // "truncate": [page hex] (listed under `truncated` in the next answer naming them), "drop":
  // [page hex] (left out of the next answer naming them), "serve": {page hex: "altered" | "other_page" |
  // "out_of_order" | "unreadable"} (done to the page's next served frames), "summary" and "leaves":
  // {page hex: value} (the page's next summary or descent leaves), "withhold_push": registry position
  // (the next push is withheld naming it), "refuse": {page hex: {"reason", "sentence"?}} and
  // "straggle": {page hex: "withheld" | "ref"} (the page's next upload is answered refused with that
  // reason and sentence, or straggler with its compaction reference withheld or naming a compaction
  // whose bytes the relay lacks, its frames not kept), "changed": [page hex] (listed under `changed`
  // in the next poll), "fork": {"vault": hex, "actor": n} (save
  // the vault's state and serve that copy to the actor's sessions from now on; null ends it)};
  // GET /control/sync-pages?vault=<hex> reads the vault's `through`, frames, slots and floors.
  json::Value control_pages(std::string_view method, std::string_view target, const json::Value& body,
                            std::string& error);

  // Control: POST /control/sync-history sets {"write_outcomes": [{"actor", "seq", "outcome"}]
  // (replacing the earlier ones), "withhold": pushes to withhold, "deletes": "applied" | "deferred",
  // "no_plane": [generation values], "page_size": records per poll or sweep answer, "drop": [{"vault"
  // (hex), "actor", "seq"}] (records the plane loses)}. A bad script is refused with `error` set.
  json::Value script(const json::Value& body, std::string& error);

  // Control: POST /control/sync-assets sets {"page_size": records per poll or sweep answer,
  // "refuse": [asset hex] (writes for them answered "refused" and not kept)}.
  json::Value script_assets(const json::Value& body, std::string& error);

 private:
  struct StoredFrame {
    json::Value envelope;
    std::uint64_t position = 0;
    // The SHA-256 of the envelope's encoding, taken once when stored: every answer hashes the
    // page's frames into its merkle summary, and re-encoding them from JSON each time dominated.
    sync_protocol::Hash hash{};
    std::shared_ptr<const std::string> text;  // the envelope as the wire writes it, served as is
  };
  static StoredFrame stored_frame(json::Value envelope, std::uint64_t position);
  struct Slot {  // a snapshot or compaction: its blob reference, the bytes kept by the blob plane
    std::string seal;  // hex
    std::string nonce;  // hex
    std::uint64_t total_len = 0;
    json::Value cut;  // a version vector, or null
    std::uint64_t position = 0;
  };
  struct PageFrames {
    using Seqs = std::map<std::uint64_t, StoredFrame>;
    const std::map<std::uint64_t, Seqs>& actors() const { return actors_; }  // actor → seq → frame
    // An actor's frames; none for an actor the page does not hold.
    const Seqs& seqs(std::uint64_t actor) const;
    // Every frame is stored through here, which forgets the summary made from the frames before it.
    void put(std::uint64_t actor, std::uint64_t seq, StoredFrame frame);
    // The page's summary as the reply writes it, made by the first answer that needs it after a
    // change: walking and hashing every actor's frames in each answer was a quarter of a large
    // poll's answer. Shared, so that an answer splicing it in keeps it while a later upload in the
    // same answer forgets it.
    mutable std::shared_ptr<const std::string> summary;
    // An actor's frames as the wire writes them, joined with commas in seq order, and where each
    // one starts (one more entry: where a frame after the last would). A download of consecutive
    // frames goes out as one cut of it: a piece per served frame, and the walk over their nodes,
    // were most of a large poll's page results. Made by the first answer that needs it after a
    // change, for an actor whose seqs have no gap; shared for the same reason as the summary.
    struct Run {
      std::shared_ptr<const std::string> text;
      std::vector<std::size_t> starts;
    };
    const Run& run(std::uint64_t actor) const;
    std::optional<Slot> snapshot;
    std::optional<Slot> compaction;
    json::Value prune_floor = json::Value::object();
    json::Value acked = json::Value::object();  // the last report acknowledged

   private:
    std::map<std::uint64_t, Seqs> actors_;
    mutable std::map<std::uint64_t, Run> runs_;  // by actor
  };
  struct VaultFrames {
    std::uint64_t through = 0;
    std::map<std::string, PageFrames> pages;  // by page hex; the registry is all zeros
  };
  struct Answer;  // one request's working state
  struct Spliced;  // a text the reply carries as it is: a served frame or a page's summary

  SyncReply answer_batch(const Request& request, std::optional<std::uint64_t> actor, const BlobHeld& blob_held,
                         Answer& answer);
  void flush(Answer& answer);
  static const PageFrames& held(const VaultFrames& state, const std::string& page);
  VaultFrames& view(const std::string& vault, std::uint64_t actor, bool& live);
  json::Value page_result(const json::Value& entry, Answer& answer);
  json::Value frames_answer(const json::Value& request, Answer& answer);
  json::Value sweep_answer(const json::Value& request, Answer& answer);
  void window(const std::string& id, const PageFrames& page, const json::Value& entry, Answer& answer,
              json::Value& result);
  // The page's vector as answers carry it, cut to the coordinate cap (the page then listed as truncated).
  json::Value server_vector(const std::string& id, const PageFrames& page, Answer& answer) const;
  std::uint64_t store_frame(Answer& answer, const std::string& page, const json::Value& envelope);
  void store_slot(Answer& answer, const std::string& page, bool compaction, Slot slot);
  void store_page_marks(Answer& answer, const std::string& page);
  struct VaultOwner {
    bool foreign = false;                 // the vault's row names another account than the session's
    std::optional<std::string> verifier;  // recorded when the vault was bound
    bool replaced = false;                // its root was retired in favour of a successor
  };
  VaultOwner vault_owner(const std::string& vault, std::string_view token);
  json::Value history_reply(const json::Value& plane, const json::Value& vault, const BlobHeld& blob_held,
                            bool has_plane);
  // A sweep walk's history part: the plane's keys held at the capture, in (actor, seq) order after
  // `from`, a poll page at a time.
  json::Value history_sweep_reply(const json::Value& plane, const json::Value& vault);
  struct HistoryLog {
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::pair<std::uint64_t, json::Value>> rows;  // → position, row
    std::uint64_t next = 1;
  };
  std::map<std::string, HistoryLog> history_;  // by vault
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::string> write_outcomes_;  // scripted, by (actor, seq)
  std::uint64_t withhold_ = 0;
  bool defer_deletes_ = false;
  std::set<std::string> no_plane_;  // generations without a history plane
  std::size_t history_page_size_ = 1'000;  // records per poll answer; more left are answered `cut`

  struct AssetLog {
    std::map<std::string, std::pair<std::uint64_t, json::Value>> held;  // asset hex → position, write
    std::uint64_t next = 1;
  };
  json::Value asset_reply(const json::Value& plane, Answer& answer, bool sweep, bool start);
  json::Value served_asset(const std::string& vault, const json::Value& write, const AssetHeld& asset_held) const;
  std::map<std::string, AssetLog> assets_;  // by vault hex
  std::size_t asset_page_size_ = 1'000;
  std::set<std::string> refused_assets_;  // asset hex

  std::mutex mutex_;
  RelayStore* store_ = nullptr;
  BlobPlane* blobs_ = nullptr;
  std::map<std::string, VaultFrames> vaults_;  // by vault hex
  std::size_t frames_per_page_ = 10'000;
  std::size_t pages_per_answer_ = 1'000;
  std::size_t coordinates_ = 10'000;  // actors per served version vector
  void apply_scripts(const std::string& page, json::Value& result, const Answer& answer);
  std::set<std::string> truncate_;
  std::map<std::string, std::string> serve_faults_;  // page hex → what is done to its next served frames
  std::map<std::string, json::Value> summaries_;     // page hex → the summary its next answer carries
  std::map<std::string, json::Value> leaves_;        // page hex → the descent leaves its next answer carries
  std::optional<std::uint64_t> withhold_at_;         // the next push is withheld naming this position
  std::set<std::string> drop_;
  std::set<std::string> stall_;  // listed as truncated in every answer, never served through
  std::set<std::string> twice_;  // the next answer carries the page's result twice
  std::map<std::string, std::string> strays_;  // page hex → a page its next answer also carries a result for
  struct UploadScript {
    json::Value outcome;  // the `upload` member the page's next upload is answered with
    std::optional<std::string> sentence;
  };
  std::map<std::string, UploadScript> upload_scripts_;  // page hex → its next upload's verdict
  std::set<std::string> changed_;  // listed under `changed` in the next poll answer
  struct Fork {
    std::string vault;
    std::uint64_t actor = 0;
    VaultFrames saved;
  };
  std::optional<Fork> fork_;
};

}  // namespace tovel::test_relay

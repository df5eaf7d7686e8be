#pragma once
// POST /sync of the test relay, as far as the page frames go: each page's uploaded envelopes are
// kept per actor in sequence (an identical re-upload is "ok", the same coordinate with other bytes
// is refused "equivocation", a skipped sequence number "gap"), and an entry with a `have` is served
// the frames past it as its download, with the page's version vector. Other answers are scripted
// through the fault list. The history plane keeps pushed records by (actor, seq): a new coordinate
// or the same bytes again is "stored", other bytes "refused"; deletes are "applied"; a poll with
// `after` is served the records stored past that position. A test scripts other answers: a
// per-record outcome ("quota", "capped", "deferred", "other") keeps the record out, a number of
// pushes is answered "push_withheld" with nothing kept, deletes can be answered "deferred" (the rows
// stay), and a generation (a `tovel-vault-root` value) can be marked as having no history plane,
// whose writes and deletes are all "deferred".

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kernel/json/strict_json.hpp"
#include "support/relay/http_wire.hpp"

namespace tovel::test_relay {

struct SyncReply {
  int status = 200;
  json::Value body;
};

class SyncPlane {
 public:
  // `actor` is the device of the request's session; none for a request without a valid one.
  // `blob_held` answers for a history blob's path whether the relay stores it (a record naming one
  // it does not is "missing_blob").
  using BlobHeld = std::function<bool(const std::string& name)>;
  SyncReply batch(const Request& request, std::optional<std::uint64_t> actor, const BlobHeld& blob_held = {});

  // Control: POST /control/sync-history sets {"write_outcomes": [{"actor", "seq", "outcome"}]
  // (replacing the earlier ones), "withhold": pushes to withhold, "deletes": "applied" | "deferred",
  // "no_plane": [generation values]}. A bad script is refused with `error` set.
  json::Value script(const json::Value& body, std::string& error);

 private:
  using Key = std::pair<std::string, std::string>;  // vault and page, as their JSON text
  using Log = std::map<std::uint64_t, std::vector<json::Value>>;  // actor → envelopes by seq from 1
  json::Value page_result(const json::Value& entry, const std::string& vault);
  json::Value history_reply(const json::Value& plane, const json::Value& vault, const BlobHeld& blob_held,
                            bool has_plane);
  struct HistoryLog {
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::pair<std::uint64_t, json::Value>> rows;  // → position, row
    std::uint64_t next = 1;
  };
  std::map<std::string, HistoryLog> history_;  // by vault
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::string> write_outcomes_;  // scripted, by (actor, seq)
  std::uint64_t withhold_ = 0;
  bool defer_deletes_ = false;
  std::set<std::string> no_plane_;  // generations without a history plane

  std::mutex mutex_;
  std::map<Key, Log> pages_;
};

}  // namespace tovel::test_relay

#pragma once
// The page blob endpoints of the test relay: part sessions (a token; parts kept at their offsets;
// an unknown token answered 410; past a storage limit the test sets, 507), blob-part and
// blobs/read over stored blobs (the part size and the read outcome set by the test), and the purge
// of a page, and the blob container upload (POST /vaults/<vault>/blobs), read with a reader of its
// own: each entry stored as its page's blob of that kind, or answered with the outcome the test
// scripted for the page; a body over 1,048,576 bytes answered 413. Blobs are also put in place
// through the control API; the read answers are the protocol's compact binary encoding.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kernel/json/strict_json.hpp"
#include "support/relay/http_wire.hpp"
#include "support/relay/relay_store.hpp"

namespace tovel::test_relay {

// The protocol's variable-length unsigned integer, appended.
void append_varint(std::string& out, std::uint64_t v);
// A query member's value with its %XX escapes undone; none when the target has no such member.
std::optional<std::string> query_value(std::string_view target, std::string_view name);

// One entry of a posted blob container, its page and nonce as hex.
struct PostedBlob {
  std::string page;
  std::uint8_t kind = 0;
  std::string nonce;
  std::string bytes;
  json::Value cut;  // a version vector, or null
};
// The container's entries; none for anything but one whole version-1 container of one kind.
std::optional<std::vector<PostedBlob>> read_blob_container(std::string_view body);

// The largest container body the relay takes.
inline constexpr std::size_t kBlobContainerCap = 1'048'576;

// A page blob the plane now holds as the page's current one: what fills the page's slot.
struct StoredBlob {
  std::string page;  // hex
  bool compaction = false;
  std::string seal;   // hex
  std::string nonce;  // hex
  std::uint64_t size = 0;
  json::Value cut;
};

struct BlobAnswer {
  int status = 200;
  std::string content_type;
  std::string body;
  std::vector<StoredBlob> stored;  // blobs this request stored
};

// A part session's commit: the outcome's name and, once committed, the blob it stored.
struct PartCommitAnswer {
  std::string outcome;
  std::optional<StoredBlob> stored;
};

class BlobPlane {
 public:
  // Whether the path is one of these endpoints.
  static bool serves(std::string_view path);
  BlobAnswer handle(const Request& request);
  // Loads the stored blobs from the relay's database and keeps them there from now on (part
  // sessions stay in memory); without it the blobs live in memory only.
  Result<void> attach(RelayStore& store);
  // Keeps bytes sent inline in a batch as the page's current blob of that kind.
  void put(StoredBlob blob, std::string bytes);
  // Commits the page's part session `token`: "committed" (the parts, whole and matching the
  // session's SHA-256, become the page's blob), "replayed" for a token already committed,
  // "missing_parts" or "hash_mismatch" as the parts say, "refused" for an unknown token.
  PartCommitAnswer commit(const std::string& page, const std::string& token);

  // Control: POST /control/blobs sets {"part_size", "storage_limit", "read_outcome" ("inline",
  // "ranged", "cut_short", "replaced"), "replace_at_part", "tamper" ("seal", "offset", "total_len",
  // "empty", "long"), "next_token", "store_outcomes" ({page hex: "superseded" | "refused"}, replacing
  // the earlier script), "read_short" (the next blobs/read answer leaves out that many last
  // entries), "read_misname" ({"page": hex, "other_kind": bool}: the next blobs/read answer's first
  // entry names that page, or the other kind), "resnapshot" ({page hex: n}: the page's next n
  // snapshot reads answered as if its slot had just changed, "replaced" naming the reference it
  // holds; 0 ends it)}; PUT /control/blobs stores {"page", "kind", "seal", "nonce", "bytes" (hex)
  // or "size" with "fill"}; GET /control/blobs lists the sessions with their bytes and the stored
  // blobs ({"page", "kind", "seal", "nonce", "size"}).
  json::Value control(std::string_view method, const json::Value& body, std::string& error);
  // GET /control/blobs/raw?seal=<hex>: the stored blob's bytes as they are (the benchmarks' plain
  // download of the same bytes); none for an unknown seal.
  std::optional<std::string> raw(std::string_view target);

 private:
  struct Blob {
    std::string page;  // hex
    std::uint8_t kind = 0;
    std::string seal;   // hex
    std::string nonce;  // hex
    std::string bytes;
    json::Value cut;  // a compaction's cut (a version vector), or null
  };
  struct Session {
    std::string page;
    std::string kind;
    std::uint64_t total_len = 0;
    json::Value sha256;
    json::Value nonce;
    std::map<std::uint64_t, std::string> parts;
    json::Value cut;
  };

  BlobAnswer part_session(const Request& request, const std::string& page);
  BlobAnswer put_part(const Request& request);
  BlobAnswer blob_part(const Request& request, const std::string& page);
  BlobAnswer blob_reads(const Request& request);
  BlobAnswer post_blobs(const Request& request);
  void store_blob(Blob blob);
  void forget_blob(const std::string& seal);
  void flush_pending();
  BlobAnswer answer_request(const Request& request);
  static void append_reference(std::string& out, const Blob& blob);
  // Whether a read of the blob meets a scripted slot change (one of the page's count used up).
  bool resnapshot(const Blob& blob);
  std::uint64_t stored_bytes() const;

  std::mutex mutex_;
  RelayStore* store_ = nullptr;
  std::vector<std::function<void(sqlite::Connection&)>> pending_;  // writes to the file, run together
  std::size_t part_size_ = 1'032'192;
  std::optional<std::uint64_t> storage_limit_;
  std::string read_outcome_ = "inline";
  std::optional<std::uint64_t> replace_at_part_;
  std::string tamper_;
  std::optional<std::string> next_token_;
  std::size_t read_short_ = 0;
  json::Value read_misname_;
  std::map<std::string, Session> sessions_;  // by token
  std::map<std::string, Blob> blobs_;        // by seal
  std::map<std::pair<std::string, std::uint8_t>, std::string> current_;  // page and kind → seal
  std::map<std::string, std::string> store_outcomes_;  // page hex → scripted outcome
  std::map<std::string, std::uint64_t> resnapshots_;   // page hex → snapshot reads still to answer "replaced"
  std::vector<std::string> purged_;          // pages, hex
  std::map<std::string, std::string> committed_;  // token → page hex
};

}  // namespace tovel::test_relay

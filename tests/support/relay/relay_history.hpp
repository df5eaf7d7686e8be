#pragma once
// The history blob and asset commit endpoints of the test relay. History blobs: PUT (an encoded
// sealed history item), GET by offset in framed pieces, DELETE, and uploads in parts (part-session,
// part, commit; an unknown token answered 410). Assets: part-session, part and commit, whose outcome
// follows the stored parts ("committed", then "replayed"; "missing_parts", "hash_mismatch"), and
// the blob-part read of a committed asset (its seal the first 16 bytes of the sealed bytes'
// SHA-256) in parts of a size a test sets, answering "other bytes" for another revision or seal.
// Refusals are scripted through the fault list.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "support/relay/http_wire.hpp"
#include "support/relay/relay_blobs.hpp"

namespace tovel::test_relay {

using HistoryAnswer = BlobAnswer;

class HistoryPlane {
 public:
  static bool serves(std::string_view path);
  HistoryAnswer handle(const Request& request);
  // Whether a history blob is stored under the path "/vaults/<vault>/history-blobs/<blob>".
  bool holds_blob(const std::string& name);

  // Pieces of a framed read are at most this long.
  static constexpr std::size_t kPieceBytes = 1'048'576;

  // The length of the asset parts served from now on (0 keeps the default).
  void set_asset_part_bytes(std::size_t bytes);

  // The committed bytes of the asset at "/vaults/<vault>/assets/<asset>": the revision they belong
  // to and their reference (seal and nonce raw), or none.
  struct CommittedAsset {
    std::uint64_t counter = 0;
    std::uint64_t actor = 0;
    std::string seal;
    std::uint64_t total_len = 0;
    std::string nonce;
  };
  std::optional<CommittedAsset> committed_asset(const std::string& name);

 private:
  struct Upload {
    std::string name;  // the history blob's or the asset's path
    std::uint64_t total_len = 0;
    std::string sha256;  // raw
    std::string nonce;   // raw
    std::map<std::uint64_t, std::string> parts;
    std::uint64_t counter = 0;  // assets: the revision the bytes belong to
    std::uint64_t actor = 0;
  };
  struct AssetBlob {
    std::uint64_t counter = 0;
    std::uint64_t actor = 0;
    std::string seal;  // raw, 16 bytes
    std::string nonce;
    std::string bytes;
  };
  struct Blob {
    std::string nonce;
    std::string bytes;
  };
  HistoryAnswer open(const Request& request, const std::string& name);
  HistoryAnswer put_part(const Request& request);
  HistoryAnswer commit(const Request& request, bool history);
  HistoryAnswer asset_part(const Request& request, const std::string& name);

  std::mutex mutex_;
  std::map<std::string, Upload> uploads_;     // by token
  std::set<std::string> committed_;           // tokens
  std::map<std::string, Blob> blobs_;         // by name
  std::map<std::string, AssetBlob> assets_;   // committed asset bytes by asset path
  std::size_t asset_part_bytes_ = kPieceBytes;
};

}  // namespace tovel::test_relay

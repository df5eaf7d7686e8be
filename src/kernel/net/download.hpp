#pragma once
// Resumable, verified downloads of large files (speech models, update files): ranged requests of at
// most 8 MiB appended to "<name>.part" in the destination folder, resumed from whatever that file
// holds, checked against the expected SHA-256 and only then renamed into place. Also the client
// identifier sent as user agent to the relay.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kernel/error/error.hpp"

namespace tovel {

inline constexpr std::uint64_t kDownloadChunkBytes = 8ull * 1024 * 1024;
inline constexpr std::string_view kPartialSuffix = ".part";

// Why a ranged request brought no usable body. Unreachable: no connection was ever made (the name did
// not resolve, the connection was refused or timed out), which is how being offline shows; Transport:
// a connection that broke off or answered something unusable.
struct NetworkFailure {
  enum class Kind : std::uint8_t { Status, Transport, Unreachable };
  Kind kind = Kind::Transport;
  std::uint16_t status = 0;  // Status
  std::string text;          // Transport: the HTTP client's failure text

  static NetworkFailure http_status(std::uint16_t code) { return {Kind::Status, code, {}}; }
  static NetworkFailure transport(std::string text) { return {Kind::Transport, 0, std::move(text)}; }
  static NetworkFailure unreachable(std::string text) { return {Kind::Unreachable, 0, std::move(text)}; }
  // "http status 200" / "network: <text>"
  std::string message() const;
  friend bool operator==(const NetworkFailure&, const NetworkFailure&) = default;
};

inline constexpr std::string_view kDifferentRange = "the server answered a different range";

// A response body, read piece by piece.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // Up to `out.size()` bytes; 0 at the end of the body. An interrupted read answers an Interrupted
  // error and may be retried.
  virtual std::expected<std::size_t, IoError> read(std::span<std::uint8_t> out) = 0;
};

// Fetches byte ranges. A fetcher serves one request at a time: a stream must be dropped before the
// next request is made.
class ChunkFetcher {
 public:
  virtual ~ChunkFetcher() = default;
  // GET `url` with "Range: bytes=<first>-<last>" (both inclusive). Only a 206 whose Content-Range
  // starts at `first` gives a body; any other status is a Status failure.
  virtual std::expected<std::unique_ptr<BodyStream>, NetworkFailure> request_byte_range(std::string_view url,
                                                                                        std::uint64_t first,
                                                                                        std::uint64_t last) = 0;
};

// Time limits per phase of one request, each counted from the end of the phase before it.
struct PhaseLimits {
  std::chrono::milliseconds resolve{12'000};        // name resolution
  std::chrono::milliseconds connect{10'000};        // TCP connection and TLS handshake
  std::chrono::milliseconds send_head{10'000};      // until the request head is sent
  std::chrono::milliseconds response_head{30'000};  // until the first byte of the answer
  std::chrono::milliseconds body{30'000};           // reading the whole body
};

struct HttpFetcherOptions {
  std::optional<std::string> user_agent;  // no User-Agent header when absent
  long connect_timeout_secs = 30;
  // A transfer slower than one byte per second for this long is given up.
  long low_speed_time_secs = 60;
  long max_redirects = 5;
  // When set, each phase of a request is held to its limit (checked by the transfer's progress
  // callback) instead of the two limits above.
  std::optional<PhaseLimits> phases;
  // Asked during a transfer; true abandons it as a transport failure.
  std::function<bool()> cancelled;
};

// The libcurl fetcher: pooled connections, redirects within http and https, proxy from the
// environment, TLS against the system's roots.
class HttpChunkFetcher final : public ChunkFetcher {
 public:
  explicit HttpChunkFetcher(HttpFetcherOptions options = {});
  ~HttpChunkFetcher() override;
  HttpChunkFetcher(const HttpChunkFetcher&) = delete;
  HttpChunkFetcher& operator=(const HttpChunkFetcher&) = delete;

  std::expected<std::unique_ptr<BodyStream>, NetworkFailure> request_byte_range(std::string_view url,
                                                                                std::uint64_t first,
                                                                                std::uint64_t last) override;

  // GET `url` whole. Only a 200 gives a body; any other status is a Status failure.
  std::expected<std::unique_ptr<BodyStream>, NetworkFailure> request_whole(std::string_view url);

  struct Pool;

 private:
  HttpFetcherOptions options_;
  std::shared_ptr<Pool> pool_;
};

// Whether a Content-Range value answers a request that started at `first`: visible ASCII and tabs,
// "bytes " then a decimal start (an optional "+") equal to `first`. End and total are not checked.
bool content_range_starts_at(std::string_view value, std::uint64_t first);

struct DownloadRequest {
  std::string url;
  std::string file_name;  // the final file's name inside the destination folder
  std::string sha256;     // 64 lower-case hexadecimal digits
  std::uint64_t size = 0;
};

class DownloadError {
 public:
  enum class Kind : std::uint8_t { Stopped, EmptyChunk, DigestMismatch, FolderUnwritable, InvalidFileName };

  static DownloadError stopped(NetworkFailure failure);
  static DownloadError empty_chunk();
  static DownloadError digest_mismatch(std::string computed);
  static DownloadError folder_unwritable(IoError error);
  static DownloadError invalid_file_name(std::string name);

  Kind kind() const { return kind_; }
  const NetworkFailure* failure() const { return kind_ == Kind::Stopped ? &failure_ : nullptr; }
  const IoError* io_error() const { return kind_ == Kind::FolderUnwritable ? &io_ : nullptr; }
  const std::string& text() const { return text_; }  // the computed digest, or the refused name
  // The display text callers show and log.
  std::string message() const;

 private:
  Kind kind_ = Kind::EmptyChunk;
  NetworkFailure failure_;
  IoError io_;
  std::string text_;
};

// Receives the bytes of the file present so far, after every chunk.
using DownloadProgress = std::function<void(std::uint64_t)>;

// Downloads `request` into `folder`, resuming "<file name>.part", and returns the final path. A final
// file already of the right size and digest is returned without a request. The file name must be one
// plain path component (not empty, ".", ".." or holding "/" or NUL).
std::expected<std::filesystem::path, DownloadError> download_verified_file(ChunkFetcher& fetcher,
                                                                           const DownloadRequest& request,
                                                                           const std::filesystem::path& folder,
                                                                           const DownloadProgress& progress);

// The SHA-256 of a file as 64 lower-case hexadecimal digits, hashed in reads of 1 MiB.
std::expected<std::string, IoError> sha256_file_hex(const std::filesystem::path& path);

// "tovel-client-v<version>+<revision>", the revision cut or zero-padded to 9 lower-case hexadecimal
// digits (a revision that is not hexadecimal gives nine zeros).
std::string client_version_string(std::string_view version, std::string_view revision);

// The updater's user agent: "Tovel/<version> (linux)".
std::string updater_user_agent(std::string_view version);

}  // namespace tovel

/*
 * Fetches a file in byte ranges into a partial file and gives it its final name only after its
 * SHA-256 digest matches. The download function asks a ChunkFetcher for one range at a time,
 * appends the returned stream to the partial file and treats that file's length as the only resume
 * state. The libcurl fetcher answers each request with a stream that turns libcurl's callbacks
 * into blocking reads. Its streams share one multi handle, so two threads must not use one
 * fetcher's streams at the same time. Failures travel as return values, not exceptions.
 */
#include "kernel/net/download.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <system_error>
#include <vector>

#include "kernel/fs/fs.hpp"
#include "kernel/log/log.hpp"

namespace tovel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "tovel::kernel::net::download";
constexpr std::size_t kCopyBuffer = 64 * 1024;
constexpr std::size_t kHashRead = 1024 * 1024;
// A stream holds at most about this much of a body before libcurl is paused.
constexpr std::size_t kStreamBufferCap = 256 * 1024;

void ensure_curl_global() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (ascii_lower(text[i]) != ascii_lower(prefix[i])) return false;
  }
  return true;
}

std::string_view trim_header_space(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

// ---- network failures and download errors -----------------------------------------------------

std::string NetworkFailure::message() const {
  if (kind == Kind::Status) return "http status " + std::to_string(status);
  return "network: " + text;
}

DownloadError DownloadError::stopped(NetworkFailure failure) {
  DownloadError e;
  e.kind_ = Kind::Stopped;
  e.failure_ = std::move(failure);
  return e;
}

DownloadError DownloadError::empty_chunk() {
  DownloadError e;
  e.kind_ = Kind::EmptyChunk;
  return e;
}

DownloadError DownloadError::digest_mismatch(std::string computed) {
  DownloadError e;
  e.kind_ = Kind::DigestMismatch;
  e.text_ = std::move(computed);
  return e;
}

DownloadError DownloadError::folder_unwritable(IoError error) {
  DownloadError e;
  e.kind_ = Kind::FolderUnwritable;
  e.io_ = std::move(error);
  return e;
}

DownloadError DownloadError::invalid_file_name(std::string name) {
  DownloadError e;
  e.kind_ = Kind::InvalidFileName;
  e.text_ = std::move(name);
  return e;
}

std::string DownloadError::message() const {
  switch (kind_) {
    case Kind::Stopped:
      return "the download stopped: " + failure_.message();
    case Kind::EmptyChunk:
      return "a chunk delivered no bytes";
    case Kind::DigestMismatch:
      return "the file's digest " + text_ + " is not the expected one";
    case Kind::FolderUnwritable:
      return "the download folder could not be written: " + io_.message;
    case Kind::InvalidFileName:
      return "the download's file name is not a plain file name: " + utf8_lossy(text_);
  }
  return {};
}

// ---- Content-Range ------------------------------------------------------------------------------

bool content_range_starts_at(std::string_view value, std::uint64_t first) {
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (!(c == '\t' || (u >= 0x20 && u <= 0x7E))) return false;
  }
  constexpr std::string_view kUnit = "bytes ";
  if (!value.starts_with(kUnit)) return false;
  std::string_view rest = value.substr(kUnit.size());
  const auto dash = rest.find('-');
  if (dash == std::string_view::npos) return false;
  std::string_view number = rest.substr(0, dash);
  // from_chars accepts no plus sign, so one is dropped by hand. A second one, or a number too
  // large for 64 bits, fails the check below.
  if (number.starts_with('+')) number.remove_prefix(1);
  if (number.empty()) return false;
  std::uint64_t start = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), start);
  if (ec != std::errc() || end != number.data() + number.size()) return false;
  return start == first;
}

// ---- the libcurl fetcher ------------------------------------------------------------------------

struct HttpChunkFetcher::Pool {
  // Shared by all streams of a fetcher. The multi handle keeps finished connections open, so the
  // request for the next chunk can reuse one. Null when libcurl could not create it; start() turns
  // that into a failure.
  CURLM* multi = nullptr;
  Pool() {
    ensure_curl_global();
    multi = curl_multi_init();
  }
  ~Pool() {
    if (multi) curl_multi_cleanup(multi);
  }
};

namespace {

// Pull-style reading on top of libcurl's push callbacks. on_write fills buffer_, read() empties it
// from pos_, and pump() drives the transfer while the buffer is empty. The callbacks run inside
// curl_multi_perform or curl_easy_pause on the caller's own thread, so the members need no lock.
// libcurl keeps pointers to this object and to errbuf_, so the object must stay at one address
// while the handle lives.
class CurlBodyStream final : public BodyStream {
 public:
  explicit CurlBodyStream(std::shared_ptr<HttpChunkFetcher::Pool> pool) : pool_(std::move(pool)) {
    errbuf_[0] = '\0';
  }
  ~CurlBodyStream() override {
    if (easy_) {
      // libcurl wants a handle taken out of its multi handle before cleanup. pool_ is a shared
      // owner, so the multi handle is still there even if the fetcher has gone.
      if (added_) curl_multi_remove_handle(pool_->multi, easy_);
      curl_easy_cleanup(easy_);
    }
  }
  CurlBodyStream(const CurlBodyStream&) = delete;
  CurlBodyStream& operator=(const CurlBodyStream&) = delete;

  // Sets the request up and runs it until the body begins or the transfer ends. Without a range the
  // whole resource is asked for and only a 200 is accepted.
  std::expected<void, NetworkFailure> start(const HttpFetcherOptions& options, const std::string& url,
                                            std::optional<std::pair<std::uint64_t, std::uint64_t>> range) {
    if (!pool_->multi) return std::unexpected(NetworkFailure::transport("the HTTP client could not be set up"));
    easy_ = curl_easy_init();
    if (!easy_) return std::unexpected(NetworkFailure::transport("the HTTP client could not be set up"));
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
    std::string range_text;
    if (range) {
      // Both ends are inclusive: first 0 and last 499 ask for 500 bytes as "0-499". libcurl copies
      // the string, so the local may go.
      range_text = std::to_string(range->first) + "-" + std::to_string(range->second);
      curl_easy_setopt(easy_, CURLOPT_RANGE, range_text.c_str());
    }
    if (options.user_agent) curl_easy_setopt(easy_, CURLOPT_USERAGENT, options.user_agent->c_str());
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy_, CURLOPT_MAXREDIRS, options.max_redirects);
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // With phase limits the timing is judged in on_progress; without them libcurl's own connect
    // limit and a floor of 1 byte per second over low_speed_time_secs apply.
    if (options.phases) {
      phases_ = *options.phases;
      started_ = std::chrono::steady_clock::now();
      curl_easy_setopt(easy_, CURLOPT_NOPROGRESS, 0L);
    } else {
      curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT, options.connect_timeout_secs);
      curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_TIME, options.low_speed_time_secs);
    }
    if (options.cancelled) {
      cancelled_ = options.cancelled;
      curl_easy_setopt(easy_, CURLOPT_NOPROGRESS, 0L);
    }
    // Set in each case but called only where NOPROGRESS was turned to 0 above: with phase limits
    // or a cancel check.
    curl_easy_setopt(easy_, CURLOPT_XFERINFOFUNCTION, &CurlBodyStream::on_progress);
    curl_easy_setopt(easy_, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &CurlBodyStream::on_write);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &CurlBodyStream::on_header);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    if (curl_multi_add_handle(pool_->multi, easy_) != CURLM_OK) {
      return std::unexpected(NetworkFailure::transport("the HTTP client could not start the request"));
    }
    added_ = true;
    while (!body_started_ && !done_) pump();

    long code = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
    // No status means no response head. A transfer that breaks after its head can get past this
    // point, and read() then reports the failure once the buffered bytes are used up.
    if (code == 0) return std::unexpected(no_answer());
    if (!range) {
      if (code != 200) return std::unexpected(NetworkFailure::http_status(static_cast<std::uint16_t>(code)));
      return {};
    }
    // A server that ignores the range answers 200 with the body from byte 0, which would land at
    // the wrong offset in the file, so only 206 passes.
    if (code != 206) return std::unexpected(NetworkFailure::http_status(static_cast<std::uint16_t>(code)));
    if (!content_range_ || !content_range_starts_at(*content_range_, range->first)) {
      return std::unexpected(NetworkFailure::transport(std::string(kDifferentRange)));
    }
    return {};
  }

  std::expected<std::size_t, IoError> read(std::span<std::uint8_t> out) override {
    if (out.empty()) return 0;
    if (buffered() == 0 && !done_) {
      if (paused_) {
        // Cleared first because the call below can run on_write, which may set it again.
        paused_ = false;
        curl_easy_pause(easy_, CURLPAUSE_CONT);  // may deliver data right here
      }
      while (buffered() == 0 && !done_) pump();
    }
    // Bytes already received are handed out before the end or the failure is looked at, so a
    // broken transfer still yields everything that reached the buffer.
    if (buffered() > 0) {
      const std::size_t n = std::min(out.size(), buffered());
      std::memcpy(out.data(), buffer_.data() + pos_, n);
      pos_ += n;
      return n;
    }
    if (result_ == CURLE_OK) return 0;
    const IoErrorKind kind = result_ == CURLE_PARTIAL_FILE ? IoErrorKind::UnexpectedEof : IoErrorKind::Other;
    return std::unexpected(IoError::with_message(kind, failure_text()));
  }

 private:
  std::size_t buffered() const { return buffer_.size() - pos_; }

  // A request that got no response head: unreachable when no connection was ever made, unless it was
  // the caller who stopped it.
  NetworkFailure no_answer() const {
    curl_off_t connected = 0;
    curl_easy_getinfo(easy_, CURLINFO_CONNECT_TIME_T, &connected);
    if (connected == 0 && !cancelled_seen_) return NetworkFailure::unreachable(failure_text());
    return NetworkFailure::transport(failure_text());
  }

  std::string failure_text() const {
    // Our own reason wins: after a callback abort libcurl only knows that the callback ended the
    // transfer.
    if (!abandoned_.empty()) return abandoned_;
    if (errbuf_[0] != '\0') return errbuf_;
    return curl_easy_strerror(result_);
  }

  // The phase the transfer is in by libcurl's timings (each 0 until its phase ended), and how long
  // it may last counted from the end of the phase before it.
  std::optional<std::string> phase_overrun() const {
    using namespace std::chrono;
    const auto elapsed = duration_cast<microseconds>(steady_clock::now() - started_);
    curl_off_t resolved = 0, connected = 0, tls = 0, sent = 0, first_byte = 0;
    curl_easy_getinfo(easy_, CURLINFO_NAMELOOKUP_TIME_T, &resolved);
    curl_easy_getinfo(easy_, CURLINFO_CONNECT_TIME_T, &connected);
    curl_easy_getinfo(easy_, CURLINFO_APPCONNECT_TIME_T, &tls);
    curl_easy_getinfo(easy_, CURLINFO_PRETRANSFER_TIME_T, &sent);
    curl_easy_getinfo(easy_, CURLINFO_STARTTRANSFER_TIME_T, &first_byte);
    struct Phase {
      curl_off_t ended;
      milliseconds limit;
      const char* what;
    };
    const Phase order[] = {
        {resolved, phases_.resolve, "name resolution"},
        {std::max(connected, tls), phases_.connect, "connecting"},
        {sent, phases_.send_head, "sending the request"},
        {first_byte, phases_.response_head, "waiting for the response head"},
        {done_ ? 1 : 0, phases_.body, "reading the body"},
    };
    // The timings count from the start of the transfer, so the end of the last finished phase is
    // the start of the current one. If connecting ended at 50,000 microseconds, nothing is sent
    // yet and the sending limit is 5 s, the transfer is stopped once elapsed passes 5,050,000. The
    // body limit covers the whole body rather than a single read.
    curl_off_t since = 0;
    for (const Phase& phase : order) {
      if (phase.ended > 0) {
        since = phase.ended;
        continue;
      }
      if (elapsed.count() - since > duration_cast<microseconds>(phase.limit).count()) {
        return std::string(phase.what) + " took too long";
      }
      return std::nullopt;
    }
    return std::nullopt;
  }

  static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* self = static_cast<CurlBodyStream*>(user);
    if (self->cancelled_ && self->cancelled_()) {
      self->abandoned_ = "the transfer was cancelled";
      self->cancelled_seen_ = true;
      return 1;
    }
    if (self->phases_active()) {
      if (auto overrun = self->phase_overrun()) {
        self->abandoned_ = std::move(*overrun);
        return 1;
      }
    }
    return 0;
  }

  bool phases_active() const { return started_ != std::chrono::steady_clock::time_point{}; }

  // One round of the transfer: run what is ready, then wait for the socket when nothing came.
  void pump() {
    // Taken before the round so that new bytes or the start of the body can be told from silence;
    // a round that brought something returns without waiting.
    const std::size_t had = buffered();
    const bool had_body = body_started_;
    int running = 0;
    const CURLMcode mc = curl_multi_perform(pool_->multi, &running);
    if (mc != CURLM_OK) {
      // A failure of the multi handle ends this stream too. result_ must not stay CURLE_OK, or
      // read() would report a normal end of the body.
      done_ = true;
      result_ = CURLE_FAILED_INIT;
      std::snprintf(errbuf_, sizeof errbuf_, "%s", curl_multi_strerror(mc));
      return;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(pool_->multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) {
        done_ = true;
        result_ = msg->data.result;
      }
    }
    if (done_ || buffered() != had || body_started_ != had_body) return;
    // Waits at most a second, so the next round, and with it the cancel check and the phase
    // limits, comes even while the peer is silent.
    curl_multi_poll(pool_->multi, nullptr, 0, 1000, nullptr);
  }

  static std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<CurlBodyStream*>(user);
    const std::size_t len = size * count;
    self->body_started_ = true;
    // Tested before the new bytes are added, so the buffer can pass the cap by up to one delivery.
    if (self->buffered() >= kStreamBufferCap) {
      self->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;  // libcurl hands the same data again after the pause
    }
    // Drops what read() has already copied out, so the buffer holds only unread bytes: 1000 bytes
    // with pos_ at 600 shrink to 400 before the append.
    if (self->pos_ > 0) {
      self->buffer_.erase(0, self->pos_);
      self->pos_ = 0;
    }
    self->buffer_.append(data, len);
    return len;
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<CurlBodyStream*>(user);
    const std::size_t len = size * count;
    const std::string_view line(data, len);
    constexpr std::string_view kName = "content-range:";
    if (line.starts_with("HTTP/")) {
      self->content_range_.reset();  // a new response (after a redirect or an interim answer)
    } else if (!self->content_range_ && starts_with_ignoring_case(line, kName)) {
      self->content_range_ = std::string(trim_header_space(line.substr(kName.size())));
    }
    return len;
  }

  std::shared_ptr<HttpChunkFetcher::Pool> pool_;
  CURL* easy_ = nullptr;
  bool added_ = false;
  bool body_started_ = false;
  bool done_ = false;
  bool paused_ = false;
  CURLcode result_ = CURLE_OK;
  char errbuf_[CURL_ERROR_SIZE];
  std::string buffer_;
  std::size_t pos_ = 0;
  std::optional<std::string> content_range_;
  PhaseLimits phases_;
  std::chrono::steady_clock::time_point started_{};
  std::function<bool()> cancelled_;
  std::string abandoned_;  // why the progress callback ended the transfer
  bool cancelled_seen_ = false;  // the caller stopped it (not a failure to connect)
};

}  // namespace

HttpChunkFetcher::HttpChunkFetcher(HttpFetcherOptions options)
    : options_(std::move(options)), pool_(std::make_shared<Pool>()) {}

HttpChunkFetcher::~HttpChunkFetcher() = default;

std::expected<std::unique_ptr<BodyStream>, NetworkFailure> HttpChunkFetcher::request_byte_range(std::string_view url,
                                                                                                std::uint64_t first,
                                                                                                std::uint64_t last) {
  auto stream = std::make_unique<CurlBodyStream>(pool_);
  if (auto started = stream->start(options_, std::string(url), std::pair{first, last}); !started) {
    return std::unexpected(std::move(started.error()));
  }
  return stream;
}

std::expected<std::unique_ptr<BodyStream>, NetworkFailure> HttpChunkFetcher::request_whole(std::string_view url) {
  auto stream = std::make_unique<CurlBodyStream>(pool_);
  if (auto started = stream->start(options_, std::string(url), std::nullopt); !started) {
    return std::unexpected(std::move(started.error()));
  }
  return stream;
}

// ---- digests --------------------------------------------------------------------------------------

std::expected<std::string, IoError> sha256_file_hex(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(IoError::from_errno(errno));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return std::unexpected(IoError::with_message(IoErrorKind::Other, "SHA-256 is not available"));
  }
  std::vector<unsigned char> buffer(kHashRead);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) {
    return std::unexpected(IoError::with_message(IoErrorKind::Other, "SHA-256 could not be computed"));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: byte 0xAF becomes "af", so 32 digest bytes give 64 characters.
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0F];
  }
  return out;
}

// ---- the download -------------------------------------------------------------------------------

namespace {

// A name from outside must not reach beyond the destination folder.
bool is_plain_file_name(std::string_view name) {
  // A slash would name another folder, and a NUL would cut the name short where c_str() is handed
  // to the system.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::expected<void, IoError> write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

// Runs in stages: reuse a finished file, open or reset the partial one, fill it range by range,
// sync, verify and rename. A network stop, an empty chunk or a failed write leaves the partial
// file in place, and the next call continues from its length. The progress function receives the
// total held so far, including bytes from earlier calls.
std::expected<fs::path, DownloadError> download_verified_file(ChunkFetcher& fetcher, const DownloadRequest& request,
                                                              const fs::path& folder,
                                                              const DownloadProgress& progress) {
  if (!is_plain_file_name(request.file_name)) return std::unexpected(DownloadError::invalid_file_name(request.file_name));
  const fs::path final_path = folder / request.file_name;
  const fs::path partial_path = folder / (request.file_name + std::string(kPartialSuffix));

  struct stat st {};
  // The cheap size comparison comes first, so a file of another size is not hashed. A full match
  // returns without any request; a mismatch leaves the old file until the rename replaces it.
  if (::stat(final_path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) == request.size) {
    if (auto digest = sha256_file_hex(final_path); digest && *digest == request.sha256) return final_path;
  }

  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(DownloadError::folder_unwritable(IoError::from_error_code(ec)));
  // Without O_TRUNC earlier bytes survive, and O_APPEND puts each write at the end, which keeps
  // the file's length in step with offset.
  UniqueFd fd(::open(partial_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) return std::unexpected(DownloadError::folder_unwritable(IoError::from_errno(errno)));
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(DownloadError::folder_unwritable(IoError::from_errno(errno)));
  std::uint64_t offset = static_cast<std::uint64_t>(st.st_size);
  // More bytes than the whole file cannot be a beginning of it, so the download starts over. An
  // equal length skips the loop and goes straight to the digest.
  if (offset > request.size) {
    if (::ftruncate(fd.get(), 0) != 0) {
      return std::unexpected(DownloadError::folder_unwritable(IoError::from_errno(errno)));
    }
    offset = 0;
  }

  std::vector<std::uint8_t> buffer(kCopyBuffer);
  while (offset < request.size) {
    const std::uint64_t start = offset;
    // With chunks of 400 bytes and a size of 1000 the ranges are 0-399, 400-799 and 800-999; the
    // request takes the last byte, hence end - 1.
    const std::uint64_t end = std::min(request.size, start + kDownloadChunkBytes);
    auto stream = fetcher.request_byte_range(request.url, start, end - 1);
    if (!stream) return std::unexpected(DownloadError::stopped(std::move(stream.error())));
    const std::uint64_t wanted = end - start;
    std::uint64_t delivered = 0;
    while (delivered < wanted) {
      // Never asks beyond the chunk, so a body longer than the range adds nothing extra to the
      // file.
      const std::size_t ask = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), wanted - delivered));
      auto got = (*stream)->read(std::span<std::uint8_t>(buffer.data(), ask));
      if (!got) {
        if (got.error().kind == IoErrorKind::Interrupted) continue;
        log::info(kTarget, "a download chunk ended early", {{"error", got.error().message}, {"delivered", delivered}});
        break;
      }
      if (*got == 0) break;
      if (auto written = write_all(fd.get(), buffer.data(), *got); !written) {
        return std::unexpected(DownloadError::folder_unwritable(std::move(written.error())));
      }
      delivered += *got;
    }
    stream->reset();
    // Each round must add at least one byte; otherwise the same range could be asked for without
    // end.
    if (delivered == 0) return std::unexpected(DownloadError::empty_chunk());
    // A short chunk moves the offset by what came: start 400 with 150 bytes delivered makes the
    // next range begin at 550.
    offset = start + delivered;
    if (progress) progress(offset);
  }

  // The data must be on disk before the rename, or a crash could leave the final name on
  // incomplete contents.
  if (::fdatasync(fd.get()) != 0) return std::unexpected(DownloadError::folder_unwritable(IoError::from_errno(errno)));
  fd.reset();

  // Hashes the file as read back, since bytes from an earlier call were never seen by this one.
  auto digest = sha256_file_hex(partial_path);
  if (!digest) return std::unexpected(DownloadError::folder_unwritable(std::move(digest.error())));
  if (*digest != request.sha256) {
    // A full-length file with a wrong digest would fail again on each later call, so it goes and
    // the next call starts at byte 0.
    if (::unlink(partial_path.c_str()) != 0) {
      return std::unexpected(DownloadError::folder_unwritable(IoError::from_errno(errno)));
    }
    return std::unexpected(DownloadError::digest_mismatch(std::move(*digest)));
  }
  if (::rename(partial_path.c_str(), final_path.c_str()) != 0) {
    return std::unexpected(DownloadError::folder_unwritable(IoError::from_errno(errno)));
  }
  fsync_dir_after_rename(folder);
  return final_path;
}

// ---- identifiers ----------------------------------------------------------------------------------

std::string client_version_string(std::string_view version, std::string_view revision) {
  std::string rev;
  for (char c : revision.substr(0, 9)) rev += ascii_lower(c);
  // Exactly nine hex digits or zeros: "ABCDEF1234" becomes "abcdef123", while "abc" or "12345678g"
  // becomes "000000000".
  if (rev.size() != 9 || !std::all_of(rev.begin(), rev.end(), is_lower_hex)) rev = "000000000";
  return "tovel-client-v" + std::string(version) + "+" + rev;
}

std::string updater_user_agent(std::string_view version) { return "Tovel/" + std::string(version) + " (linux)"; }

}  // namespace tovel

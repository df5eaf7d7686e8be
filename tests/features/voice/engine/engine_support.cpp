/*
 * Builds generated model bytes and catalogue rows, serves the bytes over a loopback socket, and
 * supplies a blocking fetcher and an activity recorder for download tests. The server runs one
 * thread that polls for connections and answers them one after another, while the test thread
 * changes bodies and mode under the same mutex. A row carries the digest and size of the bytes it
 * was built from, so a test puts those same bytes on the server under the row's file name. The
 * gated fetcher and the recorder keep their state behind shared pointers, so a test can watch it
 * from outside.
 */
#include "engine_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace tovel::voice::testing {

namespace fs = std::filesystem;

// Goes through a temporary file because sha256_file_hex takes a path. mkstemp picks a unique name,
// so tests running side by side do not overwrite each other's input.
std::string sha256_hex(std::string_view bytes) {
  char name[] = "/tmp/tovel-engine-digest-XXXXXX";
  const int fd = ::mkstemp(name);
  EXPECT_GE(fd, 0);
  ::close(fd);
  write_file(name, bytes);
  auto hex = sha256_file_hex(name);
  fs::remove(name);
  return hex.value();
}

// Each byte is the low eight bits of a 32-bit xorshift state, so equal size and seed give equal
// bytes. Seed 1 steps to 270369 (0x42021), making the first byte 0x21. The seed must not be zero,
// because a zero state stays zero.
std::string pattern_bytes(std::size_t size, std::uint32_t seed) {
  std::string out(size, '\0');
  std::uint32_t x = seed;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  // The temporary stream is destroyed at the end of this statement, so the bytes are flushed and
  // the file closed before the caller reads or hashes it.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

ModelCatalogEntry catalog_row(std::string id, std::string_view bytes, std::string base, ModelKind kind) {
  ModelCatalogEntry row;
  // Built before the move below empties id.
  row.file_name = "ggml-" + id + ".bin";
  row.id = std::move(id);
  row.expected_digest = sha256_hex(bytes);
  row.base_address = std::move(base);
  row.size = bytes.size();
  row.kind = kind;
  return row;
}

// ---- the loopback server ----------------------------------------------------------------------------

ModelServer::ModelServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port is left at zero, so the kernel picks a free one and getsockname reads it back for
  // base().
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(listen_fd_, 16), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  EXPECT_EQ(::pipe(wake_), 0);
  // Started last, because serve() uses the listening socket and the pipe as soon as it runs.
  thread_ = std::thread([this] { serve(); });
}

// The byte in the pipe ends the poll in serve(). The descriptors are closed only after the join,
// since the thread may use them until then.
ModelServer::~ModelServer() {
  (void)!::write(wake_[1], "x", 1);
  thread_.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::string ModelServer::base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/m/"; }

void ModelServer::put(const std::string& file_name, std::string body) {
  std::lock_guard lock(mutex_);
  bodies_[file_name] = std::move(body);
}

void ModelServer::set_mode(Mode mode) {
  std::lock_guard lock(mutex_);
  mode_ = mode;
}

std::vector<std::string> ModelServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void ModelServer::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Checked before the listener, so shutdown wins over a connection that is still queued.
    if (fds[1].revents) return;
    const int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    answer(conn);
    ::close(conn);
  }
}

namespace {

void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client that has
    // hung up into an error return instead of a SIGPIPE that would end the test process.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string header_value(const std::string& head, std::string_view name) {
  std::istringstream lines(head);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The length check comes first so that the index is valid. Names compare without regard to
    // case, so "range: bytes=0-2999" yields "bytes=0-2999"; an absent header yields an empty
    // string.
    if (line.size() > name.size() && line[name.size()] == ':' &&
        std::equal(name.begin(), name.end(), line.begin(),
                   [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      std::string value = line.substr(name.size() + 1);
      value.erase(0, value.find_first_not_of(' '));
      return value;
    }
  }
  return {};
}

}  // namespace

void ModelServer::answer(int conn) {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
    if (n <= 0) return;
    head.append(buf, static_cast<std::size_t>(n));
  }
  // "GET /m/<name> HTTP/1.1"
  const auto first_space = head.find(' ');
  const auto second_space = head.find(' ', first_space + 1);
  std::string path = head.substr(first_space + 1, second_space - first_space - 1);
  const std::string name = path.substr(path.rfind('/') + 1);
  const std::string range = header_value(head, "Range");
  Mode mode;
  std::string body;
  bool known;
  {
    std::lock_guard lock(mutex_);
    // Recorded before the mode is considered, so dropped and refused requests are counted too. The
    // body is copied under the lock and sent after it is released, so a slow client does not block
    // put() or requests().
    requests_.push_back(name + " " + range);
    mode = mode_;
    auto it = bodies_.find(name);
    known = it != bodies_.end();
    if (known) body = it->second;
  }
  if (mode == Mode::Drop) return;
  // Turning away an empty body here also keeps size() - 1 below from wrapping around.
  if (mode == Mode::NotFound || !known || body.empty()) {
    send_all(conn, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  // Changes only this response's copy and keeps its length. For 200000 bytes the altered offset is
  // 100000, so only a range covering it carries the damage.
  if (mode == Mode::DamageOneByte) body[body.size() / 2] = static_cast<char>(body[body.size() / 2] ^ 0x01);
  // These defaults span the whole body and stay in place when there is no Range header to parse.
  std::uint64_t first = 0;
  std::uint64_t last = body.size() - 1;
  std::sscanf(range.c_str(), "bytes=%lu-%lu", &first, &last);
  // Range ends are inclusive: bytes=0-4999 on a 3000-byte body is cut to 0-2999, which sends 3000
  // bytes.
  last = std::min<std::uint64_t>(last, body.size() - 1);
  const std::string_view slice = std::string_view(body).substr(first, last - first + 1);
  send_all(conn, "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(first) + "-" +
                     std::to_string(last) + "/" + std::to_string(body.size()) +
                     "\r\nContent-Length: " + std::to_string(slice.size()) + "\r\nConnection: close\r\n\r\n");
  send_all(conn, slice);
}

// ---- the gated fetcher ------------------------------------------------------------------------------

void GatedFetcher::Shared::release() {
  std::lock_guard lock(mutex);
  released = true;
  changed.notify_all();
}

// Returns at once if a request has already arrived, because recorded ranges are not removed here.
void GatedFetcher::Shared::wait_for_request() {
  std::unique_lock lock(mutex);
  changed.wait(lock, [this] { return !ranges.empty(); });
}

std::expected<std::unique_ptr<BodyStream>, NetworkFailure> GatedFetcher::request_byte_range(std::string_view,
                                                                                            std::uint64_t first,
                                                                                            std::uint64_t last) {
  std::unique_lock lock(shared_->mutex);
  shared_->ranges.emplace_back(first, last);
  // Wakes wait_for_request() before this call sleeps. The wait gives up the mutex, so release()
  // can take it; once released, later requests fail without waiting.
  shared_->changed.notify_all();
  shared_->changed.wait(lock, [this] { return shared_->released; });
  return std::unexpected(NetworkFailure::http_status(503));
}

// ---- activities -------------------------------------------------------------------------------------

namespace {

class RecordingActivity final : public DownloadActivity {
 public:
  explicit RecordingActivity(std::shared_ptr<ActivityLog> log) : log_(std::move(log)) {}
  void report_percent(std::uint32_t percent) override {
    std::lock_guard lock(log_->mutex);
    log_->percents.push_back(percent);
  }
  void finish() override {
    std::lock_guard lock(log_->mutex);
    ++log_->finished;
  }
  void fail(const AppError& error) override {
    std::lock_guard lock(log_->mutex);
    log_->failures.push_back(error.message());
  }

 private:
  std::shared_ptr<ActivityLog> log_;
};

}  // namespace

ModelStoreOptions recording_options(std::shared_ptr<ActivityLog> log,
                                    std::function<std::unique_ptr<ChunkFetcher>()> make_fetcher) {
  ModelStoreOptions options;
  options.make_fetcher = std::move(make_fetcher);
  // The log is captured by value, so activities begun from these options share it and keep it
  // alive.
  options.begin_activity = [log](const ModelCatalogEntry&, const HostHooks&) {
    return std::make_unique<RecordingActivity>(log);
  };
  return options;
}

}  // namespace tovel::voice::testing

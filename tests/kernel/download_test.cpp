/*
 * Runs download_verified_file against RangeServer, a small loopback HTTP server that can be told
 * to answer properly, wrongly, partly or not at all. A typical test places files in a temporary
 * models folder, serves a known body, and then checks the returned error or path, the files left
 * behind and the Range headers the server recorded. Those ranges show whether a partial was
 * resumed, started over or needed no request. The server answers on its own thread and shares its
 * mode and records with the test under a mutex. The last cases check the header parsing, digest
 * and version helpers without a server.
 */
#include "kernel/net/download.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "kernel/log/log.hpp"
#include "kernel/log/log_sinks.hpp"
#include "support/temp_dir.hpp"

namespace tovel {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr std::uint64_t MiB = 1024 * 1024;

// A loopback HTTP server over one body that answers each GET by its mode; one request per connection.
class RangeServer {
 public:
  // DropFirstAfter holds for one request and then falls back to Honour, so a retry gets a full
  // answer. The other modes stay until set_mode is called again.
  enum class Mode { Honour, Ignore200, WrongRange, DropFirstAfter, EmptyBody, CloseUnanswered };

  explicit RangeServer(std::string body) : body_(std::move(body)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname reads back below, so parallel
    // runs do not collide.
    addr.sin_port = 0;
    // EXPECT and not ASSERT, because a constructor cannot contain gtest's fatal assertions.
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listen_fd_, 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    EXPECT_EQ(::pipe(wake_), 0);
    // Started last, since serve at once uses the listening socket and the wake pipe. Starting it
    // in the initialiser list would be too early: mutex_ and the records are declared after
    // thread_.
    thread_ = std::thread([this] { serve(); });
  }
  // The byte wakes serve out of its poll. The join must come before the closes, because the thread
  // uses these descriptors until it returns.
  ~RangeServer() {
    (void)!::write(wake_[1], "x", 1);
    thread_.join();
    ::close(listen_fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/model.bin"; }
  // drop_after is the number of body bytes sent before the cut, and only DropFirstAfter uses it.
  void set_mode(Mode mode, std::size_t drop_after = 0) {
    std::lock_guard lock(mutex_);
    mode_ = mode;
    drop_after_ = drop_after;
  }
  // Returns a copy taken under the lock, as the server thread may append at any moment.
  std::vector<std::string> ranges() const {
    std::lock_guard lock(mutex_);
    return ranges_;
  }
  std::vector<std::string> user_agents() const {
    std::lock_guard lock(mutex_);
    return user_agents_;
  }

 private:
  // Gives the first header with this name, ignoring case, or an empty string if there is none.
  // Tests see a request without a User-Agent as "".
  static std::string header(const std::string& head, std::string_view name) {
    std::istringstream lines(head);
    std::string line;
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // The length test comes first so that the index stays in range. For "Range: bytes=0-9" the
      // colon is at index 5, the length of the name.
      if (line.size() > name.size() && line[name.size()] == ':' &&
          std::equal(name.begin(), name.end(), line.begin(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
        std::string value = line.substr(name.size() + 1);
        // For a value of spaces alone the search gives npos, and the erase then empties it.
        value.erase(0, value.find_first_not_of(' '));
        return value;
      }
    }
    return {};
  }

  // send may take only part of the data, so the rest is sent again. MSG_NOSIGNAL matters because a
  // client that refuses an answer may hang up midway, and SIGPIPE would end the test program.
  static void send_all(int fd, std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  void serve() {
    for (;;) {
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      // Waits without a timeout on both the listener and the wake pipe. An interrupted poll just
      // starts again.
      if (::poll(fds, 2, -1) < 0) continue;
      // Checked before the listener, so shutdown wins over a connection still waiting.
      if (fds[1].revents) return;
      const int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      answer(conn);
      ::close(conn);
    }
  }

  void answer(int conn) {
    std::string head;
    char buf[4096];
    // The request is complete at the blank line, since a GET has no body. A client that closes
    // earlier is dropped unrecorded.
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n <= 0) return;
      head.append(buf, static_cast<std::size_t>(n));
    }
    const std::string range = header(head, "Range");
    Mode mode;
    std::size_t drop_after;
    {
      // The request is recorded and the mode copied in one step, then the lock is released, so a
      // long send does not block the test's own calls.
      std::lock_guard lock(mutex_);
      ranges_.push_back(range);
      user_agents_.push_back(header(head, "User-Agent"));
      mode = mode_;
      drop_after = drop_after_;
      if (mode_ == Mode::DropFirstAfter) mode_ = Mode::Honour;
    }
    // Without a Range header sscanf matches nothing and these defaults cover the whole body, which
    // must not be empty or last would wrap. With 102400 bytes, "bytes=1000-102399" gives a slice
    // of 101400.
    std::uint64_t first = 0;
    std::uint64_t last = body_.size() - 1;
    std::sscanf(range.c_str(), "bytes=%lu-%lu", &first, &last);
    last = std::min<std::uint64_t>(last, body_.size() - 1);
    const std::string_view slice = std::string_view(body_).substr(first, last - first + 1);
    // The claimed start and the length are passed separately from the real slice, so that a mode
    // can announce something other than what it sends.
    auto partial = [&](std::uint64_t claimed_first, std::size_t length) {
      return "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(claimed_first) + "-" +
             std::to_string(last) + "/" + std::to_string(body_.size()) + "\r\nContent-Length: " +
             std::to_string(length) + "\r\nConnection: close\r\n\r\n";
    };
    switch (mode) {
      case Mode::Honour:
        send_all(conn, partial(first, slice.size()));
        send_all(conn, slice);
        break;
      case Mode::Ignore200:
        send_all(conn, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
                           "\r\nConnection: close\r\n\r\n");
        // Announces the full body but sends at most 64 KiB of it. A client that refuses the status
        // does not need the rest.
        send_all(conn, std::string_view(body_).substr(0, 64 * 1024));
        break;
      case Mode::WrongRange:
        send_all(conn, partial(first + 1, slice.size()));
        send_all(conn, slice);
        break;
      case Mode::DropFirstAfter:
        send_all(conn, partial(first, slice.size()));
        // The header promised the whole slice, so closing after drop_after bytes looks like a
        // broken transfer and not a short file.
        send_all(conn, slice.substr(0, drop_after));
        break;
      case Mode::EmptyBody:
        send_all(conn, partial(first, 0));
        break;
      case Mode::CloseUnanswered:
        break;
    }
  }

  std::string body_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::thread thread_;
  // Guards mode_, drop_after_ and the two record lists. The body and descriptors need no lock:
  // they are set before the thread starts and released after it ends.
  mutable std::mutex mutex_;
  Mode mode_ = Mode::Honour;
  std::size_t drop_after_ = 0;
  std::vector<std::string> ranges_;
  std::vector<std::string> user_agents_;
};

// Deterministic noise: the same size always gives the same bytes, and a shorter body is the start
// of a longer one. As the data does not simply repeat, a chunk written at the wrong offset changes
// the digest. The start value must not be zero, because shifts and xors would keep it zero.
std::string pattern_body(std::size_t size) {
  std::string out(size, '\0');
  std::uint32_t x = 2463534242u;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

class DownloadTest : public ::testing::Test {
 protected:
  // Only names the folder. Creating it is left to the downloader or to write, so a test can check
  // that a refused download made none.
  void SetUp() override { folder_ = dir_ / "models"; }
  // Hashes through a scratch file in dir_, outside the models folder. It relies on
  // sha256_file_hex, which DigestsAndIdentifiers pins to a known value.
  std::string digest_of(const std::string& bytes) {
    const fs::path p = dir_ / "digest-input";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the file is hashed.
    std::ofstream(p, std::ios::binary) << bytes;
    auto hex = sha256_file_hex(p);
    fs::remove(p);
    return hex.value();
  }
  static void write(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  // Size and digest come from the body given here, not from the server's. Passing a different one
  // sets up a mismatch.
  DownloadRequest request_for(const RangeServer& server, const std::string& body) {
    return {server.url(), "model.bin", digest_of(body), body.size()};
  }

  testing::TempDir temp_{"tovel-dl"};
  fs::path dir_ = temp_.path();
  fs::path folder_;
};

TEST_F(DownloadTest, ResumesAPartialInEightMiBRangesAndSendsTheUserAgent) {
  const std::string body = pattern_body(20 * MiB);
  RangeServer server(body);
  // 10 of 20 MiB are already there. The first range starts at 10485760 and spans 8388608 bytes, to
  // 18874367; the second takes the last 2 MiB.
  write(folder_ / "model.bin.part", std::string_view(body).substr(0, 10 * MiB));
  HttpChunkFetcher fetcher({.user_agent = updater_user_agent("0.65.0")});
  std::vector<std::uint64_t> progress;
  auto done = download_verified_file(fetcher, request_for(server, body), folder_,
                                     [&](std::uint64_t bytes) { progress.push_back(bytes); });
  ASSERT_TRUE(done.has_value()) << done.error().message();
  EXPECT_EQ(*done, folder_ / "model.bin");
  EXPECT_THAT(server.ranges(), ElementsAre("bytes=10485760-18874367", "bytes=18874368-20971519"));
  EXPECT_THAT(server.user_agents(), ElementsAre("Tovel/0.65.0 (linux)", "Tovel/0.65.0 (linux)"));
  // Progress counts the whole file, including the bytes resumed from the partial, not just those
  // fetched in this run.
  EXPECT_THAT(progress, ElementsAre(18874368u, 20971520u));
  EXPECT_TRUE(read(*done) == body);
  EXPECT_FALSE(fs::exists(folder_ / "model.bin.part"));
}

TEST_F(DownloadTest, RefusedAnswersStopTheDownloadAndKeepThePartial) {
  const std::string body = pattern_body(100 * 1024);
  struct Case {
    RangeServer::Mode mode;
    std::string text;
  };
  for (const Case& c : {Case{RangeServer::Mode::Ignore200, "the download stopped: http status 200"},
                        Case{RangeServer::Mode::WrongRange,
                             "the download stopped: network: the server answered a different range"},
                        Case{RangeServer::Mode::EmptyBody, "a chunk delivered no bytes"}}) {
    // A new server for each case, so its recorded ranges start empty.
    RangeServer server(body);
    server.set_mode(c.mode);
    write(folder_ / "model.bin.part", std::string_view(body).substr(0, 1000));
    HttpChunkFetcher fetcher;
    auto failed = download_verified_file(fetcher, request_for(server, body), folder_, nullptr);
    ASSERT_FALSE(failed.has_value()) << c.text;
    EXPECT_EQ(failed.error().message(), c.text);
    // Still exactly 1000 bytes: nothing from a refused answer was appended, and a later try can
    // resume.
    EXPECT_EQ(fs::file_size(folder_ / "model.bin.part"), 1000u);
    EXPECT_FALSE(fs::exists(folder_ / "model.bin"));
    // One entry means these answers are not retried.
    EXPECT_THAT(server.ranges(), ElementsAre("bytes=1000-102399"));
    EXPECT_THAT(server.user_agents(), ElementsAre(""));  // the speech-model fetcher sends none
  }
}

TEST_F(DownloadTest, OneWrongByteFailsTheDigestAndDeletesThePartial) {
  const std::string body = pattern_body(300 * 1024);
  std::string served = body;
  // Flips one bit while keeping the size, so nothing but the digest can reveal it.
  served[12345] ^= 0x01;
  RangeServer server(served);
  // An existing model must survive, since the final file is replaced only by data that has passed
  // the digest check.
  write(folder_ / "model.bin", "older model");
  HttpChunkFetcher fetcher;
  auto failed = download_verified_file(fetcher, request_for(server, body), folder_, nullptr);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), DownloadError::Kind::DigestMismatch);
  // text() carries the digest of what actually arrived, not the expected one.
  EXPECT_EQ(failed.error().text(), digest_of(served));
  EXPECT_EQ(failed.error().message(), "the file's digest " + digest_of(served) + " is not the expected one");
  EXPECT_FALSE(fs::exists(folder_ / "model.bin.part"));
  EXPECT_EQ(read(folder_ / "model.bin"), "older model");
}

TEST_F(DownloadTest, ADroppedConnectionResumesWhereTheDataStopped) {
  const std::string body = pattern_body(8 * MiB);
  RangeServer server(body);
  // The cut comes after 3145728 bytes, which is where the second range must start. A chunk that
  // breaks off after delivering data is continued, while one that delivers nothing ends the
  // download, as in the EmptyBody case.
  server.set_mode(RangeServer::Mode::DropFirstAfter, 3 * MiB);
  auto sink = std::make_shared<log::MemorySink>();
  log::ScopedLogger scoped(std::make_shared<log::Logger>(log::Filter::defaults(),
                                                         std::vector<std::shared_ptr<log::Sink>>{sink}));
  HttpChunkFetcher fetcher;
  std::vector<std::uint64_t> progress;
  auto done = download_verified_file(fetcher, request_for(server, body), folder_,
                                     [&](std::uint64_t bytes) { progress.push_back(bytes); });
  ASSERT_TRUE(done.has_value()) << done.error().message();
  EXPECT_THAT(server.ranges(), ElementsAre("bytes=0-8388607", "bytes=3145728-8388607"));
  // The broken chunk is reported too, at the point it reached.
  EXPECT_THAT(progress, ElementsAre(3 * MiB, 8 * MiB));
  EXPECT_TRUE(read(*done) == body);
  // The cut is logged once, and the successful rest of the download adds no line at this level.
  ASSERT_EQ(sink->lines().size(), 1u);
  EXPECT_THAT(sink->lines()[0],
              HasSubstr("INFO tovel::kernel::net::download: a download chunk ended early error="));
  EXPECT_THAT(sink->lines()[0], HasSubstr(" delivered=3145728\n"));
}

TEST_F(DownloadTest, FilesAlreadyInPlaceSendNoRequest) {
  const std::string body = pattern_body(64 * 1024);
  RangeServer server(body);
  HttpChunkFetcher fetcher;
  const auto request = request_for(server, body);

  // A verified final file is returned as it is.
  write(folder_ / "model.bin", body);
  EXPECT_TRUE(download_verified_file(fetcher, request, folder_, nullptr).has_value());
  // A complete partial is verified and moved into place.
  fs::remove(folder_ / "model.bin");
  write(folder_ / "model.bin.part", body);
  EXPECT_TRUE(download_verified_file(fetcher, request, folder_, nullptr).has_value());
  EXPECT_FALSE(fs::exists(folder_ / "model.bin.part"));
  EXPECT_TRUE(read(folder_ / "model.bin") == body);
  // A complete partial with another digest is deleted.
  fs::remove(folder_ / "model.bin");
  std::string wrong = body;
  // The size is still right, so the partial counts as complete and only hashing can reject it.
  wrong[0] ^= 0x55;
  write(folder_ / "model.bin.part", wrong);
  auto mismatch = download_verified_file(fetcher, request, folder_, nullptr);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().kind(), DownloadError::Kind::DigestMismatch);
  EXPECT_FALSE(fs::exists(folder_ / "model.bin.part"));
  // An empty file needs no request either.
  auto empty = download_verified_file(fetcher, {server.url(), "empty.bin", digest_of(""), 0}, folder_, nullptr);
  // With a size of 0 nothing is left to fetch, yet the file must still be created.
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(fs::file_size(*empty), 0u);
  // Covers all the calls above, as they share one server.
  EXPECT_TRUE(server.ranges().empty());
}

TEST_F(DownloadTest, StaleFinalOrOversizedPartialIsDownloadedAfresh) {
  const std::string body = pattern_body(64 * 1024);
  RangeServer server(body);
  HttpChunkFetcher fetcher;
  std::string stale = body;
  stale[100] ^= 0x01;
  write(folder_ / "model.bin", stale);                              // right size, other digest
  // Its first 64 KiB equal the wanted body, so the excess size alone must cause the restart.
  write(folder_ / "model.bin.part", pattern_body(70 * 1024));       // larger than the file
  auto done = download_verified_file(fetcher, request_for(server, body), folder_, nullptr);
  ASSERT_TRUE(done.has_value()) << done.error().message();
  // Starting at 0 shows that neither old file was used.
  EXPECT_THAT(server.ranges(), ElementsAre("bytes=0-65535"));
  EXPECT_TRUE(read(*done) == body);
}

TEST_F(DownloadTest, FileNamesFromOutsideStayInsideTheFolder) {
  const std::string body = pattern_body(1024);
  RangeServer server(body);
  HttpChunkFetcher fetcher;
  // The last name needs the explicit length 3, or the string would end at its NUL.
  for (const std::string& name : std::vector<std::string>{"../x", "", ".", "..", "a/b", std::string("a\0b", 3)}) {
    // Digest and size are valid, which leaves the name as the only ground for refusal.
    auto refused = download_verified_file(fetcher, {server.url(), name, digest_of(body), body.size()}, folder_,
                                          nullptr);
    ASSERT_FALSE(refused.has_value()) << name;
    EXPECT_EQ(refused.error().kind(), DownloadError::Kind::InvalidFileName);
  }
  EXPECT_EQ(download_verified_file(fetcher, {server.url(), "../x", "", 1}, folder_, nullptr).error().message(),
            "the download's file name is not a plain file name: ../x");
  EXPECT_TRUE(server.ranges().empty());
  EXPECT_FALSE(fs::exists(dir_ / "x.part"));
  // The name is checked before the folder is created.
  EXPECT_FALSE(fs::exists(folder_));
}

TEST_F(DownloadTest, RefusedConnectionsAreUnreachableAndUnwritableFoldersRefused) {
  // A bound socket that does not listen refuses connections while keeping the port from being
  // given to another program.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/m";  // bound, not listening
  HttpChunkFetcher fetcher;
  auto refused = download_verified_file(fetcher, {url, "m.bin", std::string(64, '0'), 10}, folder_, nullptr);
  ::close(fd);
  ASSERT_FALSE(refused.has_value());
  ASSERT_NE(refused.error().failure(), nullptr);
  // No connection was made, which is how being offline shows: told apart from a transfer that broke off.
  EXPECT_EQ(refused.error().failure()->kind, NetworkFailure::Kind::Unreachable);
  EXPECT_THAT(refused.error().message(), ::testing::StartsWith("the download stopped: network: "));
  // A server that took the connection and closed it unanswered was reached: a transfer failure.
  RangeServer closing(pattern_body(16));
  closing.set_mode(RangeServer::Mode::CloseUnanswered);
  auto unanswered =
      download_verified_file(fetcher, {closing.url(), "m.bin", std::string(64, '0'), 16}, folder_, nullptr);
  ASSERT_FALSE(unanswered.has_value());
  // failure() can be null, so it is checked before being dereferenced.
  ASSERT_NE(unanswered.error().failure(), nullptr);
  EXPECT_EQ(unanswered.error().failure()->kind, NetworkFailure::Kind::Transport);

  // A regular file in the path makes creating the folder fail even for root. The url leads to no
  // server, so getting the folder error shows that the folder is prepared before connecting.
  write(dir_ / "plain", "x");
  auto unwritable = download_verified_file(fetcher, {url, "m.bin", std::string(64, '0'), 10}, dir_ / "plain" / "sub",
                                           nullptr);
  ASSERT_FALSE(unwritable.has_value());
  EXPECT_EQ(unwritable.error().kind(), DownloadError::Kind::FolderUnwritable);
  EXPECT_THAT(unwritable.error().message(),
              ::testing::StartsWith("the download folder could not be written: Not a directory"));
}

TEST(DownloadPieces, ContentRangeStart) {
  struct Case {
    std::string value;
    bool ok;
  };
  for (const Case& c : {Case{"bytes 100-199/1000", true}, Case{"bytes +100-199/1000", true},
                        Case{"bytes 100-199/*", true}, Case{"bytes 101-199/1000", false},
                        Case{"bytes 100", false}, Case{"items 100-199/1000", false}, Case{"bytes -100-1", false},
                        Case{"bytes 99999999999999999999-1/2", false}, Case{"bytes 100-\x80", false},
                        Case{"bytes 100-199/1000\t", true}, Case{"Bytes 100-199/1000", false}}) {
    EXPECT_EQ(content_range_starts_at(c.value, 100), c.ok) << c.value;
  }
}

TEST(DownloadPieces, DigestsAndIdentifiers) {
  // The process id keeps test programs running at the same time from sharing this file.
  const fs::path p = fs::temp_directory_path() / ("tovel-sha-" + std::to_string(::getpid()));
  std::ofstream(p, std::ios::binary) << "abc";
  // The published SHA-256 of "abc", so the hash is checked against something other than itself.
  EXPECT_EQ(sha256_file_hex(p).value(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  fs::remove(p);
  // A missing file is an error, not the digest of no data.
  EXPECT_FALSE(sha256_file_hex(p).has_value());

  const std::string id = client_version_string("0.65.0", "43d9cdd81f00d");
  // The commit is cut to its first 9 characters. The length is 14 for "tovel-client-v", 6 for the
  // version, 1 for the plus and 9 for the commit, 30 in all.
  EXPECT_EQ(id, "tovel-client-v0.65.0+43d9cdd81");
  EXPECT_EQ(id.size(), 30u);
  // An unknown commit becomes nine zeros, which keeps the length the same.
  EXPECT_EQ(client_version_string("0.65.0", "unknown"), "tovel-client-v0.65.0+000000000");
  EXPECT_EQ(NetworkFailure::http_status(404).message(), "http status 404");
  EXPECT_EQ(DownloadError::folder_unwritable(IoError::from_errno(EACCES)).message(),
            "the download folder could not be written: Permission denied (os error 13)");
}

}  // namespace
}  // namespace tovel

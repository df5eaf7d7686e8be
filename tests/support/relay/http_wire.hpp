#pragma once
// HTTP/1.1 on plain loopback sockets, byte for byte under our own control: the test relay reads
// requests and writes answers with it (so that it can cut, stall or drop an answer where a
// ready-made server would always answer properly), and the tests read those answers with it as a
// raw client that reports exactly what came over the wire.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovel::test_relay {

struct Header {
  std::string name;  // as sent
  std::string value;
  friend bool operator==(const Header&, const Header&) = default;
};
using Headers = std::vector<Header>;

// The first header of that name (names compare without case).
std::optional<std::string> find_header(const Headers& headers, std::string_view name);
bool iequals(std::string_view a, std::string_view b);

// A text a body carries as it is, shared with whoever keeps it: sent in place, never copied into
// the body (a poll's answer is mostly the frames it serves).
struct Splice {
  std::size_t at = 0;  // the offset in the body's own text it goes in at
  std::shared_ptr<const std::string> text;
  // The part of `text` that goes in: a run of a page's frames is cut from their joined text.
  std::size_t from = 0;
  std::size_t size = std::string::npos;
  std::string_view view() const { return std::string_view(*text).substr(from, size); }
};
using Splices = std::vector<Splice>;
// The body with its spliced texts in place, and its length.
std::string spliced_body(std::string_view body, const Splices& splices);
std::size_t spliced_size(std::string_view body, const Splices& splices);

// A connected socket, closed when it goes, with a read buffer.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Writes every byte; false when the peer is gone.
  bool write_all(std::string_view bytes);
  // A head and its body in one gathered send, so a large body is never copied behind its head.
  bool write_all(std::string_view head, std::string_view body);
  // A head and a body with its spliced texts, gathered from where they lie.
  bool write_all(std::string_view head, std::string_view body, const Splices& splices);
  // The next line ending in CRLF (without it), reading no more than `limit` bytes in all; none on
  // end of stream, a failure or a longer line.
  std::optional<std::string> read_line(std::size_t limit);
  // Exactly `n` bytes, or fewer when the stream ends first (`complete` says which).
  std::string read_bytes(std::size_t n, bool& complete);
  // Everything until the peer closes.
  std::string read_to_end();
  // Up to `limit` bytes already available or arriving within `wait`; empty at end of stream.
  std::string read_some(std::size_t limit, std::chrono::milliseconds wait);
  // Stops sending (the peer reads end of stream) but keeps reading.
  void shutdown_write();
  // Gives up the connection at once with a reset.
  void abort();
  void close();
  void set_receive_timeout(std::chrono::milliseconds limit);

 private:
  bool fill();
  int fd_ = -1;
  std::string buffer_;
};

// 127.0.0.1 on a free port the kernel picks.
struct Listener {
  Socket socket;
  std::uint16_t port = 0;
};
// On `port` (0: any free one); an address left in TIME_WAIT by an earlier listener may be taken again.
std::optional<Listener> listen_loopback(std::uint16_t port = 0);
std::optional<Socket> accept_connection(const Socket& listener);
std::optional<Socket> connect_loopback(std::uint16_t port);

struct Request {
  std::string method;
  std::string target;  // path with query, as sent
  std::string version;
  Headers headers;
  std::string body;
  bool body_read = false;

  // The target up to "?".
  std::string_view path() const;
  std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
  bool wants_close() const;
};

// The request line and headers; none when the connection ended first or the head is malformed
// or longer than `limit` bytes.
std::optional<Request> read_request_head(Socket& socket, std::size_t limit);
// The body the head announces (content-length or chunked); false when the stream ended early.
bool read_request_body(Socket& socket, Request& request);

// "HTTP/1.1 <status> <reason>" with the headers in order, a blank line, then the body bytes.
std::string format_answer(int status, const Headers& headers, std::string_view body);
// The status line and headers of an answer, through the blank line.
std::string format_answer_head(int status, const Headers& headers);
std::string_view reason_phrase(int status);

// One answer as a raw client saw it.
struct Answer {
  bool got_status = false;  // false: the connection ended with no status line
  int status = 0;
  Headers headers;
  std::string body;
  bool body_complete = false;  // all the bytes content-length announced
  std::size_t head_bytes = 0;  // the status line and headers with their line ends
  std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
};

// Reads one answer, its head up to `head_limit` bytes (a longer head counts as no answer).
Answer read_answer(Socket& socket, std::size_t head_limit = 1 << 20);
std::string format_request(std::string_view method, std::string_view target, const Headers& headers,
                           std::string_view body);

// One request on a fresh connection and its answer.
Answer exchange(std::uint16_t port, std::string_view method, std::string_view target, const Headers& headers = {},
                std::string_view body = {});

}  // namespace tovel::test_relay

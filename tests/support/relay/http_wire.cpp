/*
 * Speaks plain HTTP/1 over loopback TCP, for both the serving and the asking side. A Socket owns
 * its descriptor and a buffer of bytes received but not yet consumed; line and body reads take
 * from that buffer and refill it through fill, so bytes of a following message stay for the next
 * read. A server therefore calls read_request_head and then read_request_body on the same Socket,
 * in that order. The client side formats a request, writes it and parses the reply, which exchange
 * does on a fresh connection.
 */
#include "support/relay/http_wire.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

namespace tovel::test_relay {

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The result points into the caller's text, which must outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The whole trimmed text must be a number: "12x", "-1", an empty text and a value over 64 bits are
// refused. In base 16, "1a" gives 26.
std::optional<std::uint64_t> parse_decimal(std::string_view text, int base = 10) {
  text = trim(text);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "name: value" lines until the blank line; false on a malformed line or when the head runs over.
bool read_headers(Socket& socket, Headers& headers, std::size_t& budget) {
  for (;;) {
    auto line = socket.read_line(budget);
    if (!line) return false;
    // The two extra bytes are the line end. The minimum keeps the unsigned budget from wrapping:
    // with 10 left, a line of 9 costs 11 and leaves 0.
    budget -= std::min(budget, line->size() + 2);
    if (line->empty()) return true;
    const auto colon = line->find(':');
    if (colon == std::string::npos || colon == 0) return false;
    headers.push_back({line->substr(0, colon), std::string(trim(std::string_view(*line).substr(colon + 1)))});
  }
}

sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// With repeated headers the first one wins.
std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    // The old descriptor is closed before it is overwritten, or it would leak. The source is left
    // with -1, so its destructor closes nothing, and unread bytes move along with the connection
    // they came from.
    close();
    fd_ = std::exchange(other.fd_, -1);
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

Socket::~Socket() { close(); }

void Socket::close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

void Socket::shutdown_write() {
  // Ends the sending direction only; the peer sees the end of the data and its answer can still be
  // read.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void Socket::abort() {
  if (fd_ < 0) return;
  // Lingering for zero seconds makes close drop unsent data and reset the connection, so the peer
  // sees an error and not an orderly end.
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close();
}

void Socket::set_receive_timeout(std::chrono::milliseconds limit) {
  // 1500 ms becomes 1 s and 500,000 µs. A limit of 0 means no timeout to the kernel. When the time
  // runs out, recv fails and fill returns false, just as at the end of the stream.
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

bool Socket::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    // Without this flag, writing to a connection the peer has closed would raise SIGPIPE and by
    // default end the process. One call may also take only part of the bytes, hence the loop.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool Socket::write_all(std::string_view head, std::string_view body) { return write_all(head, body, {}); }

// Positions refer to the original body, not to the growing result, and must be in ascending order
// within it. For body "[]" with "7" and ",8" both at 1, the result is "[7,8]": pieces at the same
// position keep their list order.
std::string spliced_body(std::string_view body, const Splices& splices) {
  std::string out;
  out.reserve(spliced_size(body, splices));
  std::size_t from = 0;
  for (const Splice& s : splices) {
    out.append(body.substr(from, s.at - from));
    out.append(s.view());
    from = s.at;
  }
  out.append(body.substr(from));
  return out;
}

// Gives the final length without building the text.
std::size_t spliced_size(std::string_view body, const Splices& splices) {
  std::size_t n = body.size();
  for (const Splice& s : splices) n += s.view().size();
  return n;
}

bool Socket::write_all(std::string_view head, std::string_view body, const Splices& splices) {
  // Gathered into one buffer a block at a time: a large answer is tens of thousands of pieces, half
  // of them a comma, and the kernel's walk over that many small parts cost more than copying them.
  constexpr std::size_t kBlock = 256 * 1024;
  std::string block;
  block.reserve(kBlock);
  const auto add = [&](std::string_view bytes) {
    while (!bytes.empty()) {
      // A full block is sent only when more bytes arrive. A head of 100 bytes and a body of 600
      // KiB go out as two blocks of 262,144 bytes, and the last 90,212 bytes are left for the
      // final write.
      if (block.size() == kBlock) {
        if (!write_all(std::string_view(block))) return false;
        block.clear();
      }
      const std::size_t take = std::min(bytes.size(), kBlock - block.size());
      block.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
    }
    return true;
  };
  if (!add(head)) return false;
  std::size_t from = 0;
  for (const Splice& s : splices) {
    if (!add(body.substr(from, s.at - from)) || !add(s.view())) return false;
    from = s.at;
  }
  // Sends what is left in the block; without it the tail of the answer would be lost.
  return add(body.substr(from)) && write_all(std::string_view(block));
}

// Appends the bytes of one successful recv. False covers the end of the stream, an error and a
// timeout alike, so callers cannot tell these apart.
bool Socket::fill() {
  char chunk[kReadChunk];
  for (;;) {
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
}

std::optional<std::string> Socket::read_line(std::size_t limit) {
  std::size_t scanned = 0;
  for (;;) {
    // The search steps back one byte because a line end can be split between two reads. After "GET
    // /\r" scanned is 6, so the next search starts at 5 and finds the pair once "\n" arrives.
    const auto end = buffer_.find("\r\n", scanned > 0 ? scanned - 1 : 0);
    if (end != std::string::npos) {
      if (end > limit) return std::nullopt;
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 2);
      return line;
    }
    scanned = buffer_.size();
    // Gives up once more than the limit is buffered without a line end, so an endless line cannot
    // grow the buffer without bound.
    if (scanned > limit) return std::nullopt;
    if (!fill()) return std::nullopt;
  }
}

std::string Socket::read_bytes(std::size_t n, bool& complete) {
  while (buffer_.size() < n) {
    if (!fill()) break;
  }
  // On a short stream the caller gets what did arrive, with complete set to false. Bytes beyond n
  // stay buffered for the next read.
  complete = buffer_.size() >= n;
  const std::size_t take = std::min(n, buffer_.size());
  std::string out = buffer_.substr(0, take);
  buffer_.erase(0, take);
  return out;
}

std::string Socket::read_to_end() {
  while (fill()) {
  }
  return std::exchange(buffer_, {});
}

std::string Socket::read_some(std::size_t limit, std::chrono::milliseconds wait) {
  // Buffered bytes are returned without waiting. An empty result can mean a timeout, an error or
  // the end of the stream.
  if (buffer_.empty()) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) > 0) fill();
  }
  const std::size_t take = std::min(limit, buffer_.size());
  std::string out = buffer_.substr(0, take);
  buffer_.erase(0, take);
  return out;
}

std::optional<Listener> listen_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  // From here the Socket owns the descriptor, so each early return below closes it.
  Socket socket(fd);
  // A relay started again on the port of one that was killed finds its old connections in TIME_WAIT.
  const int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return std::nullopt;
  auto addr = loopback_address(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::nullopt;
  if (::listen(fd, 128) != 0) return std::nullopt;
  // With port 0 the kernel picks a free port, and this is how the caller learns which one.
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return std::nullopt;
  return Listener{std::move(socket), ntohs(addr.sin_port)};
}

std::optional<Socket> accept_connection(const Socket& listener) {
  for (;;) {
    const int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      // Turns off Nagle's delay, so small writes leave at once and do not wait for earlier data to
      // be acknowledged.
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return Socket(fd);
    }
    // An aborted connection concerns one client that left before it was accepted; the listener
    // itself still works.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    return std::nullopt;
  }
}

std::optional<Socket> connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  Socket socket(fd);
  auto addr = loopback_address(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::nullopt;
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return socket;
}

std::string_view Request::path() const {
  const std::string_view t = target;
  // Without a "?" find returns npos and substr keeps the whole target. The view is valid only
  // while the request lives and its target is unchanged.
  return t.substr(0, t.find('?'));
}

bool Request::wants_close() const {
  auto connection = header("connection");
  // HTTP/1.0 closes unless keep-alive is asked for; other versions stay open unless close is asked
  // for.
  if (version == "HTTP/1.0") return !(connection && iequals(*connection, "keep-alive"));
  return connection && iequals(*connection, "close");
}

std::optional<Request> read_request_head(Socket& socket, std::size_t limit) {
  std::size_t budget = limit;
  auto line = socket.read_line(budget);
  if (!line) return std::nullopt;
  budget -= std::min(budget, line->size() + 2);
  Request request;
  const auto first = line->find(' ');
  // When no first space exists, npos is passed on as it is, since adding 1 would wrap to 0 and
  // search from the start. For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2
  // characters "/a".
  const auto second = line->find(' ', first == std::string::npos ? first : first + 1);
  if (first == std::string::npos || second == std::string::npos) return std::nullopt;
  request.method = line->substr(0, first);
  request.target = line->substr(first + 1, second - first - 1);
  request.version = line->substr(second + 1);
  if (!read_headers(socket, request.headers, budget)) return std::nullopt;
  return request;
}

bool read_request_body(Socket& socket, Request& request) {
  // Set before any reading, so it is true even when the body turns out to be malformed or cut
  // short.
  request.body_read = true;
  auto encoding = request.header("transfer-encoding");
  // Chunked encoding is looked at first, so a content-length beside it is ignored.
  if (encoding && iequals(trim(*encoding), "chunked")) {
    for (;;) {
      auto size_line = socket.read_line(1024);
      if (!size_line) return false;
      // Anything after ";" is a chunk extension and is dropped: "1a;x=1" means 26 bytes.
      auto size = parse_decimal(std::string_view(*size_line).substr(0, size_line->find(';')), 16);
      if (!size) return false;
      if (*size == 0) {
        // Trailers are read and discarded so that the connection stands at the start of the next
        // request.
        Headers trailers;
        std::size_t budget = 64 * 1024;
        return read_headers(socket, trailers, budget);
      }
      bool complete = false;
      request.body += socket.read_bytes(*size, complete);
      if (!complete) return false;
      // The data of each chunk must be followed directly by a line end; other bytes there mean the
      // stated size did not match.
      auto end = socket.read_line(2);
      if (!end || !end->empty()) return false;
    }
  }
  auto length = request.header("content-length");
  // A request with neither header has no body; waiting for one would block on an open connection.
  if (!length) return true;
  auto n = parse_decimal(*length);
  if (!n) return false;
  bool complete = false;
  request.body = socket.read_bytes(*n, complete);
  return complete;
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Content Too Large";
    case 422: return "Unprocessable Content";
    case 423: return "Locked";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    case 507: return "Insufficient Storage";
    default: return "Status";
  }
}

// No length is added here, so the headers passed in must carry it if the reader is to know where
// the body ends.
std::string format_answer_head(int status, const Headers& headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason_phrase(status)) + "\r\n";
  for (const auto& h : headers) out += h.name + ": " + h.value + "\r\n";
  out += "\r\n";
  return out;
}

std::string format_answer(int status, const Headers& headers, std::string_view body) {
  std::string out = format_answer_head(status, headers);
  out += body;
  return out;
}

std::string format_request(std::string_view method, std::string_view target, const Headers& headers,
                           std::string_view body) {
  std::string out = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nhost: 127.0.0.1\r\n";
  bool has_length = false;
  for (const auto& h : headers) {
    out += h.name + ": " + h.value + "\r\n";
    if (iequals(h.name, "content-length") || iequals(h.name, "transfer-encoding")) has_length = true;
  }
  // A POST or PUT with an empty body still states a length of 0, while an empty GET states none. A
  // length or transfer encoding given by the caller is kept, even if it disagrees with the body.
  if (!has_length && (!body.empty() || method == "POST" || method == "PUT")) {
    out += "content-length: " + std::to_string(body.size()) + "\r\n";
  }
  out += "\r\n";
  out += body;
  return out;
}

Answer read_answer(Socket& socket, std::size_t head_limit) {
  Answer answer;
  auto line = socket.read_line(head_limit);
  // "HTTP/1.1 200" is 12 characters, the shortest line that holds the code at positions 9 to 11.
  if (!line || !line->starts_with("HTTP/1.") || line->size() < 12) return answer;
  std::size_t budget = head_limit - std::min(head_limit, line->size() + 2);
  answer.head_bytes = line->size() + 2;
  auto code = parse_decimal(std::string_view(*line).substr(9, 3));
  if (!code) return answer;
  answer.got_status = true;
  answer.status = static_cast<int>(*code);
  const std::size_t before = budget;
  if (!read_headers(socket, answer.headers, budget)) {
    // A status line followed by a broken head does not count as an answer, though the number stays
    // in status.
    answer.got_status = false;
    return answer;
  }
  answer.head_bytes += before - budget;
  if (auto length = answer.header("content-length")) {
    if (auto n = parse_decimal(*length)) answer.body = socket.read_bytes(*n, answer.body_complete);
  } else if (answer.status == 204 || answer.status == 304 || answer.status / 100 == 1) {
    // These statuses carry no body, so reading to the end would hang on a connection the server
    // keeps open.
    answer.body_complete = true;
  } else {
    // Without a length, the body runs until the peer closes the connection.
    answer.body = socket.read_to_end();
    answer.body_complete = true;
  }
  return answer;
}

Answer exchange(std::uint16_t port, std::string_view method, std::string_view target, const Headers& headers,
                std::string_view body) {
  auto socket = connect_loopback(port);
  // A failed connect or write gives an empty Answer, not an exception.
  if (!socket) return {};
  if (!socket->write_all(format_request(method, target, headers, body))) return {};
  return read_answer(*socket);
}

}  // namespace tovel::test_relay

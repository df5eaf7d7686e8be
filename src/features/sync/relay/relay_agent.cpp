/*
 * Sends HTTP requests to the relay through one reused libcurl easy handle and sorts each result
 * into an answer or a transport failure. RelayAgent::send resets the handle, sets its options anew
 * and runs the transfer, while on_header, on_body and on_progress record what they see in a
 * Transfer on send's stack. A callback stops a transfer by its return value and sets a flag first,
 * because libcurl's own code would not tell the reason. After the transfer, send reads those flags
 * in a fixed order. build_relay_agent takes the proxy from the environment and shares one trace
 * slot between the agent and its caller.
 */
#include "features/sync/relay/relay_agent.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

#include "kernel/fs/paths.hpp"
#include "kernel/log/log.hpp"

namespace tovel::sync {

std::string_view relay_embedded_text(std::string_view name);

namespace {

constexpr std::string_view kTarget = "tovel::sync::relay::agent";

// clear alone resets the length and leaves the old characters in the buffer, so they are
// overwritten first.
void wipe(std::string& text) {
  std::fill(text.begin(), text.end(), '\0');
  text.clear();
}

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char can hold for bytes above 127.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Line ends are removed only at the back, which is where header lines carry them; a line of just
// CR LF becomes empty, and on_header takes that as the end of the head.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

std::optional<RelayProxy::Kind> proxy_kind(std::string_view address) {
  const std::string text = lower(address);
  const auto sep = text.find("://");
  // A proxy written without a scheme is an http proxy, as other clients read it.
  const std::string scheme = sep == std::string::npos ? "http" : text.substr(0, sep);
  const std::string_view rest = sep == std::string::npos ? std::string_view(text) : std::string_view(text).substr(sep + 3);
  if (rest.empty()) return std::nullopt;
  if (scheme == "http" || scheme == "https") return RelayProxy::Kind::Http;
  if (scheme == "socks4" || scheme == "socks4a" || scheme == "socks5" || scheme == "socks5h") return RelayProxy::Kind::Socks;
  return std::nullopt;
}

// Per easy transfer: what the callbacks saw.
struct Transfer {
  const RelayHttpRequest* request = nullptr;
  RelayTraceSlot* slot = nullptr;
  std::chrono::milliseconds progress_limit{};
  RelayHttpAnswer answer;
  std::size_t head_bytes = 0;
  bool head_complete = false;
  bool head_too_big = false;
  bool redirect = false;
  bool over_cap = false;
  bool stalled = false;
  // Starts below any real byte count, so the first progress call always counts as a change and
  // starts the clock.
  curl_off_t last_progress = -1;
  std::chrono::steady_clock::time_point last_change = std::chrono::steady_clock::now();
};

// libcurl calls this once per header line. Returning anything but the line's length aborts the
// transfer, which is how the size limit stops it.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t.head_bytes += n;
  if (t.head_bytes > kRelayHeadLimit) {
    t.head_too_big = true;
    return 0;
  }
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim 100 is forgotten with its headers.
    t.answer.headers.clear();
    t.head_complete = false;
    const auto space = line.find(' ');
    // The three characters after the first space are the status: "HTTP/1.1 404 Not Found" gives
    // 404, and a line without a space gives 0.
    t.answer.status = space == std::string_view::npos ? 0 : std::atol(std::string(line.substr(space + 1, 3)).c_str());
    return n;
  }
  if (trim(line).empty()) {
    // A blank line ends a head, but only a status of 200 or more is the final answer.
    // head_complete later lets send return an answer even if the transfer then fails.
    if (t.answer.status >= 200) {
      t.head_complete = true;
      std::optional<std::string_view> trace = t.answer.header("traceparent");
      if (t.slot != nullptr) read_response_traceparent(trace, *t.slot);
      if (t.answer.status >= 300 && t.answer.status <= 399) t.redirect = true;
      // The body's room made at once from its announced length (never past the cap): a batch
      // answer of tens of megabytes otherwise grows by doubling, copying itself each time.
      if (!t.redirect) {
        const std::size_t cap = t.request->body_cap ? t.request->body_cap(t.answer.status) : kRelayDefaultBodyCap;
        if (const auto length = t.answer.header("content-length")) {
          std::size_t n = 0;
          const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
          // The length is used only if the whole header value is a number that fits. It is a hint
          // for reserving room; on_body still enforces the cap on what really arrives. With 5000
          // announced and a cap of 1000, room for 1000 is reserved.
          if (ec == std::errc() && end == length->data() + length->size()) t.answer.body.reserve(std::min(n, cap));
        }
      }
    } else {
      // An interim head does not count towards the size limit of the final one.
      t.head_bytes = 0;
    }
    return n;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    // Names are stored in lower case, and RelayHttpAnswer::header compares exactly, so lookups
    // must pass lower-case names.
    t.answer.headers.emplace_back(lower(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t.redirect) return 0;  // a redirect's body is never read
  const std::size_t cap = t.request->body_cap ? t.request->body_cap(t.answer.status) : kRelayDefaultBodyCap;
  // The chunk is refused whole and not cut to fit: with a cap of 100, 90 bytes held and 20
  // arriving, the body stays at 90 and the transfer stops.
  if (t.answer.body.size() + n > cap) {
    t.over_cap = true;
    return 0;
  }
  t.answer.body.append(data, n);
  return n;
}

// Sending and receiving fail after the limit passes without a byte moving either way.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto& t = *static_cast<Transfer*>(user);
  const auto now = std::chrono::steady_clock::now();
  // The sum of both directions is compared, so an upload keeps the transfer alive while nothing is
  // received, and the other way round.
  if (dlnow + ulnow != t.last_progress) {
    t.last_progress = dlnow + ulnow;
    t.last_change = now;
    return 0;
  }
  if (now - t.last_change >= t.progress_limit) {
    // A nonzero return aborts with libcurl's callback code; the flag lets send report it as a time
    // limit instead.
    t.stalled = true;
    return 1;
  }
  return 0;
}

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// A list of header lines whose text is wiped before libcurl's copies are freed.
struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() {
    for (curl_slist* item = list; item != nullptr; item = item->next) {
      std::memset(item->data, 0, std::strlen(item->data));
    }
    curl_slist_free_all(list);
  }
  // curl_slist_append copies the text, so this function's own copy can be wiped at once, and the
  // destructor wipes the list's copy.
  void add(std::string line) {
    list = curl_slist_append(list, line.c_str());
    wipe(line);
  }
};

}  // namespace

std::string_view relay_trust_roots() { return relay_embedded_text("roots.pem"); }

RelayProxy read_relay_proxy(const Env& env) {
  RelayProxy proxy;
  if (auto v = env.var("NO_PROXY")) {
    proxy.no_proxy = *v;
  } else if (auto w = env.var("no_proxy")) {
    proxy.no_proxy = *w;
  }
  // The first variable with a usable address wins, in this order. A value that proxy_kind cannot
  // read is passed over and does not end the search, so an unknown scheme in ALL_PROXY still lets
  // HTTPS_PROXY apply.
  for (const char* name : {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
    auto value = env.var(name);
    if (!value) continue;
    const std::string_view text = trim(*value);
    if (auto kind = proxy_kind(text)) {
      proxy.kind = *kind;
      proxy.address = std::string(text);
      break;
    }
  }
  return proxy;
}

std::optional<std::string_view> RelayHttpAnswer::header(std::string_view name) const {
  // When a header is repeated, the first one received is returned.
  for (const auto& [n, v] : headers)
    if (n == name) return std::string_view(v);
  return std::nullopt;
}

// Header values and an owned body are wiped with the request. A borrowed body is left alone
// because it belongs to the caller.
RelayHttpRequest::~RelayHttpRequest() {
  for (auto& [name, value] : headers) wipe(value);
  // A body may carry a refresh token or a credential.
  if (body) wipe(*body);
}

// Sets the last member of TransportFailure. Listed are failures of address, name lookup, protocol
// and certificates; codes not listed, such as a refused connection, a timeout or a broken send,
// are not final.
bool curl_failure_is_final(int code) {
  switch (static_cast<CURLcode>(code)) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_NOT_BUILT_IN:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_HTTP_RETURNED_ERROR:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_FILESIZE_EXCEEDED:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return true;
    default:
      return false;
  }
}

RelayAgent::RelayAgent(RelayProxy proxy, RelayAgentOptions options)
    : proxy_(std::move(proxy)), options_(std::move(options)) {
  // A function-local static is initialised once even when several threads build agents, and before
  // the first easy handle is created, as libcurl requires.
  static CurlGlobal global;
  handle_ = curl_easy_init();
}

RelayAgent::~RelayAgent() { curl_easy_cleanup(static_cast<CURL*>(handle_)); }

// Each call uses the same easy handle, and libcurl does not allow a handle in two threads at once,
// so calls on one agent must not overlap.
std::expected<RelayHttpAnswer, TransportFailure> RelayAgent::send(const RelayHttpRequest& request) {
  CURL* curl = static_cast<CURL*>(handle_);
  if (curl == nullptr) return std::unexpected(TransportFailure{CURLE_OUT_OF_MEMORY, "out of memory", false});
  // Reset keeps the connection cache, which is the pool.
  curl_easy_reset(curl);
  // libcurl keeps bare pointers to this object and to the error buffer. Both live on this stack
  // frame, and the reset at the start of the next call drops the old pointers before they are used
  // again.
  Transfer t;
  t.request = &request;
  t.slot = trace_slot_.get();
  t.progress_limit = options_.progress_limit;
  char error[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  // Plain http is accepted for loopback requests only; elsewhere an http address fails with
  // CURLE_UNSUPPORTED_PROTOCOL, which counts as final.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, request.loopback ? "http,https" : "https");
  // Redirects arrive as ordinary answers, and on_header flags them so that send can turn them into
  // an error.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_MAXCONNECTS, 10L);
  // The unit is seconds: a pooled connection idle for longer than 15 is not reused.
  curl_easy_setopt(curl, CURLOPT_MAXAGE_CONN, 15L);
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, static_cast<long>(kRelayBufferBytes));
  curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(kRelayBufferBytes));
  curl_easy_setopt(curl, CURLOPT_EXPECT_100_TIMEOUT_MS, 1000L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_limit.count()));
  // Keeps libcurl from using signals for its timeouts, which does not work well in a program with
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  if (request.fresh_connection) curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  // Without a deadline no total limit applies, so a long transfer may go on as long as bytes keep
  // moving within progress_limit.
  if (request.call_deadline) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.call_deadline->count()));

  // Certificates are always checked, and only against our own roots: the system store is never read.
  const std::string_view roots = options_.trust_pem ? std::string_view(*options_.trust_pem) : relay_trust_roots();
  // NOCOPY makes libcurl read the certificate text in place, so it must stay valid until the
  // transfer is over; it belongs to options_ or to the embedded text.
  curl_blob blob{const_cast<char*>(roots.data()), roots.size(), CURL_BLOB_NOCOPY};
  curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);

  // libcurl would read proxy variables itself; an empty proxy stops that.
  const bool via_proxy = !request.loopback && proxy_.kind == RelayProxy::Kind::Http;
  curl_easy_setopt(curl, CURLOPT_PROXY, via_proxy ? proxy_.address.c_str() : "");
  if (via_proxy) {
    curl_easy_setopt(curl, CURLOPT_NOPROXY, proxy_.no_proxy.c_str());
    // Requests go through a CONNECT tunnel, so TLS runs between this client and the relay, not the
    // proxy.
    curl_easy_setopt(curl, CURLOPT_HTTPPROXYTUNNEL, 1L);
  }

  curl_slist* resolve = nullptr;
  for (const auto& entry : options_.resolve) resolve = curl_slist_append(resolve, entry.c_str());
  if (resolve != nullptr) curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);

  HeaderList headers;
  // libcurl's own Accept and form Content-Type stay off; a body goes with only the type the caller names.
  headers.add("Accept:");
  headers.add("Content-Type:");
  for (const auto& [name, value] : request.headers) headers.add(name + ": " + value);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);

  if (request.body || request.borrowed_body) {
    const void* data = request.body ? static_cast<const void*>(request.body->data()) : request.borrowed_body->data();
    const std::size_t size = request.body ? request.body->size() : request.borrowed_body->size();
    // The body is not copied, so the request must stay unchanged until curl_easy_perform returns.
    // The size is given explicitly because the data may contain zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, data);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
    // Setting POSTFIELDS has already made this a POST; a custom request changes only the method
    // word and keeps the body handling.
    if (request.method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "POST" || request.method == "PUT") {
    // An empty body with size 0 is set explicitly, so that a POST or PUT without data announces a
    // length of 0.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
    if (request.method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  const CURLcode rc = curl_easy_perform(curl);
  // The list must outlive the transfer, so it is freed only now; the header list follows when its
  // destructor runs.
  curl_slist_free_all(resolve);

  long connects = 0;
  curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &connects);
  // NUM_CONNECTS counts the new connections of this transfer, so the warning comes once per
  // connection opened and not for each request on a reused one.
  if (connects > 0 && !request.loopback && proxy_.kind == RelayProxy::Kind::Socks) {
    log::warn(kTarget, "this build has no SOCKS support, so the SOCKS proxy goes unused");
  }

  // The error buffer has the more detailed text but may be left empty, in which case the general
  // text for the code is used.
  const std::string text = error[0] != '\0' ? std::string(error) : std::string(curl_easy_strerror(rc));
  // Tested before the result code, since a redirect without a body finishes with CURLE_OK and one
  // with a body shows up as a write error.
  if (t.redirect) return std::unexpected(TransportFailure{CURLE_TOO_MANY_REDIRECTS, "too many redirects", true});
  if (t.head_too_big) {
    return std::unexpected(TransportFailure{CURLE_FILESIZE_EXCEEDED, "the relay's response head is too large", true});
  }
  if (rc == CURLE_OK) return std::move(t.answer);
  TransportFailure failure{rc, text, curl_failure_is_final(rc)};
  // A stall and libcurl's own timeouts give the same failure, marked as not final.
  if (t.stalled || rc == CURLE_OPERATION_TIMEDOUT) {
    failure = {CURLE_OPERATION_TIMEDOUT, "time limit: the relay made no progress", false};
  }
  // From here the status and headers are known, so the caller gets the answer with a note on how
  // its body ended. Without a complete head only the failure can be returned.
  if (t.head_complete) {
    if (t.over_cap) {
      t.answer.end = BodyEnd::OverCap;
      return std::move(t.answer);
    }
    // An answer sent before the relay read the whole body: the send failed, the answer stands.
    if (rc == CURLE_SEND_ERROR) return std::move(t.answer);
    // The part of the body received so far is kept, together with the failure that cut it short.
    t.answer.end = BodyEnd::Cut;
    t.answer.cut = std::move(failure);
    return std::move(t.answer);
  }
  return std::unexpected(std::move(failure));
}

RelayAgentParts build_relay_agent(std::string_view client_version, const Env& env, RelayAgentOptions options) {
  RelayAgentParts parts;
  parts.trace_slot = std::make_shared<RelayTraceSlot>();
  parts.agent = std::make_unique<RelayAgent>(read_relay_proxy(env), std::move(options));
  // The agent and the caller hold the same slot, so what on_header reads from a response's
  // traceparent is visible through parts.trace_slot.
  parts.agent->set_trace_slot(parts.trace_slot);
  parts.client_id = std::string(client_version) + "; linux";
  return parts;
}

}  // namespace tovel::sync

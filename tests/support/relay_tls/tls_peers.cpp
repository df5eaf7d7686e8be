/*
 * Builds short-lived X.509 certificates, an HTTPS server and a tunnelling proxy, so that a
 * client's TLS and proxy handling can run entirely over loopback. The authority signs leaf
 * certificates and hands them out as PEM text, which the server parses back into OpenSSL objects.
 * The proxy copies bytes without interpreting them, so a TLS handshake sent through it still ends
 * at the server. Server and proxy each listen on a port chosen by the kernel and work on their own
 * threads, which their destructors stop and join.
 */
#include "support/relay_tls/tls_peers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#define CPPHTTPLIB_OPENSSL_SUPPORT
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <stdexcept>

namespace tovel::relay_tls {
namespace {

// BIO_get_mem_data points into the BIO's own buffer, so the text is copied into the string before
// the BIO is freed. The certificate stays with the caller.
std::string to_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

// No cipher or passphrase is given, so the key is written unencrypted and TlsRelay can read it
// back without a prompt.
std::string key_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

// The issuer matters for extensions derived from it, such as the authority key identifier; a
// self-signed certificate passes itself. X509_add_ext stores a copy, so the extension made here
// still has to be freed.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) throw std::runtime_error("bad certificate extension " + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Returns an unsigned certificate that the caller owns and must complete with issuer, extensions
// and signature.
X509* new_cert(EVP_PKEY* key, const std::string& cn, long serial) {
  X509* cert = X509_new();
  // X.509 versions count from zero, so 2 means version 3, the one that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Validity starts an hour in the past, so a small clock difference does not make a new
  // certificate "not yet valid", and ends 24 hours from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return cert;
}

}  // namespace

TestAuthority::TestAuthority() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = new_cert(key, "Tovel test authority", 1);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  add_ext(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
  add_ext(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  // The leaf's "keyid" extension in issue copies this identifier, so it must be on the authority's
  // certificate first.
  add_ext(cert, cert, NID_subject_key_identifier, "hash");
  // The signature covers every field and extension, so signing comes after all of them are set.
  X509_sign(cert, key, EVP_sha256());
  key_ = key;
  cert_ = cert;
  pem_ = to_pem(cert);
}

TestAuthority::~TestAuthority() {
  X509_free(static_cast<X509*>(cert_));
  EVP_PKEY_free(static_cast<EVP_PKEY*>(key_));
}

// At least one name or address is required, because the common name falls back to ips.front() when
// dns is empty. The serial counter is shared by all authorities in the process and starts at 100,
// clear of the authority's own serial 1.
TestCertificate TestAuthority::issue(const std::vector<std::string>& dns, const std::vector<std::string>& ips) const {
  static std::atomic<long> serial{100};
  auto* ca = static_cast<X509*>(cert_);
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = new_cert(key, dns.empty() ? ips.front() : dns.front(), serial++);
  X509_set_issuer_name(cert, X509_get_subject_name(ca));
  std::string san;
  for (const auto& d : dns) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& i : ips) san += (san.empty() ? "" : ",") + std::string("IP:") + i;
  add_ext(cert, ca, NID_subject_alt_name, san);
  add_ext(cert, ca, NID_basic_constraints, "critical,CA:FALSE");
  add_ext(cert, ca, NID_ext_key_usage, "serverAuth");
  add_ext(cert, ca, NID_authority_key_identifier, "keyid");
  X509_sign(cert, static_cast<EVP_PKEY*>(key_), EVP_sha256());
  TestCertificate out{to_pem(cert), key_pem(key)};
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

// Keeps the httplib and OpenSSL types out of the header. The certificate and key are raw owned
// pointers, released by ~TlsRelay after the server is gone.
struct TlsRelay::Impl {
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
};

TlsRelay::TlsRelay(const TestCertificate& certificate) : impl_(std::make_unique<Impl>()) {
  BIO* bio = BIO_new_mem_buf(certificate.cert_pem.data(), static_cast<int>(certificate.cert_pem.size()));
  impl_->cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  bio = BIO_new_mem_buf(certificate.key_pem.data(), static_cast<int>(certificate.key_pem.size()));
  impl_->key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  impl_->server = std::make_unique<httplib::SSLServer>(impl_->cert, impl_->key);
  impl_->server->set_keep_alive_max_count(100000);
  // Short waits on idle or refused connections, so stopping the server never waits long.
  impl_->server->set_keep_alive_timeout(1);
  impl_->server->set_read_timeout(1, 0);
  // The answer's head and body go out in separate writes; without this each call waits out the
  // client's delayed acknowledgement. Accepted sockets inherit it from the listener.
  impl_->server->set_socket_options([](socket_t sock) {
    // Setting this callback replaces httplib's default one, so the defaults are applied by hand
    // first.
    httplib::default_socket_options(sock);
    int one = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  });
  impl_->server->Get("/health", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("tovel-relay", "2");
    res.set_content(R"({"status":"ok"})", "application/json");
  });
  // Binding happens on the constructing thread, so the port is known and a failure throws before
  // any thread exists.
  const int port = impl_->server->bind_to_any_port("127.0.0.1");
  if (port <= 0) throw std::runtime_error("the TLS relay could not bind");
  port_ = static_cast<std::uint16_t>(port);
  // The constructor then waits until the server runs, so that a stop() from an early destruction
  // reaches a running server and the join can finish.
  impl_->thread = std::thread([this] { impl_->server->listen_after_bind(); });
  while (!impl_->server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TlsRelay::~TlsRelay() {
  impl_->server->stop();
  impl_->thread.join();
  impl_->server.reset();
  X509_free(impl_->cert);
  EVP_PKEY_free(impl_->key);
}

ConnectProxy::ConnectProxy() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 16) != 0) {
    throw std::runtime_error("the proxy could not listen");
  }
  // The address was bound with port 0, so the port the kernel chose has to be read back.
  socklen_t len = sizeof addr;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] {
    for (;;) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0 || stopping_) {
        if (client >= 0) ::close(client);
        return;
      }
      // The acceptor appends to tunnels_ under the same mutex that guards targets_.
      std::lock_guard lock(mutex_);
      tunnels_.emplace_back([this, client] { serve(client); });
    }
  });
}

ConnectProxy::~ConnectProxy() {
  // The flag is set before the shutdown wakes accept4, so the acceptor returns instead of starting
  // another tunnel. Once it is joined tunnels_ can no longer grow, and the loop may walk it
  // without the lock.
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  ::close(listener_);
  acceptor_.join();
  for (auto& t : tunnels_) t.join();
}

std::vector<std::string> ConnectProxy::targets() const {
  std::lock_guard lock(mutex_);
  return targets_;
}

// Runs on its own thread and owns the client socket, closing it on every way out.
void ConnectProxy::serve(int client) {
  std::string head;
  char buf[16384];
  while (head.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::read(client, buf, sizeof buf);
    if (n <= 0) {
      ::close(client);
      return;
    }
    head.append(buf, static_cast<std::size_t>(n));
  }
  const auto first_space = head.find(' ');
  // In "CONNECT relay.test:8443 HTTP/1.1" the spaces are at 7 and 23, so the target is the 15
  // characters between them and the port is what follows its last colon.
  const auto second_space = head.find(' ', first_space + 1);
  const std::string method = head.substr(0, first_space);
  const std::string target = head.substr(first_space + 1, second_space - first_space - 1);
  const auto colon = target.rfind(':');
  if (method != "CONNECT" || colon == std::string::npos) {
    const std::string refusal = "HTTP/1.1 405 Method Not Allowed\r\ncontent-length: 0\r\n\r\n";
    (void)::write(client, refusal.data(), refusal.size());
    ::close(client);
    return;
  }
  {
    // The target is recorded before the upstream connection is tried, so one answered with 502 is
    // listed too, while a request refused with 405 is not.
    std::lock_guard lock(mutex_);
    targets_.push_back(target);
  }
  const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The host in the target is never resolved; only its port is used, so a name unknown to DNS
  // still reaches loopback.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(target.substr(colon + 1))));
  if (::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const std::string refusal = "HTTP/1.1 502 Bad Gateway\r\ncontent-length: 0\r\n\r\n";
    (void)::write(client, refusal.data(), refusal.size());
    ::close(client);
    ::close(upstream);
    return;
  }
  const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
  (void)::write(client, ok.data(), ok.size());
  pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
  while (!stopping_) {
    // The 100 ms limit lets an idle tunnel notice stopping_; without it the destructor's join
    // could wait for as long as both ends stayed silent.
    if (::poll(fds, 2, 100) < 0) break;
    bool done = false;
    for (int i = 0; i < 2 && !done; ++i) {
      // Hang-ups and errors also lead to the read, which then reports the end of the stream or the
      // failure.
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      // Index 1 - i is the opposite end. End of stream, an error or a short write on either side
      // closes both directions.
      if (n <= 0 || ::write(fds[1 - i].fd, buf, static_cast<std::size_t>(n)) != n) done = true;
    }
    if (done) break;
  }
  ::close(client);
  ::close(upstream);
}

}  // namespace tovel::relay_tls

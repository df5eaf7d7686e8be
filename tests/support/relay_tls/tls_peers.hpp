// Peers for the relay agent's TLS and proxy cases, made at test time: a certificate authority with
// leaf certificates, a small TLS relay on 127.0.0.1, and a CONNECT proxy that counts its tunnels.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tovel::relay_tls {

struct TestCertificate {
  std::string cert_pem;
  std::string key_pem;
};

// A fresh authority; `issue` makes a server certificate for the given DNS names and IP addresses.
class TestAuthority {
 public:
  TestAuthority();
  ~TestAuthority();
  TestAuthority(const TestAuthority&) = delete;
  TestAuthority& operator=(const TestAuthority&) = delete;
  const std::string& pem() const { return pem_; }
  TestCertificate issue(const std::vector<std::string>& dns, const std::vector<std::string>& ips) const;

 private:
  void* key_ = nullptr;
  void* cert_ = nullptr;
  std::string pem_;
};

// An https server on 127.0.0.1 answering GET /health with 200 and the relay's protocol header.
class TlsRelay {
 public:
  explicit TlsRelay(const TestCertificate& cert);
  ~TlsRelay();
  std::uint16_t port() const { return port_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

// An HTTP proxy that only tunnels: every CONNECT to "relay.test:<port>" or "127.0.0.1:<port>" is
// joined to 127.0.0.1:<port>.
class ConnectProxy {
 public:
  ConnectProxy();
  ~ConnectProxy();
  std::uint16_t port() const { return port_; }
  std::vector<std::string> targets() const;

 private:
  void serve(int client);
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> targets_;
  std::thread acceptor_;
  std::vector<std::thread> tunnels_;
};

}  // namespace tovel::relay_tls

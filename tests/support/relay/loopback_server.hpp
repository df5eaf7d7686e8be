#pragma once
// A listening socket on 127.0.0.1 with one thread per accepted connection. `stop` closes the
// listener, shuts every open connection down and joins the threads.

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "support/relay/http_wire.hpp"

namespace tovel::test_relay {

class LoopbackServer {
 public:
  // Serves one connection until it returns; the id is distinct per connection of this server.
  using ConnectionHandler = std::function<void(Socket& socket, std::uint64_t connection_id)>;

  // None when no loopback port could be bound.
  static std::unique_ptr<LoopbackServer> start(ConnectionHandler handler, std::uint16_t port = 0);
  ~LoopbackServer() { stop(); }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const { return port_; }
  void stop();

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  LoopbackServer(Listener listener, ConnectionHandler handler);
  void accept_loop();
  void reap_finished();

  Socket listener_;
  std::uint16_t port_ = 0;
  ConnectionHandler handler_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::list<Worker> workers_;
  std::set<int> open_fds_;
  std::atomic<std::uint64_t> next_connection_{1};
  std::thread acceptor_;
};

}  // namespace tovel::test_relay

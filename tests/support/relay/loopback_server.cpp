#include "support/relay/loopback_server.hpp"

#include <sys/socket.h>

namespace tovel::test_relay {

std::unique_ptr<LoopbackServer> LoopbackServer::start(ConnectionHandler handler, std::uint16_t port) {
  auto listener = listen_loopback(port);
  if (!listener) return nullptr;
  std::unique_ptr<LoopbackServer> server(new LoopbackServer(std::move(*listener), std::move(handler)));
  server->acceptor_ = std::thread([s = server.get()] { s->accept_loop(); });
  return server;
}

LoopbackServer::LoopbackServer(Listener listener, ConnectionHandler handler)
    : listener_(std::move(listener.socket)), port_(listener.port), handler_(std::move(handler)) {}

void LoopbackServer::reap_finished() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void LoopbackServer::accept_loop() {
  while (!stopping_) {
    auto socket = accept_connection(listener_);
    if (!socket) break;
    if (stopping_) break;
    std::lock_guard lock(mutex_);
    reap_finished();
    const int fd = socket->fd();
    open_fds_.insert(fd);
    auto done = std::make_shared<std::atomic<bool>>(false);
    const std::uint64_t id = next_connection_++;
    workers_.push_back({std::thread([this, fd, id, done, s = std::make_shared<Socket>(std::move(*socket))]() mutable {
                          handler_(*s, id);
                          {
                            std::lock_guard inner(mutex_);
                            open_fds_.erase(fd);
                            s.reset();  // closed under the lock, so `stop` never shuts down a reused number
                          }
                          done->store(true);
                        }),
                        done});
  }
}

void LoopbackServer::stop() {
  if (stopping_.exchange(true)) return;
  ::shutdown(listener_.fd(), SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  listener_.close();
  std::list<Worker> workers;
  {
    std::lock_guard lock(mutex_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    workers = std::move(workers_);
  }
  for (auto& w : workers) w.thread.join();
}

}  // namespace tovel::test_relay

// Where the bodies of the bridge's calls become arguments, off the window's thread: the main thread
// only hands the bytes over and goes on serving the window. Reading a large body takes time in
// proportion to its size, so bodies go to one of two lanes, each run in arrival order on its own
// thread: those up to kLargeCallBody to one, larger ones to the other. A small call never waits
// behind a large body being read.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "shell/ipc.hpp"

namespace tovel::shell {

// Above this a body is read on the lane of large bodies.
inline constexpr std::size_t kLargeCallBody = 1024 * 1024;

class IpcIntake {
 public:
  // Called on the lane's thread with the call read from the body, or the refusal's text.
  using Done = std::function<void(std::expected<IpcCall, std::string>)>;

  IpcIntake();
  // Finishes the body each lane has in hand; bodies still queued are dropped unread.
  ~IpcIntake();
  IpcIntake(const IpcIntake&) = delete;
  IpcIntake& operator=(const IpcIntake&) = delete;

  void submit(std::string uri, std::string content_type, std::string body, Done done);

  // One lane: jobs run one at a time, in the order given, on the lane's own thread.
  class Lane {
   public:
    explicit Lane(std::string thread_name);
    ~Lane();
    Lane(const Lane&) = delete;
    Lane& operator=(const Lane&) = delete;
    void post(std::function<void()> job);

   private:
    struct State;
    std::shared_ptr<State> state_;
  };

 private:
  Lane small_;
  Lane large_;
};

}  // namespace tovel::shell

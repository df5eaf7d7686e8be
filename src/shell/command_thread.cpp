#include "shell/command_thread.hpp"

#include "app/dispatcher.hpp"
#include "kernel/runtime/threads.hpp"

namespace tovel::shell {

CommandThread::CommandThread(Dispatch dispatch) : dispatch_(std::move(dispatch)) {
  thread_ = std::thread([this] {
    set_current_thread_name("tovel-commands");
    loop();
  });
}

CommandThread::~CommandThread() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void CommandThread::deliver(Invocation invocation) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(invocation));
  }
  cv_.notify_one();
}

void CommandThread::refuse_all() { refusing_.store(true); }

void CommandThread::loop() {
  for (;;) {
    Invocation next;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, nothing left
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    run_one(std::move(next));
  }
}

void CommandThread::run_one(Invocation invocation) {
  ReplyHandle reply = invocation.reply;
  const std::string name = invocation.name;
  if (refusing_.load()) {
    reply.reject(Json(std::string(kRefusedLaunchText)));
    return;
  }
  bool known = false;
  run_guarded("command " + name, [&] { known = dispatch_(std::move(invocation)); });
  if (!known && !reply.answered()) reply.reject(Json(app::not_found_text(name)));
}

}  // namespace tovel::shell

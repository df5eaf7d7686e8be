// Captures the log records written during a test.
#pragma once

#include <memory>
#include <string>

#include "kernel/log.hpp"
#include "kernel/log_sinks.hpp"

namespace tovel::testing {

class LogCapture {
 public:
  LogCapture()
      : sink_(std::make_shared<log::MemorySink>()),
        scoped_(std::make_shared<log::Logger>(*log::Filter::parse("trace"),
                                              std::vector<std::shared_ptr<log::Sink>>{sink_})) {}
  std::string text() const { return sink_->text(); }

 private:
  std::shared_ptr<log::MemorySink> sink_;
  // Declared after sink_, because its initialiser shares that sink with the logger; text()
  // therefore reads what the trace-level logger wrote. Being last, it is destroyed first.
  log::ScopedLogger scoped_;
};

}  // namespace tovel::testing

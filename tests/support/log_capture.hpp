#pragma once
// Sends the log records written while it lives into memory, for tests to read.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/log/log.hpp"
#include "kernel/log/log_filter.hpp"
#include "kernel/log/log_sinks.hpp"

namespace tovel::testing {

class LogCapture {
 public:
  // Everything passes unless another filter is given.
  explicit LogCapture(log::Filter filter = *log::Filter::parse("trace"))
      : scoped_(std::make_shared<log::Logger>(std::move(filter), std::vector<std::shared_ptr<log::Sink>>{sink})) {}
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Each line with its trailing "\n".
  std::vector<std::string> lines() const { return sink->lines(); }
  std::string text() const { return sink->text(); }
  // The captured lines that contain `needle`.
  std::vector<std::string> matching(std::string_view needle) const {
    std::vector<std::string> out;
    for (auto& line : sink->lines()) {
      if (line.find(needle) != std::string::npos) out.push_back(std::move(line));
    }
    return out;
  }
  std::size_t count(std::string_view needle) const { return matching(needle).size(); }

  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();

 private:
  log::ScopedLogger scoped_;
};

}  // namespace tovel::testing

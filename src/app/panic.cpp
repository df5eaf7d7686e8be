/*
 * Logs faults at two points: when panic raises one, and in the terminate handler for exceptions
 * that nothing caught. Since panic logs before it throws, the handler tells a Panic by its type
 * and skips the second log entry, then passes control to the handler it replaced.
 */
#include "app/panic.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "kernel/log/log.hpp"

namespace tovel::app {

namespace {

std::terminate_handler g_previous = nullptr;
std::atomic<bool> g_installed{false};

void terminate_hook() {
  // Terminate can also be called with no exception in flight; the pointer is then null and the log
  // shows location "unknown" with the non-string payload text.
  const PanicInfo info = panic_info_of(std::current_exception());
  // A Panic that reaches this handler was logged when it was raised.
  bool already = false;
  if (auto error = std::current_exception()) {
    try {
      std::rethrow_exception(error);
    } catch (const Panic&) {
      already = true;
    } catch (...) {
    }
  }
  if (!already) log_panic(info);
  if (g_previous) g_previous();
  std::abort();
}

}  // namespace

std::string panic_location_text(const std::optional<std::source_location>& location) {
  if (!location) return "unknown";
  return std::string(location->file_name()) + ":" + std::to_string(location->line()) + ":" +
         std::to_string(location->column());
}

void log_panic(const PanicInfo& info) {
  const std::string location = panic_location_text(info.location);
  const std::string payload = info.payload ? *info.payload : std::string("non-string panic payload");
  log::error(kLogTargetDiagnostics, "panic", {{"location", location}, {"payload", payload}});
}

void panic(const std::string& message, std::source_location where) {
  log_panic(PanicInfo{message, where});
  throw Panic(message, where);
}

// Rethrowing is how the type behind the pointer is found. Panic is caught before its base
// std::exception, or the location would be lost.
PanicInfo panic_info_of(std::exception_ptr error) {
  if (!error) return PanicInfo{};
  try {
    std::rethrow_exception(error);
  } catch (const Panic& p) {
    return PanicInfo{std::string(p.what()), p.where()};
  } catch (const std::exception& e) {
    return PanicInfo{std::string(e.what()), std::nullopt};
  } catch (const std::string& s) {
    return PanicInfo{s, std::nullopt};
  } catch (const char* s) {
    return PanicInfo{std::string(s ? s : ""), std::nullopt};
  } catch (...) {
    return PanicInfo{};
  }
}

void install_panic_hook() {
  // A second installation would save terminate_hook as its own predecessor, and the hook would
  // then call itself without end.
  if (g_installed.exchange(true)) return;
  g_previous = std::set_terminate(&terminate_hook);
}

void fatal_startup_error(const std::string& message, std::source_location where) {
  log_panic(PanicInfo{message, where});
  std::fprintf(stderr, "tovel: %s\n", message.c_str());
  std::fflush(stderr);
  std::exit(101);
}

}  // namespace tovel::app

// The panic hook: a fault that ends a thread or the process is written to the log as well as to
// standard error.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tovel::app {

inline constexpr std::string_view kLogTargetDiagnostics = "tovel::kernel::diagnostics";

struct PanicInfo {
  // Nothing when the payload is not a text.
  std::optional<std::string> payload;
  std::optional<std::source_location> location;
};

// "file:line:column", or "unknown".
std::string panic_location_text(const std::optional<std::source_location>& location);

// Logs the fault ("panic", fields location and payload) on the faulting thread.
void log_panic(const PanicInfo& info);

// Logs the fault with its location before unwinding starts, then throws `Panic`; a thread's own
// catch-all (run_guarded, the dispatcher) goes on handling it as without the hook.
[[noreturn]] void panic(const std::string& message, std::source_location where = std::source_location::current());

// The fault raised by `panic` (and only by it, so it has always been logged): it carries where it was
// raised.
class Panic : public std::runtime_error {
 public:
  const std::source_location& where() const { return where_; }

 private:
  Panic(const std::string& message, std::source_location where) : std::runtime_error(message), where_(where) {}
  friend void panic(const std::string&, std::source_location);
  std::source_location where_;
};


// The panic information of an exception caught by a catch-all or found by the terminate handler.
PanicInfo panic_info_of(std::exception_ptr error);

// Installs the process-wide hook (std::set_terminate): it logs the fault, then calls the handler that
// was installed before it, whose report still reaches standard error. Idempotent.
void install_panic_hook();

// Logs a fatal start-up error through the hook, writes it to standard error and ends the process with
// status 101.
[[noreturn]] void fatal_startup_error(const std::string& message,
                                      std::source_location where = std::source_location::current());

}  // namespace tovel::app

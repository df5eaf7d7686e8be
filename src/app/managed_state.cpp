#include "app/managed_state.hpp"

#include <cstdlib>

namespace tovel::app {

EnvLookup process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (!value) return std::nullopt;
    return std::string(value);
  };
}

void register_managed_state(AppHandle& app, const EnvLookup& env) {
  // Each subsystem's state joins here, in start-up order, as the subsystem is built.
  (void)app;
  (void)env;
}

}  // namespace tovel::app

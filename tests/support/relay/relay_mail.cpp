#include "support/relay/relay_mail.hpp"

#include <mutex>
#include <utility>

namespace tovel::test_relay {
namespace {

std::mutex hook_mutex;
MailHook& hook() {
  static MailHook stored;
  return stored;
}

}  // namespace

void set_mail_hook(MailHook given) {
  std::lock_guard lock(hook_mutex);
  hook() = std::move(given);
}

void mail_code(std::string_view address, std::string_view purpose, std::string_view code) {
  // Held while the hook runs, so two requests' lines never interleave.
  std::lock_guard lock(hook_mutex);
  if (hook()) hook()(address, purpose, code);
}

}  // namespace tovel::test_relay

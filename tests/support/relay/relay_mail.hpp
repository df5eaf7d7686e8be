#pragma once
// The codes the relay would send by e-mail: an address's verification code, a reset's code and the
// code that cancels the reset. The relay has no mail to send them with; whoever runs it may be
// told each code as it is made (the relay program prints them for the tests that read them).

#include <functional>
#include <string_view>

namespace tovel::test_relay {

// Told the address, the purpose ("verify", "reset" or "cancel") and the code.
using MailHook = std::function<void(std::string_view address, std::string_view purpose, std::string_view code)>;

// Set once, before the relay serves; until then (and in a relay that never sets it) codes are only
// stored on the account's row.
void set_mail_hook(MailHook hook);
// Passes one code to the hook, when one is set.
void mail_code(std::string_view address, std::string_view purpose, std::string_view code);

}  // namespace tovel::test_relay

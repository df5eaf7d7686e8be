#pragma once
// Creating a sync account from this device and confirming its address. A registration the relay
// takes without asking for verification mints the account's first recovery kit here and signs in
// at once; one that must be verified stops with the address, and the user asks for a code, hands it
// back with the master password, then signs in. The credential and the plain seed wipe themselves
// on every path.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "features/sync/account/keyring_store.hpp"
#include "features/sync/commands/sign_in.hpp"
#include "features/sync/scheduler/dispatch.hpp"
#include "kernel/command/command.hpp"

namespace tovel::sync {

inline constexpr std::uint8_t kRegisterTag = 1;
inline constexpr std::uint8_t kRequestAddressVerificationTag = 2;
inline constexpr std::uint8_t kVerifyAddressTag = 3;

struct RegisterOutcome {
  enum class Kind : std::uint8_t { Registered, PendingVerification };
  Kind kind = Kind::Registered;
  std::string email;  // PendingVerification only
  nlohmann::ordered_json to_json() const;
};

Result<RegisterOutcome> handle_register_request(std::string_view email, std::string_view password,
                                                std::string_view device_name, std::string_view invitation,
                                                const SignInContext& in);

// Both run on the sync thread's relay client with only the reachability besides.
Result<void> handle_request_address_verification_request(std::string_view email, SharedRelayClient& shared,
                                                         Reachability reachability, const RelayPacing& pacing = {});
Result<void> handle_verify_address_request(std::string_view email, std::string_view token, std::string_view password,
                                           SharedRelayClient& shared, Reachability reachability,
                                           const RelayPacing& pacing = {});

struct RegisterArguments final : RequestArguments {
  RegisterArguments(std::string e, SecretBytes p, std::string d, std::string i)
      : email(std::move(e)), password(std::move(p)), device_name(std::move(d)), invitation(std::move(i)) {}
  std::string email;
  SecretBytes password;
  std::string device_name;
  std::string invitation;
};

struct AddressArguments final : RequestArguments {
  explicit AddressArguments(std::string e) : email(std::move(e)) {}
  std::string email;
};

struct VerifyAddressArguments final : RequestArguments {
  VerifyAddressArguments(std::string e, std::string t, SecretBytes p)
      : email(std::move(e)), token(std::move(t)), password(std::move(p)) {}
  std::string email;
  std::string token;
  SecretBytes password;
};

DispatchRow register_row();
DispatchRow request_address_verification_row();
DispatchRow verify_address_row();

// `sync_register`, `sync_request_address_verification`, `sync_verify_address`.
Result<nlohmann::ordered_json> sync_register(std::string email, std::string master_password, std::string device_name,
                                             std::string invitation, SyncScheduler& scheduler);
Result<nlohmann::ordered_json> sync_request_address_verification(std::string email, SyncScheduler& scheduler);
Result<nlohmann::ordered_json> sync_verify_address(std::string email, std::string token, std::string master_password,
                                                   SyncScheduler& scheduler);

// The command-table rows of signing in, registering and the address verification.
void register_sign_in_commands(CommandTable& table);

}  // namespace tovel::sync

#pragma once
// A forgotten master password reset through the account's e-mail: the codes asked for, the new
// password set with the reset code (this device then signs in under it), and the reset taken back
// within the relay's window with the previous password or the cancel code. The relay keeps the
// reset; this device only sends. Every credential wipes itself on every path.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "features/sync/account/keyring_store.hpp"
#include "features/sync/commands/sign_in.hpp"
#include "features/sync/scheduler/dispatch.hpp"
#include "kernel/command/command.hpp"

namespace tovel::sync {

inline constexpr std::uint8_t kResetRequestTag = 4;
inline constexpr std::uint8_t kResetCompleteTag = 5;
inline constexpr std::uint8_t kResetUndoTag = 6;
inline constexpr std::uint8_t kResetCancelTag = 7;

Result<void> handle_reset_request_request(std::string_view email, SharedRelayClient& shared,
                                          Reachability reachability, const RelayPacing& pacing = {});
// Ends in the sign-in's `complete_sign_in`, in sign-in mode.
Result<void> handle_reset_complete_request(std::string_view email, std::string_view token,
                                           std::string_view new_password, std::string_view device_name,
                                           const SignInContext& in);
// Records KDF version 1 when the configured account is the address undone.
Result<void> handle_reset_undo_request(std::string_view email, std::string_view previous_password,
                                       AccountStore& store, AppState& config, SharedRelayClient& shared,
                                       Reachability reachability, const RelayPacing& pacing = {});
Result<void> handle_reset_cancel_request(std::string_view token, SharedRelayClient& shared,
                                         Reachability reachability, const RelayPacing& pacing = {});

struct ResetRequestArguments final : RequestArguments {
  explicit ResetRequestArguments(std::string e) : email(std::move(e)) {}
  std::string email;
};
struct ResetCompleteArguments final : RequestArguments {
  ResetCompleteArguments(std::string e, std::string t, SecretBytes p, std::string d)
      : email(std::move(e)), token(std::move(t)), new_password(std::move(p)), device_name(std::move(d)) {}
  std::string email;
  std::string token;
  SecretBytes new_password;
  std::string device_name;
};
struct ResetUndoArguments final : RequestArguments {
  ResetUndoArguments(std::string e, SecretBytes p) : email(std::move(e)), previous_password(std::move(p)) {}
  std::string email;
  SecretBytes previous_password;
};
struct ResetCancelArguments final : RequestArguments {
  explicit ResetCancelArguments(std::string t) : token(std::move(t)) {}
  std::string token;
};

DispatchRow reset_request_row();
DispatchRow reset_complete_row();
DispatchRow reset_undo_row();
DispatchRow reset_cancel_row();

// `sync_reset_request`, `sync_reset_complete`, `sync_reset_undo`, `sync_reset_cancel`.
Result<nlohmann::ordered_json> sync_reset_request(std::string email, SyncScheduler& scheduler);
Result<nlohmann::ordered_json> sync_reset_complete(std::string email, std::string token, std::string new_password,
                                                   std::string device_name, SyncScheduler& scheduler);
Result<nlohmann::ordered_json> sync_reset_undo(std::string email, std::string previous_password,
                                               SyncScheduler& scheduler);
Result<nlohmann::ordered_json> sync_reset_cancel(std::string token, SyncScheduler& scheduler);

void register_reset_commands(CommandTable& table);

}  // namespace tovel::sync

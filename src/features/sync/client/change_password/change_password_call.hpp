#pragma once
// POST /auth/change-password: the last relay write of a master-password change, which makes the
// relay accept only the new credential and store the re-wrapped kit seed in one step.

#include <optional>
#include <variant>

#include "components/sync_protocol/secret.hpp"
#include "features/sync/client/account/account_calls.hpp"
#include "features/sync/client/keys/key_calls.hpp"

namespace tovel::sync {

struct ChangePasswordBody {
  sync_protocol::KeyView old_auth_hash;
  sync_protocol::KeyView new_auth_hash;
  bool retune = false;
  const KitSeedRecord* kit_seed = nullptr;  // sent as null when absent
  AccountVerifier account_verifier;         // SHA-256 of the new password's account-write capability
};

struct PasswordChanged {};
// A key-epoch refusal comes back as a value for the caller's fence mapping; every other refusal
// (kit, root mismatch, 401, faults) is the error.
using PasswordFlip = std::variant<PasswordChanged, WrapRefusal>;

// On a client the caller holds; fenced by its `declared_key_epoch`, which the caller sets under
// the same lock.
Result<PasswordFlip> post_change_password(RelayClient& client, const ChangePasswordBody& body,
                                          const RelayPacing& pacing = {});

// The JSON body, fields in the relay's order.
std::string change_password_body(const ChangePasswordBody& body);

}  // namespace tovel::sync

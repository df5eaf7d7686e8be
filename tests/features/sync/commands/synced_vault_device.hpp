#pragma once
// A device whose vault "notes" is synced (its kit saved, sync turned on through kind 17), and the
// check of a command's answer the decision and recovery tests share.

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "vault_sync_device.hpp"

namespace tovel::sync::test {

struct SyncedVaultDevice : VaultSyncDevice {
  std::string id;

  SyncedVaultDevice() {
    install_saved_kit();
    id = add_vault("notes");
    auto enabled = enable(id);
    if (!enabled) throw std::runtime_error("enable: " + enabled.error().message());
  }
};

// Null when no message is expected, else a failure with exactly that message.
inline void expect_answer(const testing::Reply& reply, const std::optional<std::string>& message) {
  if (message) {
    ASSERT_FALSE(reply.ok) << reply.value.dump();
    EXPECT_EQ(message_of(reply), *message);
  } else {
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    EXPECT_TRUE(reply.value.is_null()) << reply.value.dump();
  }
}

}  // namespace tovel::sync::test

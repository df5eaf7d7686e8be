// The headless application with one registered vault folder, for the asset commands.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "features/vaults/registry.hpp"
#include "harness/harness.hpp"
#include "kernel/config/config.hpp"
#include "kernel/config/managed_states.hpp"
#include "support.hpp"

namespace tovel::assets::testing {

// Each test has its own harness, so vaults and files do not carry over. id and root are empty
// until SetUp has registered the folder.
class VaultFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(h.root() / "vault");
    auto vault = vaults::register_vault_folder(*h.app().states().get<AppState>(), h.root() / "vault", std::nullopt);
    ASSERT_TRUE(vault) << vault.error().message();
    id = vault->id;
    // The path as the registry returns it, not the one handed in.
    root = vault->path;
  }
  // A refusal is recorded as a failure and the test goes on, since ASSERT cannot be used in a
  // function that returns a value.
  Json call(std::string_view name, Json args) {
    auto reply = h.invoke(name, std::move(args));
    EXPECT_TRUE(reply.ok) << name << ": " << reply.value.dump();
    return reply.value;
  }
  // The refusal's display text.
  std::string refusal(std::string_view name, Json args) {
    auto reply = h.invoke(name, std::move(args));
    EXPECT_FALSE(reply.ok) << name << ": " << reply.value.dump();
    // Without a message field the whole reply is returned, so a failed comparison shows what came
    // instead.
    return reply.value.value("message", reply.value.dump());
  }
  Json args(std::string_view rel_path) { return Json{{"vaultId", id}, {"relPath", rel_path}}; }
  std::filesystem::path data_root() const { return h.environment().at("TOVEL_DATA"); }

  tovel::testing::Harness h;
  std::string id;
  std::filesystem::path root;
};

}  // namespace tovel::assets::testing

#pragma once
// A signed-in device with registered vaults for the sweeps over every root of the account: the
// configuration naming the vaults, local root rows, relay vaults bound to their roots, and a race
// run through the relay's hold rule.

#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "features/sync/account/records.hpp"
#include "features/sync/client/roots/root_records.hpp"
#include "features/sync/keys/fence.hpp"
#include "features/sync/keys/kit.hpp"
#include "features/sync/keys/publish.hpp"
#include "features/sync/keys/wrapped.hpp"
#include "kernel/config/config.hpp"
#include "keys_support.hpp"

namespace tovel::sync::test {

struct SweepDevice : KeysDevice {
  std::unique_ptr<AppState> config;

  explicit SweepDevice(const std::vector<std::string>& vault_ids = {}) {
    std::string text = "version = 1\n";
    for (const auto& id : vault_ids) {
      text += "[[vaults]]\nid = \"" + id + "\"\nname = \"" + id + "\"\npath = \"/v/" + id + "\"\n";
    }
    const auto path = dir.path() / "config.toml";
    std::ofstream(path) << text;
    config = std::make_unique<AppState>(path, load_config_document(path).value(), text);
  }

  // An unpublished kit row for `seed` at the generation and rotation given.
  void install_unpublished_kit(const Key32& seed, std::uint64_t generation, std::uint64_t rotation) {
    auto row = kit_row(seed, generation, false);
    row.kit_rotation = rotation;
    install_kit(row);
  }
  // A root row for the vault: `key` sealed under `under` (the account's key unless said).
  VaultRootRow local_root(const std::string& local_vault_id, std::uint8_t root, const Key32& key,
                          const Key32* under = nullptr) {
    VaultRootRow row;
    row.local_vault_id = local_vault_id;
    row.root = id_of(root);
    row.wrapped_root = *rewrap_root(under ? under->view() : wrapping.view(), row.root, key, random);
    row.generation = id_of(static_cast<std::uint8_t>(root + 0x80));
    EXPECT_TRUE(set_vault_root(*store, row));
    return row;
  }
  // A relay vault bound to a root sealed under the account's key, published while the account
  // holds no kit, so its record carries no kit wrap.
  void relay_root(std::uint8_t root, std::uint8_t vault, const Key32& key) {
    RootPublish publish;
    publish.root = id_of(root);
    publish.generation = id_of(vault);
    publish.blob = *rewrap_root(wrapping, publish.root, key, random);
    auto keys = publish_new_vault_keys(client(), *store, wrapping, publish, random, pacing);
    ASSERT_TRUE(keys) << keys.error().message();
  }
  std::optional<RootRecord> relay_record(std::uint8_t root) { return *get_root_record(client(), id_of(root), pacing); }
  std::size_t sent(std::string_view method, std::uint8_t root) {
    return requests_to_method(method, "/roots/" + hex(id_of(root)));
  }
  // Requests since `mark()`, so the setup's own publishes are not counted.
  std::size_t requests_to_method(std::string_view method, std::string_view target) {
    const auto log = relay.log();
    std::size_t n = 0;
    for (std::size_t i = log_mark; i < log.size(); ++i) n += log[i].method == method && log[i].target == target ? 1 : 0;
    return n;
  }
  void mark() { log_mark = relay.log().size(); }
  std::size_t log_mark = 0;
};

// The key sealed in a kit wrap, checked against the key it should hold.
inline bool kit_wrap_holds(const Key32& kit_key, std::uint8_t root, ByteView kit_wrap, const Key32& key) {
  auto opened = open_root_kit_wrap(kit_key, id_of(root), kit_wrap);
  return opened && *opened == key;
}

// Runs `act` on a thread while the relay holds its first `method` request to `path`; `meanwhile`
// runs once that request is held, and the request is released after it.
template <class Act, class Meanwhile>
auto while_held(test_relay::TestRelay& relay, std::string_view method, std::string_view path, Act act,
                Meanwhile meanwhile) {
  const auto hold = relay.hold(method, path);
  std::optional<std::invoke_result_t<Act&>> result;
  std::thread held([&] { result.emplace(act()); });
  const std::string state = relay.wait_held(hold);
  if (state == "held") meanwhile();
  relay.release(hold);
  held.join();
  EXPECT_EQ(state, "held");
  return std::move(*result);
}

}  // namespace tovel::sync::test

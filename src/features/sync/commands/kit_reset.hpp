#pragma once
// Getting the account's vaults back after a password reset: the recovery kit's seed, from the 24
// words typed or from the saved kit file, opens every root's kit wrap and each root is re-wrapped
// under the new password; or, without a kit, the account gets a new one. The seed, the words and
// the file's text are wiped on every path; the file is read with one bounded read.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "components/sync_protocol/random_bytes.hpp"
#include "components/sync_protocol/secret.hpp"
#include "features/sync/account/store.hpp"
#include "features/sync/account/unlocked_keys.hpp"
#include "features/sync/db/sync_db.hpp"
#include "features/sync/relay/relay_client.hpp"
#include "features/sync/relay/relay_runner.hpp"
#include "features/sync/scheduler/dispatch.hpp"
#include "kernel/command/command.hpp"
#include "kernel/config/config.hpp"
#include "kernel/time/clock.hpp"

namespace tovel::sync {

inline constexpr std::uint8_t kResetWithKitWordsTag = 8;
inline constexpr std::uint8_t kResetWithKitFileTag = 9;
inline constexpr std::uint8_t kResetMintAccountKitTag = 10;
// Whatever a kit file holds after this many bytes is never read.
inline constexpr std::size_t kKitFileReadBound = 8192;

struct KitResetOutcome {
  std::uint32_t reopened = 0;
  std::uint32_t unopenable = 0;
  nlohmann::ordered_json serialize() const;
};

struct KitResetContext {
  AccountStore& store;
  SessionKeys& session_keys;
  SyncDb& sync;
  AppState& config;
  SharedRelayClient& shared;
  sync_protocol::RandomBytes& random;
  const Clock& clock = system_clock();
  RelayPacing pacing{};
};

// `words` is wiped before the call returns.
Result<KitResetOutcome> handle_reset_with_kit_words_request(std::vector<std::string>& words,
                                                            const KitResetContext& in);
Result<KitResetOutcome> handle_reset_with_kit_file_request(std::string_view src, const KitResetContext& in);
// The kit file's text as a seed: the strict first line, then the 24 words.
Result<sync_protocol::Key32> seed_from_kit_file_text(std::string_view text);
struct MintContext {
  AccountStore& store;
  SessionKeys& session_keys;
  AppState& config;
  SharedRelayClient& shared;
  sync_protocol::RandomBytes& random;
  const Clock& clock = system_clock();
  RelayPacing pacing{};
};
// True when this device's new kit was published, false when the account's kit already opened and
// was published, or another device's was adopted.
Result<bool> handle_reset_mint_account_kit_request(const MintContext& in);

// The counts as the reply, or the command's error.
Result<nlohmann::ordered_json> kit_reset_reply(Result<KitResetOutcome> outcome);

struct KitWordsArguments final : RequestArguments {
  explicit KitWordsArguments(std::vector<std::string> w) : words(std::move(w)) {}
  ~KitWordsArguments() override;
  std::vector<std::string> words;
};
struct KitFileArguments final : RequestArguments {
  explicit KitFileArguments(std::string s) : src(std::move(s)) {}
  std::string src;
};

DispatchRow reset_with_kit_words_row();
DispatchRow reset_with_kit_file_row();
DispatchRow reset_mint_account_kit_row();

// `sync_reset_with_kit_words`, `sync_reset_with_kit_file`, `sync_reset_mint_account_kit`.
Result<nlohmann::ordered_json> sync_reset_with_kit_words(std::vector<std::string> words, SyncScheduler& scheduler);
Result<nlohmann::ordered_json> sync_reset_with_kit_file(std::string src, SyncScheduler& scheduler);
Result<nlohmann::ordered_json> sync_reset_mint_account_kit(SyncScheduler& scheduler);

void register_kit_reset_commands(CommandTable& table);

}  // namespace tovel::sync

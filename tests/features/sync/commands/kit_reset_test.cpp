// Getting the vaults back after a password reset through the command harness and its sync thread
// against the loopback relay: the kit's words and its file (each as one table of what is taken and
// what is refused), the roots the kit opens re-wrapped under the new password, the new kit minted
// for an account without a usable one, and the refusals offline and without an account.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "components/sync_protocol/recovery_words.hpp"
#include "features/sync/client/keys/kit_seed.hpp"
#include "features/sync/commands/kit_reset.hpp"
#include "features/sync/keys/kit.hpp"
#include "features/sync/keys/wrapped.hpp"
#include "sign_in_device.hpp"
#include "support/log_capture.hpp"

namespace tovel::sync {
namespace {

using namespace test;

// Most of the tests start from AfterReset, where three vaults are wrapped under the old password
// and the account has already moved to a new one. Handing over the kit then opens each root
// through its kit wrap and wraps it again under the new password, both on the relay and in the
// account store, and the reply counts what was reopened and what was not. The KitMint tests skip
// the reset and look at when a device keeps its kit, mints the next generation or adopts another
// device's. Results are read back from both sides, since a reply alone would not show which copy
// changed.
Key32 filled(std::uint8_t byte) {
  Key32 key;
  std::fill(key.writable().begin(), key.writable().end(), byte);
  return key;
}

// Reads two digits at a time and drops an odd last one: "0aff1" gives 0x0a and 0xff. A pair that
// does not start with a hex digit makes stoi throw.
std::vector<std::uint8_t> bytes_of_hex(const std::string& hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// A signed-in device with three synced vaults and a kit that covers their roots; `words` and the
// saved kit file were taken before the reset, which then moved the account to the new password.
struct AfterReset {
  AccountDevice d;
  std::vector<std::string> vaults;
  std::vector<std::string> words;
  // Its initializer reads `d.dir`, so it must stay declared after `d`; members are initialized in
  // order of declaration.
  std::filesystem::path kit_file = d.dir.path() / "kit.txt";

  AfterReset() {
    d.cache_account_key();
    for (const char* name : {"first", "second", "third"}) {
      vaults.push_back(d.add_vault(name));
      // Synced before the kit is set up, so the roots exist by the time there is a kit to cover
      // them.
      d.sync_vault(vaults.back());
    }
    // EXPECT and not ASSERT, because a fatal assertion returns from the function and gtest does
    // not allow that in a constructor.
    EXPECT_TRUE(call("sync_set_up_recovery_kit").ok);
    auto revealed = call("sync_reveal_recovery_kit");
    for (const auto& w : revealed.value) words.push_back(w.get<std::string>());
    EXPECT_TRUE(call("sync_save_recovery_kit", {{"dest", kit_file.string()}}).ok);
    EXPECT_TRUE(call("sync_reset_request", {{"email", d.email}}).ok);
    // The reset code is read from the relay's account row, which is why the request has to come
    // before this call.
    auto done = call("sync_reset_complete", {{"email", d.email},
                                             {"token", relay_account()["reset_code"]},
                                             {"newPassword", kNewMasterPassword},
                                             {"deviceName", "desk"}});
    EXPECT_TRUE(done.ok) << done.value.dump();
  }
  testing::Reply call(std::string_view command, Json args = Json::object()) {
    return d.h().invoke(command, std::move(args));
  }
  // Gives a null value when no row has the address; looking up a field in it then yields no code
  // instead of another account's.
  json::Value relay_account() {
    for (auto& row : d.relay.rows("accounts")) {
      if (row["email"] == d.email) return row;
    }
    return nullptr;
  }
  // The root's kit wrap on the relay dropped, so no kit opens it.
  void drop_kit_wrap(const std::string& vault) {
    // Blanks the kit wrap alone. The root's own blob stays, still under the old password.
    d.relay.update_rows("roots", {{"root", hex_bytes(d.root_of(vault))}}, {{"kit_wrap", ""}});
  }
  // Whether the vault's root opens under the new password, on the relay and in the account store.
  std::pair<bool, bool> opens_under_new_password(const std::string& vault) {
    const Key32 key = d.wrapping(kNewMasterPassword);
    const RootId root = d.root_of(vault);
    // Stays false if the relay has no row for this root, so a lost row counts as not opening.
    bool relay = false;
    for (const auto& row : d.relay.rows("roots")) {
      if (row["root"] == hex_bytes(root)) {
        relay = open_wrapped_root(key.view(), root, bytes_of_hex(row["blob"].get<std::string>())).has_value();
      }
    }
    const auto local = vault_root(*d.account_store(), vault).value().value();
    return {relay, open_wrapped_root(key.view(), root, local.wrapped_root).has_value()};
  }
};

TEST(KitReset, TheRootsTheKitOpensAreReWrappedUnderTheNewPassword) {
  // Declared before the device so that the log lines of its setup, where the words are first
  // revealed, are scanned too.
  testing::LogCapture log;
  AfterReset r;
  r.drop_kit_wrap(r.vaults[2]);
  auto reply = r.call("sync_reset_with_kit_words", {{"words", r.words}});
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  // Two of the three roots still have a kit wrap. The one without is counted as unopenable and
  // does not fail the call.
  EXPECT_EQ(reply.value, Json({{"reopened", 2}, {"unopenable", 1}}));
  for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(r.opens_under_new_password(r.vaults[i]), std::pair(true, true)) << i;
  // A root that could not be opened must keep its old wrap in both places, so another attempt can
  // still succeed.
  EXPECT_EQ(r.opens_under_new_password(r.vaults[2]), std::pair(false, false));

  // These words are well formed and pass the checksum but belong to another seed. The call
  // therefore succeeds with 0 of 3 reopened: a valid kit that fits nothing is a result, not an
  // error.
  const auto other = sync_protocol::recovery_kit_words(filled(0x42).view());
  auto none = r.call("sync_reset_with_kit_words", {{"words", other}});
  ASSERT_TRUE(none.ok) << none.value.dump();
  EXPECT_EQ(none.value, Json({{"reopened", 0}, {"unopenable", 3}}));

  const auto seed = sync_protocol::parse_recovery_kit_words(r.words);
  ASSERT_TRUE(seed);
  const auto secrets = kit_secrets(r.words, seed->view());
  EXPECT_TRUE(r.d.scan_folders(secrets).empty());
  EXPECT_TRUE(testing::scan_text("log", log.text(), secrets).empty());
}

TEST(KitReset, WhichWordsAndFilesAreAKit) {
  AfterReset r;
  const std::vector<std::string> words = r.words;
  // Edits a copy, so each case starts from the correct words and differs in one respect.
  auto changed = [&](const std::function<void(std::vector<std::string>&)>& change) {
    auto out = words;
    change(out);
    return out;
  };
  const std::string not_a_kit = "sync error: that isn't a recovery kit. Check the twenty-four words";
  struct WordsCase {
    std::string name;
    std::vector<std::string> words;
    bool accepted;
  };
  const std::vector<WordsCase> word_cases = {
      {"spaces and capitals", changed([](auto& w) {
         for (auto& word : w) {
           word = "  " + word + "\t";
           // After the two leading spaces, index 2 is the word's first letter; "able" becomes "
           // Able" with a tab behind it. The arithmetic relies on that letter being a to z.
           word[2] = static_cast<char>(word[2] - 'a' + 'A');
         }
       }),
       true},
      {"23 words", changed([](auto& w) { w.pop_back(); }), false},
      {"25 words", changed([&](auto& w) { w.push_back(words[0]); }), false},
      {"an unknown word", changed([](auto& w) { w[3] = "notaword"; }), false},
      {"a wrong last word", changed([](auto& w) {
         // The first list word that breaks the checksum.
         for (auto candidate : sync_protocol::recovery_word_list()) {
           // Tries list words until one is rejected and leaves it in place. A fixed word could
           // happen to pass for some seeds, as the kit is random in each run.
           w[23] = std::string(candidate);
           if (!sync_protocol::parse_recovery_kit_words(w)) break;
         }
       }),
       false},
  };
  for (const auto& c : word_cases) {
    SCOPED_TRACE(c.name);
    auto reply = r.call("sync_reset_with_kit_words", {{"words", c.words}});
    EXPECT_EQ(reply.ok, c.accepted) << reply.value.dump();
    if (c.accepted) {
      // All three are counted although an earlier test step may have re-wrapped them: the kit
      // opens a root by its kit wrap, whatever password the root is under by then.
      EXPECT_EQ(reply.value, Json({{"reopened", 3}, {"unopenable", 0}}));
    } else {
      EXPECT_EQ(message_of(reply), not_a_kit);
    }
  }

  const std::string saved = testing::slurp(r.kit_file);
  // Writes the file while the table is being built and returns its path, so the files exist before
  // the first case runs.
  auto written = [&](const std::string& name, const std::string& text) {
    const auto path = r.d.dir.path() / name;
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  };
  std::string crlf;
  // Turns each "\n" into "\r\n", which leaves a carriage return at the end of the header and of
  // the words.
  for (char c : saved) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  struct FileCase {
    std::string name;
    std::string src;
    std::string kind;  // empty: accepted
  };
  // The header line is 21 characters and a newline, so `substr(22)` is the words alone. With 8192
  // spaces after the header the first word starts at offset 8214, past the bound of 8192; with 100
  // it starts at 122 and the same layout is accepted.
  const std::vector<FileCase> file_cases = {
      {"the saved file", r.kit_file.string(), ""},
      {"the saved file as a file URL", "file://" + r.kit_file.string(), ""},
      {"CRLF line ends", written("crlf.txt", crlf), "NotARecoveryKit"},
      {"extra lines after the words", written("extra.txt", saved + "kept safe\nin the drawer\n"), ""},
      {"the header beyond byte 8192", written("late.txt", std::string(8192, '\n') + saved), "NotARecoveryKit"},
      // Spaces around a word are trimmed, but these push the words past what is read.
      {"the words beyond byte 8192",
       written("late-words.txt", "tovel-recovery-kit v1\n" + std::string(8192, ' ') + saved.substr(22)),
       "NotARecoveryKit"},
      {"the same spaces within the bound", written("spaced.txt", "tovel-recovery-kit v1\n" + std::string(100, ' ') +
                                                                    saved.substr(22)),
       ""},
      {"a missing file", (r.d.dir.path() / "missing.txt").string(), "NotFound"},
      {"an https URL", "https://example.com/kit.txt", "InvalidPath"},
  };
  for (const auto& c : file_cases) {
    SCOPED_TRACE(c.name);
    auto reply = r.call("sync_reset_with_kit_file", {{"src", c.src}});
    if (c.kind.empty()) {
      ASSERT_TRUE(reply.ok) << reply.value.dump();
      EXPECT_EQ(reply.value, Json({{"reopened", 3}, {"unopenable", 0}}));
    } else {
      ASSERT_FALSE(reply.ok);
      // `value` falls back to an empty string when the reply has no kind, which matches none of
      // the refusals in the table.
      EXPECT_EQ(reply.value.value("kind", ""), c.kind) << reply.value.dump();
    }
  }
}

TEST(KitReset, OfflineOrWithoutAnAccountNothingRuns) {
  const auto words = sync_protocol::recovery_kit_words(filled(0x42).view());
  // The words are valid and the file does not exist, so an Offline answer shows that reachability
  // is checked before the input is read.
  const std::vector<std::pair<std::string, Json>> calls = {
      {"sync_reset_with_kit_words", {{"words", words}}},
      {"sync_reset_with_kit_file", {{"src", "/nonexistent/kit.txt"}}},
      {"sync_reset_mint_account_kit", Json::object()},
  };
  for (const auto& [command, args] : calls) {
    SCOPED_TRACE(command);
    {
      AccountDevice d;
      // With the key cached, a locked device cannot be the cause of the refusal.
      d.cache_account_key();
      d.set_reachability(Reachability::Offline);
      const std::size_t before = d.relay.log().size();
      auto reply = d.h().invoke(command, args);
      ASSERT_FALSE(reply.ok);
      EXPECT_EQ(reply.value.value("kind", ""), "Offline");
      EXPECT_EQ(d.relay.log().size(), before);
    }
    if (command == "sync_reset_with_kit_file") continue;  // a missing file is its own answer
    SignInDevice fresh;
    auto reply = fresh.h().invoke(command, args);
    ASSERT_FALSE(reply.ok);
    EXPECT_EQ(message_of(reply), "sync error: no account is signed in");
  }
}

TEST(KitMint, AKitThatOpensAndIsPublishedIsKept) {
  AccountDevice d;
  d.cache_account_key();
  ASSERT_TRUE(d.h().invoke("sync_set_up_recovery_kit").ok);
  const auto kit = recovery_kit(*d.account_store()).value();
  const std::size_t before = d.relay.log().size();
  auto reply = d.h().invoke("sync_reset_mint_account_kit");
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  EXPECT_EQ(reply.value, Json({{"minted", false}}));
  // A kit that opens and is marked published settles the question locally, without a single
  // request.
  EXPECT_EQ(d.relay.log().size(), before);
  // The whole row is compared. This kit was not acknowledged, so a pending kit is kept as well and
  // stays pending.
  EXPECT_EQ(recovery_kit(*d.account_store()).value(), kit);
}

TEST(KitMint, WithoutALocalKitTheNextGenerationIsMintedAndPublished) {
  AccountDevice d;
  d.cache_account_key();
  // A kit of generation 3 under a key this device does not hold.
  sync_protocol::OsRandomBytes random;
  // Wrapped under a filler key that is not the account's wrapping key, so the device sees that a
  // kit exists but cannot open it.
  const auto foreign = wrap_kit_seed(filled(0x11).view(), 3, filled(0x22).view(), random).value();
  d.relay.update_rows("accounts", json::Value{{"id", d.account.id}},
                      json::Value{{"kit_blob", hex_bytes(foreign)}, {"kit_generation", 3}});
  auto reply = d.h().invoke("sync_reset_mint_account_kit");
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  EXPECT_EQ(reply.value, Json({{"minted", true}}));
  const auto kit = recovery_kit(*d.account_store()).value();
  ASSERT_TRUE(kit);
  // One above the relay's generation 3, so that the new kit supersedes the one that cannot be
  // opened.
  EXPECT_EQ(kit->kit_generation, 4u);
  EXPECT_TRUE(kit->seed_published);
  // Its words have not been shown to anyone yet, so the kit still has to be saved.
  EXPECT_TRUE(kit->kit_pending);
  for (const auto& row : d.relay.rows("accounts")) {
    if (row["id"] == d.account.id) {
      EXPECT_EQ(row["kit_generation"], 4);
    }
  }
}

TEST(KitMint, AnotherDevicePublishingFirstIsAdopted) {
  testing::LogCapture log;
  AccountDevice d;
  d.cache_account_key();
  // Parks the device's publish on its way in, which opens a gap for the other kit after this
  // device has chosen to mint.
  const std::uint64_t hold = d.relay.hold("PUT", "/account/kit-seed");
  // The command waits for its reply, so it needs a thread of its own while the test changes the
  // relay.
  std::thread mint([&] {
    auto reply = d.h().invoke("sync_reset_mint_account_kit");
    EXPECT_TRUE(reply.ok) << reply.value.dump();
    EXPECT_EQ(reply.value, Json({{"minted", false}}));
  });
  // Without this wait the other kit could land before the device looks at the relay, and it would
  // be adopted without any race.
  ASSERT_EQ(d.relay.wait_held(hold), "held");
  // Meanwhile another device of the account published its kit at the same generation.
  sync_protocol::OsRandomBytes random;
  const Key32 seed = filled(0x33);
  // Sealed under this account's own wrapping key, so the losing device can open it.
  const auto theirs = wrap_kit_seed(d.wrapping().view(), 1, seed.view(), random).value();
  d.relay.update_rows("accounts", json::Value{{"id", d.account.id}},
                      json::Value{{"kit_blob", hex_bytes(theirs)}, {"kit_generation", 1}});
  // Must come before the join: the command cannot finish while its request is held.
  d.relay.release(hold);
  mint.join();
  // `minted` false alone would also fit a kit found at the start; this line shows that the publish
  // was tried and lost.
  EXPECT_EQ(log.count("another device's kit won this account's slot; adopting it instead of publishing this device's"),
            1u);
  auto adopted = open_stored_kit_seed(d.wrapping().view(), *d.account_store()).value();
  ASSERT_TRUE(adopted);
  // The seed in the local store must be the winner's, or this device would hand out words that do
  // not match the relay's kit.
  EXPECT_TRUE(*adopted == seed);
}

}  // namespace
}  // namespace tovel::sync

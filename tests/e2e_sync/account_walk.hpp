#pragma once
// Two devices of one account walked through the account's commands the way the window sends them:
// A registers on a relay that verifies addresses, B signs in and recovers A's "Notes"; each walk
// then does one thing to the account and shows both devices still syncing the same bytes, with no
// secret left on either device.

#include "features/sync/running/road.hpp"

namespace tovel::sync::running {

inline const Folder kNotes = {{"Plan.md", "# Plan\n\nWritten on A before sync.\n"}};

// The repair and crash walks' start: A and B on one relay in its default mode, A turns sync on for
// `files` and B recovers them. Tests bind its members: `auto& [road, a, b] = two;`.
struct TwoDevices {
  Road road;
  std::unique_ptr<Device> a = road.device("device A");
  std::unique_ptr<Device> b = road.device("device B");

  // Both devices level and synced on `files`; otherwise where each one stands.
  ::testing::AssertionResult brought_up(const Folder& files) {
    if (bring_up(road, *a, *b, files)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << describe(*a) << describe(*b);
  }
};

inline std::string said(const std::optional<json::Value>& line) { return line ? line->dump() : "(no answer)"; }

// Whether a refused call's answer carries `text` (the reply is the error's words or an object
// holding them).
inline bool refused_with(const std::optional<json::Value>& line, std::string_view text) {
  return line && (*line)["ok"] == false && line->dump().find(text) != std::string::npos;
}

class AccountWalk {
 public:
  AccountRoad road;
  std::unique_ptr<Device> a = road.device("device A");
  std::unique_ptr<Device> b = road.device("device B");
  std::filesystem::path notes_a;  // each device's "Notes" folder, once it has one
  std::filesystem::path notes_b;
  std::vector<std::string> words;  // the kit's words, as A was shown them
  std::vector<std::string_view> passwords{kPassword};  // every password the account has had

  // A registers and is held until its address is verified with the mailed code, then signs in.
  void register_a() {
    const auto registered = a->call("sync_register", {{"email", kEmail},
                                                      {"masterPassword", kPassword},
                                                      {"deviceName", a->name()},
                                                      {"invitation", ""}});
    ASSERT_EQ(registered, json::Value({{"kind", "pending-verification"}, {"email", kEmail}}));
    const auto early = a->answer("sync_login", sign_in_args(*a, kPassword));
    ASSERT_TRUE(refused_with(early, "verify this email address before signing in. Check your inbox")) << said(early);
    const auto code = road.mailed(kEmail, "verify");
    ASSERT_TRUE(a->call("sync_verify_address", {{"email", kEmail}, {"token", code}, {"masterPassword", kPassword}})
                    .is_null());
    ASSERT_TRUE(a->call("sync_login", sign_in_args(*a, kPassword)).is_null());
  }

  // A's new vault "Notes" holding Plan.md, with sync turned on, synced. The account's first enable
  // mints its kit and waits until the kit is saved: A is shown its words, saves it to a file
  // and acknowledges it, then turns sync on again.
  void enable_notes() {
    notes_a = a->root() / "home" / "Notes";
    a->vault = a->call("create_vault", {{"path", notes_a.string()}}).value("id", "");
    ASSERT_FALSE(a->vault.empty());
    for (const auto& [path, bytes] : kNotes) write_file(notes_a / path, bytes);
    (void)a->call("activate_vault", {{"id", a->vault}});
    const auto first = a->answer("sync_enable_vault", {{"vaultId", a->vault}});
    ASSERT_TRUE(refused_with(first, "save your recovery kit before turning on sync")) << said(first);
    const auto shown = a->call("sync_reveal_recovery_kit");
    ASSERT_EQ(shown.size(), 24u) << shown.dump();
    for (const auto& word : shown) words.push_back(word.get<std::string>());
    const auto kit_file = road.dir() / "kit.txt";
    ASSERT_TRUE(a->call("sync_save_recovery_kit", {{"dest", kit_file.string()}}).is_null());
    std::string listed;
    for (const auto& word : words) listed += word + "\n";
    EXPECT_TRUE(testing::slurp(kit_file).ends_with(listed));
    ASSERT_TRUE(a->call("sync_acknowledge_recovery_kit").is_null());
    ASSERT_TRUE(a->call("sync_enable_vault", {{"vaultId", a->vault}}).is_null());
    ASSERT_TRUE(rounds_until({a.get()}, [&] { return a->state() == "synced"; })) << describe(*a);
  }

  // `d` recovers the account's one vault into the free name it is offered for "Notes"; its folder.
  std::filesystem::path recover(Device& d) {
    const auto remote = d.call("sync_list_remote_vaults");
    if (remote["vaults"].size() != 1) throw std::runtime_error("not one remote vault: " + remote.dump());
    d.vault_hex = remote["vaults"][0].value("vault", "");
    const auto name = d.call("sync_recovery_name_for", {{"vaultHex", d.vault_hex}, {"stem", "Notes"}});
    if (!name.is_string()) throw std::runtime_error("no name offered: " + name.dump());
    const auto entry = d.call("sync_recover_vault", {{"vaultHex", d.vault_hex},
                                                     {"destPath", nullptr},
                                                     {"name", name},
                                                     {"freshCopy", false}});
    d.vault = entry.value("id", "");
    if (d.vault.empty()) throw std::runtime_error("nothing recovered: " + entry.dump());
    (void)d.call("activate_vault", {{"id", d.vault}});
    return entry.value("path", "");
  }

  // B signs in and recovers "Notes"; both devices hold the same bytes, synced.
  void share_with_b() {
    ASSERT_TRUE(b->call("sync_login", sign_in_args(*b, kPassword)).is_null());
    notes_b = recover(*b);
    ASSERT_EQ(notes_b.filename(), "Notes");
    ASSERT_TRUE(converged()) << difference() << describe(*a) << describe(*b);
  }

  // The whole bring-up: registration with its kit on A, "Notes" on A, then on B.
  void bring_up() {
    register_a();
    if (::testing::Test::HasFatalFailure()) return;
    enable_notes();
    if (::testing::Test::HasFatalFailure()) return;
    share_with_b();
  }

  // Rounds on both devices until both folders hold the same bytes and both vaults are synced.
  bool converged() {
    return rounds_until({a.get(), b.get()},
                        [&] { return read_folder(notes_a) == read_folder(notes_b) && both_synced(*a, *b); });
  }
  std::string difference() {
    return "A: " + testing::slurp(notes_a / "Plan.md") + "\nB: " + testing::slurp(notes_b / "Plan.md") + "\n";
  }

  // Plan.md edited on each device in turn; after each edit both devices hold that edit's bytes.
  void edits_converge(const std::vector<Device*>& order, std::string_view why) {
    int n = 0;
    for (Device* d : order) {
      const std::string text =
          "# Plan\n\n" + std::string(why) + ", edit " + std::to_string(++n) + " on " + d->name() + ".\n";
      d->settle_rounds();
      d->save("Plan.md", text);
      ASSERT_TRUE(converged()) << difference() << describe(*a) << describe(*b);
      EXPECT_EQ(testing::slurp(notes_a / "Plan.md"), text);
      EXPECT_EQ(testing::slurp(notes_b / "Plan.md"), text);
    }
  }

  // No password, key, kit word or seed, or token on either device; then both programs end cleanly.
  // `caused`: warnings the walk itself brings about (see expect_clean_run).
  void expect_no_secrets_and_finish(std::initializer_list<std::string_view> caused = {}) {
    const auto secrets = account_secrets(road.relay(), passwords, words);
    for (Device* d : {a.get(), b.get()}) {
      EXPECT_EQ(secrets_found(*d, secrets), "") << d->name();
      EXPECT_EQ(d->finish(), 0) << d->child().standard_error();
      expect_clean_run(*d, caused);
    }
  }

  static json::Value sign_in_args(Device& d, std::string_view password) {
    return {{"email", kEmail}, {"masterPassword", password}, {"deviceName", d.name()}};
  }
};

}  // namespace tovel::sync::running

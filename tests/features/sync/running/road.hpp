#pragma once
// Sync left running as people run it: each device is a tovel-invoke child with a data root of its
// own, all of them against one tovel-test-relay process the test starts (and may kill and start
// again on the same file and port). The test only speaks the commands the window speaks, reads the
// reply and event lines, and reads the vault folders on disk.
//
// Waits end on event lines under a deadline: a round is over when its "sync://complete" arrives.
// Every outcome read is kept, so a test can say no round panicked or ended the session.

#include <unistd.h>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "components/sync_protocol/recovery_words.hpp"
#include "features/sync/client/account/credential.hpp"
#include "features/sync/config/relay_origin.hpp"
#include "support/file_bytes.hpp"
#include "support/relay/two_devices.hpp"
#include "support/secret_scan.hpp"
#include "support/temp_dir.hpp"

namespace tovel::sync::running {

using test_relay::InvokeChild;
using test_relay::TestRelay;

inline constexpr std::string_view kEmail = "left-running@example.com";
inline constexpr std::string_view kPassword = "correct horse battery";

// A vault folder as the person sees it: every file by path, with its bytes. The program's own
// folders and files (their names start with ".") are not the person's notes.
using Folder = std::map<std::string, std::string>;

inline Folder read_folder(const std::filesystem::path& root) {
  Folder files;
  if (!std::filesystem::exists(root)) return files;
  for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::end(it); ++it) {
    const std::string name = it->path().filename().string();
    if (!name.empty() && name.front() == '.') {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) files[std::filesystem::relative(it->path(), root).generic_string()] = testing::slurp(it->path());
  }
  return files;
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Bytes that look like nothing but themselves: `size` of them, drawn from `seed`.
inline std::string pseudo_bytes(std::size_t size, std::uint32_t seed) {
  std::string out(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xff);
  }
  return out;
}

// A computer's own desktop keyring: a private session bus on the data root with a keyring daemon
// whose login collection is unlocked. Two devices must not share one: the session's keyring entry
// is named by account and relay alone, so a second device signing in on the same keyring would
// replace the first one's refresh token, and the first would carry on as the second. The keyring's
// files live under the data root, so a device killed and started again finds its token.
class DeviceKeyring {
 public:
  explicit DeviceKeyring(const std::filesystem::path& root) : run_(root / "run"), bus_(run_ / "bus") {
    std::filesystem::create_directories(run_);
    std::filesystem::permissions(run_, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
    const auto pid_file = run_ / "bus.pid";
    std::filesystem::create_directories(root / "xdg-data" / "keyrings");
    // The data roots are private temporary folders: quoting keeps their spaces, and they hold no quote.
    const auto q = [](const std::filesystem::path& p) { return "'" + p.string() + "'"; };
    const std::string command =
        "dbus-daemon --session --fork --address=" + q(address()) + " --print-pid=1 >" +
        q(pid_file) + " 2>/dev/null && printf throwaway | env DBUS_SESSION_BUS_ADDRESS=" + q(address()) +
        " XDG_RUNTIME_DIR=" + q(run_) + " HOME=" + q(root / "home") + " XDG_DATA_HOME=" + q(root / "xdg-data") +
        " gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("no keyring for " + root.string());
    std::ifstream(pid_file) >> bus_pid_;
  }
  ~DeviceKeyring() {
    // The keyring daemon leaves when its bus goes.
    if (bus_pid_ > 0) ::kill(bus_pid_, SIGTERM);
  }
  DeviceKeyring(const DeviceKeyring&) = delete;
  DeviceKeyring& operator=(const DeviceKeyring&) = delete;

  // A D-Bus address escapes every byte outside its small plain set (the data roots hold spaces).
  std::string address() const {
    std::string out = "unix:path=";
    for (const unsigned char c : bus_.string()) {
      if (std::isalnum(c) || std::string_view("-_/.\\*").find(static_cast<char>(c)) != std::string_view::npos) {
        out += static_cast<char>(c);
      } else {
        static constexpr char kHex[] = "0123456789abcdef";
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
    return out;
  }
  const std::filesystem::path& runtime_dir() const { return run_; }

 private:
  std::filesystem::path run_;
  std::filesystem::path bus_;
  pid_t bus_pid_ = 0;
};

// One device: a data root, the child running on it, and the vault it holds.
class Device {
 public:
  Device(std::string name, std::filesystem::path root, std::string relay_url)
      : name_(std::move(name)), root_(std::move(root)), relay_url_(std::move(relay_url)), keyring_(root_) {
    start();
  }

  const std::string& name() const { return name_; }
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path folder() const { return root_ / "home" / "notes"; }
  InvokeChild& child() { return *child_; }
  std::string vault;      // the local vault id
  std::string vault_hex;  // the relay's name of it, once this device recovered it

  // Starts (again) the program on this data root; its vault and stores are where it left them.
  // The configuration (which registers the vaults too) is written only before the first start.
  void start() {
    auto env = started_ ? testing::data_root_environment(root_)
                        : test_relay::device_environment(root_, test_relay::sync_config_toml(relay_url_, kEmail));
    started_ = true;
    for (const char* name : {"PATH", "TOVEL_LOG"}) {
      if (const char* value = std::getenv(name)) env[name] = value;
    }
    env["DBUS_SESSION_BUS_ADDRESS"] = keyring_.address();
    env["XDG_RUNTIME_DIR"] = keyring_.runtime_dir().string();
    env["TOVEL_DEBUG_LOG"] = debug_log().string();
    keep_events();
    child_ = std::make_unique<InvokeChild>(TOVEL_INVOKE_PATH, std::move(env));
  }
  // Switches the computer off: SIGKILL, nothing flushed.
  void kill() {
    child_->kill();
    keep_events();
    child_.reset();
  }
  // Ends the program as a person closing it would; its exit status.
  std::optional<int> finish() {
    auto status = child_->finish();
    keep_events();
    return status;
  }

  // One call answered: the reply, or a thrown failure naming the call and the line.
  json::Value call(std::string_view cmd, const json::Value& args = json::Value::object()) {
    auto line = answer(cmd, args);
    if ((*line)["ok"] != true) throw std::runtime_error(name_ + ": " + std::string(cmd) + " failed: " + line->dump());
    return (*line)["reply"];
  }
  // One call's whole answer line, whatever it says.
  std::optional<json::Value> answer(std::string_view cmd, const json::Value& args = json::Value::object()) {
    if (!child_->send(cmd, args)) throw std::runtime_error(name_ + ": could not send " + std::string(cmd));
    auto line = child_->reply(cmd);
    if (!line) throw std::runtime_error(name_ + ": no answer to " + std::string(cmd) + ": " + child_->standard_error());
    return line;
  }

  json::Value status() {
    auto reply = call("sync_status", {{"vaultId", vault}});
    const std::string state = reply.value("state", "");
    states_seen.insert(state);
    return reply;
  }
  std::string state() { return status().value("state", ""); }
  std::string reachability() { return call("sync_account_status").value("reachability", ""); }

  // The next round of this device's vault to end, or none when `limit` passes first.
  std::optional<std::string> next_round(std::chrono::milliseconds limit) {
    auto line = child_->event(
        "sync://complete", [&](const json::Value& p) { return p.value("local_id", std::string()) == vault; }, limit);
    if (!line) return std::nullopt;
    const auto& outcome = (*line)["payload"]["outcome"];
    std::string word = outcome.is_string() ? outcome.get<std::string>() : "skipped:" + outcome.value("skipped", "");
    outcomes.push_back(word);
    return word;
  }
  // Takes the rounds already ended (their lines read but not yet waited for) into `outcomes`, so
  // the next wait is for a round still to end.
  void settle_rounds() {
    while (next_round(std::chrono::milliseconds(50))) {
    }
  }
  // Asks for a round and waits for one to end (the one asked for, or one already running).
  std::optional<std::string> round(std::chrono::milliseconds limit = std::chrono::seconds(90)) {
    (void)call("sync_vault", {{"vaultId", vault}});
    return next_round(limit);
  }

  // Saves `contents` over the note at `path`, as the editor does.
  void save(const std::string& path, const std::string& contents) {
    const auto hash = call("file_hash", {{"vaultId", vault}, {"relPath", path}});
    json::Value bytes = json::Value::array();
    for (const unsigned char c : contents) bytes.push_back(c);
    (void)call("save_document", {{"vaultId", vault},
                                 {"relPath", path},
                                 {"contents", std::move(bytes)},
                                 {"expectedHash", hash.is_string() ? hash : hash["hash"]},
                                 {"cause", "edit"}});
  }
  json::Value history(const std::string& path) { return call("history_list", {{"vaultId", vault}, {"relPath", path}})["rows"]; }

  // Every event line this device's children wrote, the ones a wait took out included.
  std::vector<json::Value> all_events() {
    keep_events();
    return events_;
  }

  // The log every run on this data root appended to (tovel-invoke's TOVEL_DEBUG_LOG).
  std::filesystem::path debug_log() const { return root_ / "debug.log"; }
  // The log's warning and error lines, every run's, in order.
  std::vector<std::string> warnings() const {
    std::vector<std::string> lines;
    std::ifstream in(debug_log());
    for (std::string line; std::getline(in, line);) {
      if (line.find(" WARN ") != std::string::npos || line.find(" ERROR ") != std::string::npos) lines.push_back(line);
    }
    return lines;
  }

  std::vector<std::string> outcomes;  // every round's outcome read, in order
  std::set<std::string> states_seen;  // every status state read

 private:
  void keep_events() {
    if (!child_) return;
    for (auto& e : child_->events) events_.push_back(std::move(e));
    child_->events.clear();
  }

  std::string name_;
  std::filesystem::path root_;
  std::string relay_url_;
  DeviceKeyring keyring_;
  std::unique_ptr<InvokeChild> child_;
  bool started_ = false;
  std::vector<json::Value> events_;
};

// The relay and the account the devices sign in to.
class Road {
 public:
  Road() {
    relay_ = std::make_unique<TestRelay>(dir_.path() / "relay.db");
    port_ = relay_->port();
    const auto account = relay_->create_account(kEmail);
    const auto credential = derive_relay_credential(kEmail, kPassword, *relay_origin(relay_->url()));
    if (!credential) throw std::runtime_error("no relay credential");
    const auto hash = credential->auth_hash.view();
    relay_->update_rows("accounts", {{"id", account.id}},
                        {{"auth_hash", testing::hex_of(std::string(hash.begin(), hash.end()), false)}});
  }

  TestRelay& relay() { return *relay_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

  std::unique_ptr<Device> device(const std::string& name) {
    return std::make_unique<Device>(name, dir_.path() / name, relay_->url());
  }
  // The relay switched off: SIGKILL, on its file.
  void kill_relay() { relay_->kill(); }
  // The relay started again on its file and its port, where the devices look for it.
  void restart_relay() {
    relay_.reset();
    relay_ = std::make_unique<TestRelay>(dir_.path() / "relay.db", port_);
  }

  // Signs `d` in to the account.
  void sign_in(Device& d) {
    (void)d.call("sync_login", {{"email", kEmail}, {"masterPassword", kPassword}, {"deviceName", d.name()}});
  }

  // A new vault on `d` holding `files`, with sync turned on (the account's first enable mints the
  // recovery kit, acknowledged as the person saving it would).
  void enable_new_vault(Device& d, const Folder& files) {
    d.vault = d.call("create_vault", {{"path", d.folder().string()}}).value("id", "");
    if (d.vault.empty()) throw std::runtime_error("no vault created");
    for (const auto& [path, bytes] : files) write_file(d.folder() / path, bytes);
    (void)d.call("activate_vault", {{"id", d.vault}});
    auto first = d.answer("sync_enable_vault", {{"vaultId", d.vault}});
    if ((*first)["ok"] != true) {
      (void)d.call("sync_acknowledge_recovery_kit");
      (void)d.call("sync_enable_vault", {{"vaultId", d.vault}});
    }
  }

  // `d` recovers the account's one vault into its own folder.
  void recover_only_vault(Device& d) {
    const auto remote = d.call("sync_list_remote_vaults");
    if (remote["vaults"].size() != 1) throw std::runtime_error("not one remote vault: " + remote.dump());
    d.vault_hex = remote["vaults"][0].value("vault", "");
    const auto recovered = d.call("sync_recover_vault", {{"vaultHex", d.vault_hex},
                                                         {"destPath", d.folder().string()},
                                                         {"freshCopy", false}});
    d.vault = recovered.value("id", "");
    if (d.vault.empty()) throw std::runtime_error("nothing recovered: " + recovered.dump());
    (void)d.call("activate_vault", {{"id", d.vault}});
  }

 private:
  testing::TempDir dir_{"tovel-left-running"};
  std::unique_ptr<TestRelay> relay_;
  std::uint16_t port_ = 0;
};

// Asks each device for rounds, one after the other, until `settled` holds or `limit` passes:
// whether it held at the end.
inline bool rounds_until(const std::vector<Device*>& devices, const std::function<bool()>& settled,
                         std::chrono::seconds limit = std::chrono::seconds(120)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!settled()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    for (auto* d : devices) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !d->round(left)) return settled();
    }
  }
  return true;
}

// Waits, asking for nothing, on the rounds the devices run of themselves until `settled` holds or
// `limit` passes: whether it held at the end.
inline bool idle_until(const std::vector<Device*>& devices, const std::function<bool()>& settled,
                       std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!settled()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    // Each device's lines are read in turn; a round ending on either one is when to look again.
    for (auto* d : devices) (void)d->next_round(std::chrono::milliseconds(500));
  }
  return true;
}

// What a failed wait shows of `d`: its status, the outcomes of its rounds and its warnings.
inline std::string describe(Device& d) {
  std::string out = d.name() + ": " + d.status().dump() + "\n  rounds:";
  // Runs of one outcome are shown once, with their length.
  for (std::size_t i = 0, j = 0; i < d.outcomes.size(); i = j) {
    while (j < d.outcomes.size() && d.outcomes[j] == d.outcomes[i]) ++j;
    out += " " + d.outcomes[i] + (j - i > 1 ? "x" + std::to_string(j - i) : "");
  }
  out += "\n  warnings:";
  for (const auto& line : d.warnings()) out += "\n    " + line;
  return out + "\n";
}

// The paths whose bytes differ between the two devices' folders (or that one of them lacks).
inline std::string folder_difference(Device& a, Device& b) {
  const Folder on_a = read_folder(a.folder());
  const Folder on_b = read_folder(b.folder());
  std::string out = "differing:";
  for (const auto& [path, bytes] : on_a) {
    if (!on_b.contains(path)) out += " only-on-" + a.name() + ":" + path;
    else if (on_b.at(path) != bytes) out += " " + path;
  }
  for (const auto& [path, bytes] : on_b) {
    if (!on_a.contains(path)) out += " only-on-" + b.name() + ":" + path;
  }
  return out + "\n";
}

inline bool same_folders(Device& a, Device& b) { return read_folder(a.folder()) == read_folder(b.folder()); }
inline bool both_synced(Device& a, Device& b) { return a.state() == "synced" && b.state() == "synced"; }

// A signs in and turns sync on for a new vault of `files`; B signs in and recovers it. Whether the
// two folders came out the same with both vaults "synced".
inline bool bring_up(Road& road, Device& a, Device& b, const Folder& files) {
  road.sign_in(a);
  road.enable_new_vault(a, files);
  if (!rounds_until({&a}, [&] { return a.state() == "synced"; })) return false;
  road.sign_in(b);
  road.recover_only_vault(b);
  return rounds_until({&a, &b}, [&] { return same_folders(a, b) && both_synced(a, b); });
}

// The warnings any run of these scenarios may log: a vault whose notes were on disk before sync
// was turned on seeds each of them from its bytes; while two devices write, each one's fork watch
// arms and settles as the other's heartbeat runs ahead of or behind what it has read, and a push
// of one can move the change cursor under the other's frontier check between its poll and the
// check (that round then attests nothing; any other reason for a failed check is still a fault).
inline constexpr std::array<std::string_view, 3> kRunWarnings = {
    "the revision store holds no birth for this page", "a fork-detection demand changed state",
    "reason=\"through moved\""};

// What holds over a whole run on `d`: no round panicked, no session ended, no status read
// "internal-error", and its log holds no warning but those above and those the scenario caused
// (`caused`: a part of each warning's text).
inline void expect_clean_run(Device& d, std::initializer_list<std::string_view> caused = {}) {
  for (const auto& outcome : d.outcomes) EXPECT_NE(outcome, "panicked") << d.name();
  EXPECT_FALSE(d.states_seen.contains("internal-error")) << d.name();
  for (const auto& event : d.all_events()) {
    EXPECT_NE(event.value("event", std::string()), "sync://session-ended") << d.name();
  }
  // A log that is not there would let every warning through unseen.
  EXPECT_GT(testing::slurp(d.debug_log()).size(), 0u) << d.name() << " wrote no log";
  for (const auto& line : d.warnings()) {
    const auto in_line = [&](std::string_view w) { return line.find(w) != std::string::npos; };
    const bool named = std::ranges::any_of(kRunWarnings, in_line) || std::ranges::any_of(caused, in_line);
    EXPECT_TRUE(named) << d.name() << " warned: " << line;
  }
}

// ---- The account's walks: a relay started with its switches, where the devices register, verify
// their address and reset their password themselves; the codes it "mails", read from its standard
// output; its rows, read from its file by the sqlite3 tool; and the secrets looked for on a device.

inline constexpr std::string_view kChangedPassword = "staple grape lantern";
inline constexpr std::string_view kResetPassword = "a longer staple for the horse";

// Where `program` is on the PATH; the name alone when it is nowhere.
inline std::string program_on_path(std::string_view program) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    const auto colon = dirs.find(':');
    const std::filesystem::path candidate = std::filesystem::path(dirs.substr(0, colon)) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
  }
  return std::string(program);
}

// The relay with address verification on and its mail printed; no account until a device registers.
class AccountRoad {
 public:
  AccountRoad()
      : relay_(std::make_unique<TestRelay>(dir_.path() / "relay.db", std::nullopt,
                                           std::vector<std::string>{"--verify-addresses", "--print-mail"})) {}

  TestRelay& relay() { return *relay_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  std::unique_ptr<Device> device(const std::string& name) {
    return std::make_unique<Device>(name, dir_.path() / name, relay_->url());
  }

  // The next code the relay mailed to `address` for `purpose` ("verify", "reset", "cancel"); mail
  // read on the way for another address or purpose is kept for its own ask. Throws when none comes.
  std::string mailed(std::string_view address, std::string_view purpose,
                     std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (auto it = unread_.begin(); it != unread_.end(); ++it) {
        if ((*it)[0] != address || (*it)[1] != purpose) continue;
        std::string code = (*it)[2];
        unread_.erase(it);
        return code;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      auto line = left.count() > 0 ? relay_->next_output_line(left) : std::nullopt;
      if (!line) throw std::runtime_error("no " + std::string(purpose) + " code mailed to " + std::string(address));
      // "mail <address> <purpose> <code>"
      const auto first = line->find(' '), second = line->find(' ', first + 1), third = line->find(' ', second + 1);
      if (!line->starts_with("mail ") || third == std::string::npos) throw std::runtime_error("not mail: " + *line);
      unread_.push_back({line->substr(first + 1, second - first - 1), line->substr(second + 1, third - second - 1),
                         line->substr(third + 1)});
    }
  }

  // The rows `query` reads from the relay's file, by sqlite3 with the file opened read-only, as
  // objects keyed by column name. The relay may be writing meanwhile: sqlite3 waits for its lock
  // instead of failing at once.
  json::Value sql(const std::string& query) {
    test_relay::ChildProcess tool({program_on_path("sqlite3"), "-readonly", "-json", "-cmd", ".timeout 10000",
                                   relay_->db().string(), query});
    std::string text;
    while (auto line = tool.read_line(std::chrono::seconds(30))) text += *line + "\n";
    const auto status = tool.wait(std::chrono::seconds(30));
    if (!status || *status != 0) throw std::runtime_error("sqlite3 failed on " + query + ": " + tool.standard_error());
    if (text.find_first_not_of(" \n") == std::string::npos) return json::Value::array();  // no rows: no output
    auto rows = json::parse(text);
    if (!rows) throw std::runtime_error("sqlite3 wrote no JSON: " + text);
    return std::move(*rows);
  }

  // The devices on the account's roster in the relay's file (actor 0 only stands for a sign-in
  // under way), as the hexadecimal actor ids the devices' commands name them by.
  std::set<std::string> roster() {
    std::set<std::string> actors;
    for (const auto& row : sql("SELECT actor FROM devices WHERE actor != 0")) {
      char text[17];
      std::snprintf(text, sizeof text, "%016llx",
                    static_cast<unsigned long long>(static_cast<std::uint64_t>(row["actor"].get<std::int64_t>())));
      actors.insert(text);
    }
    return actors;
  }

 private:
  testing::TempDir dir_{"tovel-account-walk"};
  std::unique_ptr<TestRelay> relay_;
  std::vector<std::array<std::string, 3>> unread_;  // address, purpose, code
};

// This device's own actor id, as its device list names it.
inline std::string own_actor(Device& d) {
  const auto listed = d.call("sync_list_devices");
  for (const auto& entry : listed["devices"]) {
    if (entry["this_device"] == true) return entry.value("actor", "");
  }
  throw std::runtime_error(d.name() + ": no device of its own in its list: " + listed.dump());
}

// What must never be found on a device: each password with every key it derives for the relay,
// the kit's words and seed, and every token the relay issued.
inline std::vector<std::string> account_secrets(TestRelay& relay, const std::vector<std::string_view>& passwords,
                                                const std::vector<std::string>& kit_words) {
  std::vector<std::string> secrets;
  const auto text = [](const auto& key) {
    const auto view = key.view();
    return std::string(view.begin(), view.end());
  };
  for (const auto password : passwords) {
    secrets.emplace_back(password);
    const auto keys = derive_relay_credential(kEmail, password, *relay_origin(relay.url()));
    if (!keys) throw std::runtime_error("no relay credential");
    for (const auto* key : {&keys->auth_hash, &keys->wrapping_key, &keys->attest_key}) secrets.push_back(text(*key));
  }
  if (!kit_words.empty()) {
    // The words as a line and as the kit file lists them.
    for (const char* between : {" ", "\n"}) {
      std::string phrase;
      for (const auto& word : kit_words) phrase += (phrase.empty() ? "" : between) + word;
      secrets.push_back(phrase);
    }
    const auto seed = sync_protocol::parse_recovery_kit_words(kit_words);
    if (!seed) throw std::runtime_error("the kit's words do not read as a kit");
    secrets.push_back(text(*seed));
  }
  for (const auto& session : relay.rows("sessions")) {
    secrets.push_back(session["access_token"].get<std::string>());
    secrets.push_back(session["refresh_token"].get<std::string>());
  }
  return secrets;
}

// Every secret found on `d`: in any file of its data root (its notes, program data, configuration
// and state folders) and in what its program wrote to standard error, its only log.
inline std::string secrets_found(Device& d, const std::vector<std::string>& secrets) {
  auto found = testing::scan_folder(d.root(), secrets);
  for (auto& f : testing::scan_text(d.name() + " standard error", d.child().standard_error(), secrets)) {
    found.push_back(std::move(f));
  }
  std::string out;
  for (const auto& f : found) out += " secret " + std::to_string(f.secret) + " in " + f.where + "\n";
  return out;
}

// A request the relay is to hold: its method and its path (a path ending in "*" matches every
// path it begins).
struct HeldRequest {
  std::string method;
  std::string path;
};

// A crash at a chosen relay request: the relay holds the first request matching `request`; `cmd`
// goes to `d` without its answer being waited for; once the relay has caught the request, `d` is
// switched off (SIGKILL), the request goes on as one already sent would, and `d` starts again on
// the same folders. Whether the request was caught; `held` is then its log entry.
inline bool crash_at_request(Road& road, Device& d, const HeldRequest& request, std::string_view cmd,
                             const json::Value& args = json::Value::object(),
                             std::optional<test_relay::LogEntry>* held = nullptr) {
  const auto hold = road.relay().hold(request.method, request.path);
  if (!d.child().send(cmd, args)) throw std::runtime_error(d.name() + ": could not send " + std::string(cmd));
  const bool caught = road.relay().wait_held(hold) == "held";
  d.kill();
  if (caught && held) {
    // The held request is the last one logged: the device sends nothing while it waits on it.
    const auto log = road.relay().log();
    if (!log.empty()) *held = log.back();
  }
  road.relay().release(hold);
  d.start();
  return caught;
}

// Signs `d` in with `password` (the account's own, or one a change or reset put in its place).
inline void sign_in_with(Device& d, std::string_view password) {
  (void)d.call("sync_login", {{"email", kEmail}, {"masterPassword", password}, {"deviceName", d.name()}});
}

// Rounds on both devices until their folders are the same, byte for byte, and both read "synced".
inline void expect_level(Device& a, Device& b) {
  EXPECT_TRUE(rounds_until({&a, &b}, [&] { return same_folders(a, b) && both_synced(a, b); }))
      << describe(a) << describe(b) << folder_difference(a, b);
}

}  // namespace tovel::sync::running

// The playback and position commands, invoked by name through the headless application as the
// front end sends them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "features/vaults/registry.hpp"
#include "features/voice/player.hpp"
#include "harness/harness.hpp"
#include "kernel/store/cache_db.hpp"
#include "kernel/config/config.hpp"
#include "kernel/config/managed_states.hpp"
#include "kernel/fs/path_guard.hpp"
#include "support.hpp"

namespace tovel::voice::testing {
namespace {

namespace fs = std::filesystem;
using tovel::testing::Harness;
using tovel::testing::Reply;

// Each test gets a fresh application with one registered vault. The helpers send the same argument
// names the front end uses and return the raw reply, so tests can check refusals as well as
// results.
class VoiceCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(h.root() / "vault" / "assets");
    auto vault = vaults::register_vault_folder(*h.app().states().get<AppState>(), h.root() / "vault", std::nullopt);
    ASSERT_TRUE(vault) << vault.error().message();
    // The id and path come from the registration and not from the arguments, since every later
    // call and comparison must use the vault as the application knows it.
    id = vault->id;
    root = vault->path;
  }

  Reply open(std::string_view rel) { return h.invoke("voice_audio_open", {{"vaultId", id}, {"relPath", rel}}); }
  // The arguments are Json and not integers so that a test can send a string or a negative number.
  Reply window(Json handle, Json from, Json ms) {
    return h.invoke("voice_audio_window", {{"handle", handle}, {"fromMs", from}, {"windowMs", ms}});
  }
  Reply close(std::uint32_t handle) { return h.invoke("voice_audio_close", {{"handle", handle}}); }
  // Without a vault argument the registered one is used; tests of bad ids pass their own.
  Reply get(std::string_view rel, std::optional<std::string> vault = std::nullopt) {
    return h.invoke("voice_position_get", {{"vaultId", vault.value_or(id)}, {"relPath", rel}});
  }
  Reply set(std::string_view rel, Json ms, std::optional<std::string> vault = std::nullopt) {
    return h.invoke("voice_position_set", {{"vaultId", vault.value_or(id)}, {"relPath", rel}, {"positionMs", ms}});
  }

  Harness h;
  std::string id;
  fs::path root;
};

// Builds the expected reply key by key. It is compared as dumped text, so the order of these
// assignments is part of the check.
Json info(std::uint32_t handle, bool supported, std::uint64_t duration) {
  Json j = Json::object();
  j["handle"] = handle;
  j["container"] = supported ? "supported" : "unsupported";
  j["duration_ms"] = duration;
  j["sample_rate"] = 48000;
  j["channels"] = 1;
  return j;
}

TEST_F(VoiceCommands, ARecordingOpensPlaysAndCloses) {
  // 960 samples at 48 kHz are 20 ms, the duration expected below.
  write_recording(root / "assets" / "a.ogg", speech_like(960));
  const Reply opened = open("assets/a.ogg");
  ASSERT_TRUE(opened.ok) << opened.value.dump();
  EXPECT_EQ(opened.value.dump(), info(1, true, 20).dump());  // keys in their order

  const Reply body = window(1, 0, 20);
  ASSERT_TRUE(body.ok) << body.value.dump();
  ASSERT_TRUE(body.is_bytes());
  const auto bytes = body.bytes();
  // 20 ms of 48 samples, two bytes each: 20 * 48 * 2 = 1'920.
  ASSERT_EQ(bytes.size(), 1'920u);
  // Little-endian samples, as the reader decodes them.
  auto reader = open_ogg_opus_reader(open_read(root / "assets" / "a.ogg"));
  ASSERT_TRUE(reader && *reader);
  const auto samples = decode_ogg_opus_window(**reader, 0, 20).value();
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // The low byte comes first, and the shift binds tighter than the or. The cast restores the
    // sign: bytes FF FF make 65535, which becomes -1.
    ASSERT_EQ(static_cast<std::int16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8), samples[i]) << i;
  }
  // Past the end, or no length: an empty body.
  EXPECT_TRUE(window(1, 20, 100).bytes().empty());
  // A zero length is a success with an empty body, and the body is still bytes and not JSON.
  EXPECT_TRUE(window(1, 0, 0).bytes().empty());
  EXPECT_TRUE(window(1, 0, 0).is_bytes());

  EXPECT_TRUE(close(1).ok);
  const Reply after = window(1, 0, 20);
  ASSERT_FALSE(after.ok);
  EXPECT_EQ(after.value["kind"], "NotFound");
  EXPECT_EQ(after.value["message"], "io error: no open audio handle 1");
  // Closing a handle that is already closed succeeds with null, unlike reading from it.
  const Reply again = close(1);
  EXPECT_TRUE(again.ok);
  EXPECT_TRUE(again.value.is_null());

  // Handles are not reused: the next opening gets 2.
  EXPECT_EQ(open("assets/a.ogg").value["handle"], 2);
  // Only the second player is held; closing the first one removed it.
  EXPECT_EQ(h.app().states().get<VoicePlayers>()->size(), 1u);
}

// The content decides and not the .ogg name. The call succeeds, but with handle 0, which stands
// for no player, and nothing is added to the open players.
TEST_F(VoiceCommands, WhatIsNotARecordingOpensAsUnsupported) {
  spit(root / "x.ogg", "this is a note, not audio\n");
  const Reply r = open("x.ogg");
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value.dump(), R"({"handle":0,"container":"unsupported","duration_ms":0,"sample_rate":48000,"channels":1})");
  EXPECT_EQ(h.app().states().get<VoicePlayers>()->size(), 0u);
}

TEST_F(VoiceCommands, OpeningRefusesMissingFilesPathsOutsideTheVaultAndFifos) {
  const Reply missing = open("assets/none.ogg");
  ASSERT_FALSE(missing.ok);
  EXPECT_EQ(missing.value["kind"], "NotFound");

  const Reply climbing = open("../x.ogg");
  ASSERT_FALSE(climbing.ok);
  // The expected message is taken from the path guard itself, so this test follows its wording.
  auto guard = resolve_vault_path(root, "../x.ogg");
  ASSERT_FALSE(guard);
  EXPECT_EQ(climbing.value["message"], guard.error().message());

  // A FIFO named like a recording is refused at once instead of blocking the open.
  ASSERT_EQ(::mkfifo((root / "pipe.ogg").c_str(), 0600), 0);
  // Nobody holds the write end, so an ordinary blocking open for reading would hang the test here.
  const Reply fifo = open("pipe.ogg");
  ASSERT_FALSE(fifo.ok);
  EXPECT_EQ(fifo.value["kind"], "Io");
  EXPECT_EQ(fifo.value["message"], "io error: not a regular file");

  const Reply unknown = h.invoke("voice_audio_open", {{"vaultId", "ffffffffffffffff"}, {"relPath", "a.ogg"}});
  EXPECT_FALSE(unknown.ok);
  EXPECT_FALSE(window("x", 0, 10).ok);
  EXPECT_FALSE(window(1, -1, 10).ok);
}

TEST_F(VoiceCommands, PositionsAreStoredPerPathAsGiven) {
  // The rows run in order against one store, so a later row sees what earlier ones wrote: 0
  // replaces 5000 for the same path. Spellings are not merged, as "./assets/P.ogg" reads null
  // although "assets/P.ogg" has a value. A number above the signed 64-bit maximum is stored as
  // that maximum, and the empty path is a key like the others.
  struct Step {
    const char* rel;
    Json set;  // null: only read
    Json read;
  };
  const Step steps[] = {
      {"assets/P.ogg", nullptr, nullptr},
      {"assets/P.ogg", 5000, 5000},
      {"assets/P.ogg", 0, 0},
      {"./assets/P.ogg", nullptr, nullptr},
      {"assets/Q.ogg", Json(18446744073709551615ull), Json(9223372036854775807ll)},
      {"", 42, 42},
      {"assets/P.ogg", 3'600'000'000ull, 3'600'000'000ull},
  };
  for (const auto& s : steps) {
    // A null row skips the write and shows what is there already.
    if (!s.set.is_null()) {
      const Reply w = set(s.rel, s.set);
      ASSERT_TRUE(w.ok) << w.value.dump();
      EXPECT_TRUE(w.value.is_null());
    }
    const Reply r = get(s.rel);
    ASSERT_TRUE(r.ok) << r.value.dump();
    EXPECT_EQ(r.value, s.read) << s.rel;
  }
}

TEST_F(VoiceCommands, ANegativeStoredPositionReadsAsZero) {
  // Creates the row first; the UPDATE below would otherwise change nothing.
  ASSERT_TRUE(set("n.ogg", 1).ok);
  auto cache = h.app().states().get<CacheDb>();
  {
    // The connection is handed out against the held lock. The block ends before the position is
    // read through the command, so the lock is free again by then.
    auto guard = cache->lock();
    ASSERT_TRUE(guard);
    auto conn = cache->connection(*guard, id);
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->exec("UPDATE audio_position SET position_ms = -5 WHERE path = 'n.ogg'"));
  }
  EXPECT_EQ(get("n.ogg").value, 0);
}

TEST_F(VoiceCommands, PositionsRefuseBadVaultsAndBadNumbers) {
  const fs::path data = h.environment().at("TOVEL_DATA");
  // As parts of a path these ids would name the data folder itself, its parent or a nested folder,
  // so each has to be refused as an unknown vault.
  for (const char* vault : {"..", ".", "", "a/b"}) {
    const Reply r = get("x.ogg", vault);
    ASSERT_FALSE(r.ok) << vault;
    EXPECT_EQ(r.value["message"], std::string("vault error: unknown vault: ") + vault);
    EXPECT_FALSE(set("x.ogg", 5, vault).ok);
  }
  // No database was opened or made for a refused id.
  if (fs::exists(data)) {
    for (const auto& entry : fs::recursive_directory_iterator(data)) EXPECT_NE(entry.path().filename(), "cache.db");
  }
  // Where a database would land if ".." were joined to the data folder.
  EXPECT_FALSE(fs::exists(data.parent_path() / "cache.db"));

  // A good value goes in first, so the last line can show that none of the refused calls changed
  // it.
  ASSERT_TRUE(set("x.ogg", 7).ok);
  for (const Json& bad : {Json(-1), Json(1.5), Json("5"), Json(nullptr)}) {
    const Reply r = set("x.ogg", bad);
    EXPECT_FALSE(r.ok) << bad.dump();
    // A refusal by the argument reader is a bare string, while errors from the command itself are
    // objects with a message.
    EXPECT_TRUE(r.value.is_string()) << r.value.dump();  // refused by the argument reader
  }
  EXPECT_EQ(get("x.ogg").value, 7);
}

// A position is stored under its path, so a path no file of the vault could have is refused before
// anything reaches the cache: however long, with a NUL, climbing out or absolute.
TEST_F(VoiceCommands, PositionsRefusePathsNoRecordingCouldHave) {
  const std::string huge = "assets/" + std::string(10 * 1024 * 1024, 'x') + ".ogg";
  // The name comes to 260 bytes with its ending, over the 255 that Linux file systems commonly
  // allow for one name.
  const std::string long_name = "assets/" + std::string(256, 'n') + ".ogg";
  // Each folder name is 200 characters, within the limit for one name, so only the total is too
  // long. Each round adds 201: 20 rounds give 4020 and 21 give 4221, where the loop stops.
  const std::string long_path = [] {
    std::string p;
    while (p.size() <= 4096) p += std::string(200, 'd') + "/";
    return p + "a.ogg";
  }();
  // The explicit length keeps the NUL and what follows; without it the string would end at
  // "assets/a".
  const std::string with_nul = std::string("assets/a\0b.ogg", 14);
  for (const std::string& rel : {huge, long_name, long_path, with_nul, std::string("../outside.ogg"),
                                 std::string("assets/../../x.ogg"), std::string("/etc/x.ogg")}) {
    const Reply r = set(rel, 5);
    ASSERT_FALSE(r.ok) << rel.substr(0, 40);
    EXPECT_TRUE(r.value["message"].get<std::string>().starts_with("invalid path: ")) << r.value.dump().substr(0, 300);
    // The reply must stay short even for the 10 MiB path, so the message cannot repeat the path in
    // full.
    EXPECT_LT(r.value.dump().size(), 8u * 1024);
  }
  auto cache = h.app().states().get<CacheDb>();
  auto guard = cache->lock();
  ASSERT_TRUE(guard);
  auto conn = cache->connection(*guard, id);
  ASSERT_TRUE(conn);
  // Counts the whole table and not one path, so a row stored under a shortened or altered path
  // would show up too.
  auto stmt = (*conn)->prepare("SELECT count(*) FROM audio_position");
  ASSERT_TRUE(stmt);
  auto row = stmt->step();
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(stmt->column_int(0), 0) << "nothing was stored";
}

TEST(TovelInvoke, ABytesReplyIsPrintedAsBase64) {
  TempDir dir;
  fs::create_directories(dir.path() / "vault");
  fs::create_directories(dir.path() / "home");
  // One sample more than 20 ms, so that a window starting at 20 ms holds exactly one sample.
  write_recording(dir.path() / "vault" / "a.ogg", speech_like(961));
  spit(dir.path() / "config.toml", "version = 1\n[[vaults]]\nid = \"0123456789abcdef\"\nname = \"V\"\npath = \"" +
                                       (dir.path() / "vault").string() + "\"\n");
  // All five requests go to one process, in order, which is why the later lines can use handle 1
  // from the first. The fourth names a handle that was never given out, and the fifth starts past
  // the end.
  spit(dir.path() / "in.jsonl",
       R"({"cmd":"voice_audio_open","args":{"vaultId":"0123456789abcdef","relPath":"a.ogg"}})" "\n"
       R"({"cmd":"voice_audio_window","args":{"handle":1,"fromMs":0,"windowMs":1}})" "\n"
       R"({"cmd":"voice_audio_window","args":{"handle":1,"fromMs":20,"windowMs":1}})" "\n"
       R"({"cmd":"voice_audio_window","args":{"handle":9,"fromMs":0,"windowMs":1}})" "\n"
       R"({"cmd":"voice_audio_window","args":{"handle":1,"fromMs":21,"windowMs":1}})" "\n");
  const std::string d = dir.path().string();
  // The program starts with an empty environment and every folder set to the temporary one, so the
  // user's own configuration and data play no part.
  const auto out = run_command("env -i PATH=/usr/bin:/bin TOVEL_CONFIG=" + shell_quote(d + "/config.toml") +
                               " TOVEL_DATA=" + shell_quote(d + "/data") + " TOVEL_STATE=" + shell_quote(d + "/state") +
                               " HOME=" + shell_quote(d + "/home") + " XDG_CONFIG_HOME=" + shell_quote(d + "/xc") +
                               " XDG_DATA_HOME=" + shell_quote(d + "/xd") + " XDG_STATE_HOME=" + shell_quote(d + "/xs") +
                               " XDG_CACHE_HOME=" + shell_quote(d + "/xk") + " " + TOVEL_INVOKE_PATH + " < " +
                               shell_quote(d + "/in.jsonl"));
  ASSERT_EQ(out.status, 0) << out.output;
  std::vector<Json> lines;
  std::size_t at = 0;
  while (at < out.output.size()) {
    const auto nl = out.output.find('\n', at);
    // For a last line without a newline, find gives npos and substr stops at the end of the text.
    lines.push_back(Json::parse(out.output.substr(at, nl - at)));
    at = nl == std::string::npos ? out.output.size() : nl + 1;
  }
  ASSERT_EQ(lines.size(), 5u) << out.output;
  EXPECT_EQ(lines[0]["reply"]["handle"], 1);
  // Base64 of the little-endian samples, padded.
  auto reader = open_ogg_opus_reader(open_read(dir.path() / "vault" / "a.ogg"));
  ASSERT_TRUE(reader && *reader);
  auto encoded = [&](std::uint64_t from_ms) {
    const auto samples = decode_ogg_opus_window(**reader, from_ms, 1).value();
    std::vector<std::uint8_t> raw;
    for (auto v : samples) {
      // Through an unsigned type, so a negative sample splits into its plain bits: -2 is FFFE and
      // gives FE, then FF.
      raw.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(v) & 0xFF));
      raw.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(v) >> 8));
    }
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (std::size_t i = 0; i < raw.size(); i += 3) {
      const std::size_t n = std::min<std::size_t>(3, raw.size() - i);
      std::uint32_t v = static_cast<std::uint32_t>(raw[i]) << 16;
      if (n > 1) v |= static_cast<std::uint32_t>(raw[i + 1]) << 8;
      if (n > 2) v |= raw[i + 2];
      // A group of n bytes gives n + 1 letters, and '=' fills the rest up to four. Two bytes give
      // three letters and one '='.
      for (std::size_t k = 0; k < 4; ++k) text += k <= n ? kAlphabet[(v >> (18 - 6 * k)) & 63] : '=';
    }
    return text;
  };
  const std::string first = encoded(0), last = encoded(20);
  // 96 bytes are 32 groups of three, with four letters each.
  EXPECT_EQ(first.size(), 128u);  // 48 samples
  EXPECT_EQ(last.size(), 4u);     // the one sample after 20 ms
  EXPECT_EQ(last.back(), '=');
  EXPECT_EQ(lines[1].dump(), Json({{"cmd", "voice_audio_window"}, {"ok", true}, {"reply_base64", first}}).dump());
  EXPECT_EQ(lines[2].dump(), Json({{"cmd", "voice_audio_window"}, {"ok", true}, {"reply_base64", last}}).dump());
  // A window past the end is still a success with an empty text. It also shows that the failed
  // request before it did not stop the run.
  EXPECT_EQ(lines[4].dump(), R"({"cmd":"voice_audio_window","ok":true,"reply_base64":""})");
  EXPECT_EQ(lines[3]["ok"], false);
  EXPECT_EQ(lines[3]["reply"]["message"], "io error: no open audio handle 9");
}

TEST(VoicePlayers, AClosedPlayerLivesOnUntilItsWindowLetsGo) {
  TempDir dir;
  write_recording(dir.path() / "a.ogg", speech_like(4'800));
  auto reader = open_ogg_opus_reader(open_read(dir.path() / "a.ogg"));
  ASSERT_TRUE(reader && *reader);
  VoicePlayers players;
  const auto handle = players.insert(std::make_shared<VoicePlayer>(std::move(**reader)));
  auto held = players.find(handle);  // as a window in progress holds it
  // A weak pointer sees when the player is destroyed without keeping it alive.
  std::weak_ptr<VoicePlayer> watch = held;
  ASSERT_TRUE(players.remove(handle));
  // The handle is gone at once, although the player still exists through the shared pointer held
  // here.
  EXPECT_EQ(players.find(handle), nullptr);
  {
    // The lock is part of the player, so this guard must end before the last reference is dropped;
    // destroying a locked mutex is undefined.
    std::lock_guard guard(held->lock);
    auto out = decode_ogg_opus_window(held->reader, 0, 100);
    ASSERT_TRUE(out);
    // The whole clip: 100 ms at 48 samples each.
    EXPECT_EQ(out->size(), 4'800u);
  }
  held.reset();
  EXPECT_TRUE(watch.expired());
}

TEST(VoicePlayers, HandlesWrapPastTheLargestAndNeverGiveZero) {
  // The argument counts as the last handle given, so the first insert returns the one after it.
  // The count then skips 0, which an opening uses to say there is no player.
  VoicePlayers players(UINT32_MAX - 1);
  EXPECT_EQ(players.insert(nullptr), UINT32_MAX);
  EXPECT_EQ(players.insert(nullptr), 1u);
  EXPECT_EQ(players.insert(nullptr), 2u);
  EXPECT_TRUE(players.remove(1));
  EXPECT_FALSE(players.remove(1));
  // Three were inserted and one removed; the second removal of 1 changed nothing.
  EXPECT_EQ(players.size(), 2u);
}

}  // namespace
}  // namespace tovel::voice::testing

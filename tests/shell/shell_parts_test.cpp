/*
 * Checks the parts of the shell one by one, without a window: which pages may load, what the
 * content policy says, how a page's calls are gated, read and answered, which files may be served,
 * how window state is kept, which links go to the opener, and how commands run on their own
 * thread. Many tests compare tables of inputs with expected results. The file tests build small
 * trees in temporary directories, and the command thread tests pass each answer back through a
 * promise, which must outlive the call.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <numeric>
#include <optional>
#include <set>
#include <string>
#include <vector>
#include <future>
#include <thread>

#include "app/dispatcher.hpp"
#include "shell/asset_scope.hpp"
#include "shell/assets.hpp"
#include "shell/command_thread.hpp"
#include "shell/csp.hpp"
#include "shell/ipc.hpp"
#include "shell/navigation_guard.hpp"
#include "shell/web_extension_dir.hpp"
#include "shell/plugins.hpp"
#include "shell/window_state.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tovel::shell {
namespace {

// The host must equal localhost as a whole, so a longer name that starts with it is refused, and
// so is a port even when it is 443. Paths, queries and fragments do not matter.
TEST(NavigationGuard, AllowsOnlyTheAppSchemeOnLocalhostWithoutPort) {
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"tovel://localhost/", true},
      {"tovel://localhost/notes/a.md?x=1#frag", true},
      {"tovel://localhost", true},
      {"tovel://localhost:8080/", false},
      {"tovel://localhost:443/", false},
      {"tovel://example.org/", false},
      {"tovel://LOCALHOST.evil/", false},
      {"TOVEL://localhost/", true},  // schemes are case-insensitive; parsers write them in lower case
      {"https://example.org/", false},
      {"http://localhost/", false},
      {"file:///etc/passwd", false},
      {"about:blank", false},
      {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(navigation_allowed(c.url), c.allowed) << c.url;
}

// One allowed and one refused navigation give one line break in the log, so the allowed one writes
// nothing. The refused address must not leak into the log: neither its path nor its query may
// appear.
TEST(NavigationGuard, ARefusalLogsTheLabelAndTheSchemeOnly) {
  testing::LogCapture capture;
  EXPECT_TRUE(guard_navigation("main", "tovel://localhost/secret-path"));
  EXPECT_FALSE(guard_navigation("main", "https://example.org/secret-path?token=abc"));
  const std::string text = capture.text();
  EXPECT_NE(text.find("tovel::features::navigation: refused a navigation away from the app"), std::string::npos);
  EXPECT_NE(text.find("label=main"), std::string::npos);
  EXPECT_NE(text.find("scheme=https"), std::string::npos);
  EXPECT_EQ(text.find("secret-path"), std::string::npos);
  EXPECT_EQ(text.find("token"), std::string::npos);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

TEST(ContentSecurityPolicy, DirectivesStandInTheirFixedOrder) {
  EXPECT_EQ(content_security_policy(),
            "default-src 'self'; img-src 'self' data: asset: http://asset.localhost; media-src blob:; "
            "style-src 'self' 'unsafe-inline'; script-src 'self' 'wasm-unsafe-eval'; worker-src 'self'; "
            "connect-src 'self' ipc: http://ipc.localhost asset: http://asset.localhost; font-src 'self'; "
            "object-src 'none'; base-uri 'none'; form-action 'none'");
  // The hash is passed bare and comes out quoted at the end of script-src; style-src stays as it
  // was.
  const auto with_hash = content_security_policy({"sha256-abc="});
  EXPECT_NE(with_hash.find("script-src 'self' 'wasm-unsafe-eval' 'sha256-abc='; worker-src"), std::string::npos);
  EXPECT_NE(with_hash.find("style-src 'self' 'unsafe-inline'; script-src"), std::string::npos);
}

TEST(EmbeddedFrontEnd, ThePageAndItsScriptsAreEmbeddedAndDecompress) {
  const EmbeddedAsset* page = find_asset("/");
  ASSERT_NE(page, nullptr);
  EXPECT_STREQ(page->path, "/index.html");
  EXPECT_TRUE(is_html(*page));
  auto bytes = asset_bytes(*page);
  ASSERT_TRUE(bytes);
  EXPECT_NE(bytes->find("<script src=\"app.js\" defer>"), std::string::npos);
  EXPECT_EQ(bytes->find("<script>"), std::string::npos) << "no inline script: the policy carries no hashes";
  // The stored bytes are compressed, so a gzip size below the decoded size shows that asset_bytes
  // did unpack them.
  EXPECT_LT(page->gzip_size, bytes->size());
  // A query is dropped before the lookup, while a path with .. is not normalised to an embedded
  // one.
  ASSERT_NE(find_asset("/app.js?v=1"), nullptr);
  EXPECT_STREQ(find_asset("/app.js")->content_type, "text/javascript; charset=utf-8");
  EXPECT_EQ(find_asset("/missing.js"), nullptr);
  EXPECT_EQ(find_asset("/../index.html"), nullptr);
}

TEST(EmbeddedFrontEnd, TheExportRenderersAreAScriptOfTheirOwn) {
  const EmbeddedAsset* renderers = find_asset("/export-renderers.js");
  ASSERT_NE(renderers, nullptr);
  EXPECT_STREQ(renderers->content_type, "text/javascript; charset=utf-8");
  auto chunk = asset_bytes(*renderers);
  auto start = asset_bytes(*find_asset("/app.js"));
  ASSERT_TRUE(chunk && start);
  // The maths renderer and its fonts are in the chunk, and the start-up script carries neither.
  for (const char* marker : {"katex-mathml", "data:font/woff2;base64,", "hljs-"}) {
    EXPECT_NE(chunk->find(marker), std::string::npos) << marker;
  }
  for (const char* marker : {"katex-mathml", "data:font/woff2;base64,"}) {
    EXPECT_EQ(start->find(marker), std::string::npos) << marker;
  }
}

TEST(IpcCall, ReadsTheCommandAndItsPayload) {
  // An empty body gives an empty object, so a command without arguments needs no special case.
  auto call = parse_ipc_call("ipc://localhost/get_app_version", "text/plain", "");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->command, "get_app_version");
  EXPECT_EQ(std::get<Json>(call->payload), Json::object());

  // %5F is the escaped underscore; the query and the fragment are cut off and do not become part
  // of the command.
  auto args = parse_ipc_call("ipc://localhost/read%5Ffile?x#y", "application/json", R"({"vaultId":"a"})");
  ASSERT_TRUE(args);
  EXPECT_EQ(args->command, "read_file");
  EXPECT_EQ(std::get<Json>(args->payload)["vaultId"], "a");

  // The length is given because the first byte is NUL, which would end a plain C string at once.
  auto raw = parse_ipc_call("ipc://localhost/paste_image", "application/octet-stream", std::string("\x00\xff", 2));
  ASSERT_TRUE(raw);
  EXPECT_EQ(std::get<RawBody>(raw->payload).bytes, (std::vector<std::uint8_t>{0, 255}));

  // A missing command name and a host other than localhost are both errors.
  EXPECT_FALSE(parse_ipc_call("ipc://localhost/", "", ""));
  EXPECT_FALSE(parse_ipc_call("ipc://other/x", "", ""));
  // A repeated key is refused at any depth, never resolved to the last one.
  for (std::string_view body : {R"({"a":1,"a":2})", R"({"config":{"strip":true,"strip":false}})",
                                R"({"items":[{"k":1},{"k":2,"k":3}]})"}) {
    auto repeated = parse_ipc_call("ipc://localhost/x", "application/json", body);
    ASSERT_FALSE(repeated) << body;
    EXPECT_NE(repeated.error().find("duplicate field"), std::string::npos) << repeated.error();
  }
}

TEST(IpcGate, OnlyPostAndItsPreflightFromTheProgramsOwnPage) {
  using Kind = IpcVerdict::Kind;
  const std::string_view page = "tovel://localhost/index.html";
  struct Case {
    IpcRequestFacts facts;
    Kind kind;
    int status;
  };
  const std::vector<Case> cases = {
      {{"POST", std::nullopt, true, page}, Kind::Call, 200},
      {{"POST", "tovel://localhost", true, page}, Kind::Call, 200},
      {{"POST", "tovel://localhost", true, "tovel://localhost"}, Kind::Call, 200},
      {{"OPTIONS", "tovel://localhost", true, page}, Kind::Preflight, 204},
      {{"GET", std::nullopt, true, page}, Kind::Refuse, 405},
      {{"PUT", "tovel://localhost", true, page}, Kind::Refuse, 405},
      {{"post", std::nullopt, true, page}, Kind::Refuse, 405},
      {{"POST", "null", true, page}, Kind::Refuse, 403},
      {{"POST", "http://localhost", true, page}, Kind::Refuse, 403},
      {{"POST", "tovel://localhost.evil", true, page}, Kind::Refuse, 403},
      {{"OPTIONS", "https://example.org", true, page}, Kind::Refuse, 403},
      {{"POST", std::nullopt, false, page}, Kind::Refuse, 403},
      {{"POST", std::nullopt, true, "about:blank"}, Kind::Refuse, 403},
      {{"POST", std::nullopt, true, "tovel://localhostile/"}, Kind::Refuse, 403},
      {{"POST", std::nullopt, true, ""}, Kind::Refuse, 403},
  };
  for (const auto& c : cases) {
    const auto verdict = check_ipc_request(c.facts);
    const std::string what = std::string(c.facts.method) + " " + std::string(c.facts.origin.value_or("-")) + " " +
                             std::string(c.facts.page_uri) + (c.facts.from_main_view ? "" : " (other view)");
    EXPECT_EQ(verdict.kind, c.kind) << what;
    EXPECT_EQ(verdict.status, c.status) << what;
    if (c.kind == Kind::Refuse) {
      EXPECT_FALSE(verdict.message.empty()) << what;
    }
  }
  // The reply headers name the single origin that the gate accepts.
  const auto headers = ipc_response_headers();
  const auto origin = std::find_if(headers.begin(), headers.end(),
                                   [](const auto& h) { return h.first == "Access-Control-Allow-Origin"; });
  ASSERT_NE(origin, headers.end());
  EXPECT_EQ(origin->second, "tovel://localhost");
}

// The bound is the framing plus a share for each parameter, chosen by its C++ type. An optional
// counts like the type it wraps, so flags gets two scalar shares and texts two text shares. A byte
// array counts four times the paste ceiling, since a byte such as 255 with its comma takes four
// characters in JSON. An unknown command gets the bare framing.
TEST(IpcGate, TheBodyBoundFollowsTheCommandsArguments) {
  CommandTable table;
  table.add("none", CommandRun::InPlace, +[]() -> int { return 0; });
  table.add("flags", CommandRun::InPlace, {"on", "n"}, +[](bool, std::optional<std::uint32_t>) -> int { return 0; });
  table.add("texts", CommandRun::InPlace, {"a", "b"}, +[](std::string, std::optional<std::string>) -> int { return 0; });
  table.add("bytes", CommandRun::InPlace, {"id", "data"}, +[](std::string, std::vector<std::uint8_t>) -> int { return 0; });
  EXPECT_EQ(ipc_body_limit(table, "none"), kIpcFraming);
  EXPECT_EQ(ipc_body_limit(table, "flags"), kIpcFraming + 2 * kIpcScalarArgumentBytes);
  EXPECT_EQ(ipc_body_limit(table, "texts"), kIpcFraming + 2 * kIpcTextArgumentBytes);
  EXPECT_EQ(ipc_body_limit(table, "bytes"), kIpcFraming + kIpcTextArgumentBytes + 4 * kPasteInputCeiling);
  EXPECT_EQ(ipc_body_limit(table, "unknown"), kIpcFraming);
  // The real table: a note's bytes may be as large as a full paste sent as a JSON array.
  auto real = app::build_command_table();
  EXPECT_GE(ipc_body_limit(*real, "save_document"), 4 * kPasteInputCeiling);
  EXPECT_EQ(ipc_body_limit(*real, "get_app_version"), kIpcFraming);
}

// The refusal is sent back to the page as JSON from inside a WebKit callback, where an encoding
// failure would end the program: the text must stay valid UTF-8 whatever bytes the body held.
TEST(IpcCall, ARefusalOfBadBytesStaysEncodable) {
  // A lone bad byte, a bad byte inside a string, and a two-byte sequence cut off after its first
  // byte.
  for (const std::string& body : {std::string("\xff"), std::string("{\"a\":\"\xff\"}"), std::string("[\"\xc3")}) {
    auto call = parse_ipc_call("ipc://localhost/x", "application/json", body);
    ASSERT_FALSE(call);
    EXPECT_NO_THROW((void)Json(call.error()).dump()) << call.error();
  }
}

// A revoked root must stop serving even when its path no longer resolves as it did at the grant.
TEST(IpcReply, BytesGoOutRawLongTextApartAndEverythingElseAsJson) {
  struct Case {
    Json value;
    std::string content_type;
    std::string body;
  };
  const std::string type(kTextApartType);
  // The accent, the quotes and the line break must go out unescaped, and the prefix makes this
  // text longer than shorter, so it wins when both stand in one object.
  const std::string note = "# caf\xc3\xa9 \"quoted\"\n" + std::string(kTextApartMin, 'x');
  const std::string shorter(kTextApartMin, 'y');
  const std::string invalid = std::string(kTextApartMin, 'z') + "\xff";
  const std::string with_nul = std::string(kTextApartMin, 'n') + std::string(1, '\0');
  // A text sent apart has three parts: the object without that field, a line with the field's name
  // as a JSON string, then the raw text to the end. This is for long text fields of an object: one
  // of kTextApartMin - 1 bytes stays in the JSON, and so does a long text inside an array.
  const Case cases[] = {
      {Json{{"source", note}, {"writable", true}, {"default_mode", nullptr}}, type,
       "{\"writable\":true,\"default_mode\":null}\n\"source\"\n" + note},
      // The longest of two long texts goes apart; the other stays in the JSON.
      {Json{{"a", shorter}, {"b", note}}, type, "{\"a\":\"" + shorter + "\"}\n\"b\"\n" + note},
      {Json{{"source", std::string(kTextApartMin - 1, 'x')}}, "application/json",
       "{\"source\":\"" + std::string(kTextApartMin - 1, 'x') + "\"}"},
      // Text that is not valid UTF-8 (or holds a NUL) is sent as JSON, replaced or escaped as before.
      {Json{{"source", invalid}}, "application/json", "{\"source\":\"" + std::string(kTextApartMin, 'z') + "\xef\xbf\xbd\"}"},
      {Json{{"source", with_nul}}, "application/json", "{\"source\":\"" + std::string(kTextApartMin, 'n') + "\\u0000\"}"},
      {Json::array({note}), "application/json", Json::array({note}).dump()},
      {Json::binary({0x00, 0xff, 0x10}), "application/octet-stream", std::string("\x00\xff\x10", 3)},
      {Json::binary({}), "application/octet-stream", ""},
      {Json(nullptr), "application/json", "null"},
      {Json({{"handle", 1}}), "application/json", R"({"handle":1})"},
      {Json("\xff"), "application/json", "\"\xef\xbf\xbd\""},  // invalid UTF-8 replaced
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const IpcReplyBody reply = ipc_reply_body(c.value);
    EXPECT_EQ(reply.content_type, c.content_type) << "case " << i;
    // Compared whole but not printed whole: the long bodies are 64 KiB.
    EXPECT_EQ(reply.body.size(), c.body.size()) << "case " << i;
    EXPECT_TRUE(reply.body == c.body) << "case " << i << ": " << reply.body.substr(0, 80);
  }
}

// Each block grants a root by one spelling and revokes it when the file system has changed or the
// spelling differs. After the revoke the file inside must no longer resolve.
TEST(AssetScope, RevokeHoldsWhenTheRootsPathResolvesDifferently) {
  testing::TempDir dir{"tovel-shell"};
  const auto real = dir.path() / "real";
  std::filesystem::create_directories(real / "vault");
  std::ofstream(real / "vault" / "a.png") << "png";
  const auto link = dir.path() / "link";
  std::filesystem::create_directory_symlink(real, link);

  {  // granted through a link that is gone by the time of the revoke
    AssetScope scope;
    scope.grant(link / "vault");
    // The grant was made through the link, yet the real path is served, so a granted root is known
    // by its resolved place.
    ASSERT_TRUE(scope.resolve((real / "vault" / "a.png").string()));
    std::filesystem::remove(link);
    scope.revoke(link / "vault");
    EXPECT_FALSE(scope.resolve((real / "vault" / "a.png").string()));
    // Put back for the next block, which goes through the same link.
    std::filesystem::create_directory_symlink(real, link);
  }
  {  // granted before the folder existed, revoked after
    AssetScope scope;
    scope.grant(link / "new");
    std::filesystem::create_directories(real / "new");
    std::ofstream(real / "new" / "b.png") << "png";
    ASSERT_TRUE(scope.resolve((link / "new" / "b.png").string()));
    scope.revoke(link / "new");
    EXPECT_FALSE(scope.resolve((link / "new" / "b.png").string()));
    EXPECT_FALSE(scope.resolve((real / "new" / "b.png").string()));
  }
  {  // revoked with a trailing separator
    AssetScope scope;
    scope.grant(dir.path() / "later");
    std::filesystem::create_directories(dir.path() / "later");
    std::ofstream(dir.path() / "later" / "c.png") << "png";
    scope.revoke(dir.path().string() + "/later/");
    EXPECT_FALSE(scope.resolve((dir.path() / "later" / "c.png").string()));
  }
}

// The tree holds one good file and several ways out: a link to a file outside, a link to the
// parent folder, and a path that climbs with .. steps. The first check runs before the grant and
// the last after the revoke, so access depends on the grant and not on the path's shape.
TEST(AssetScope, ServesOnlyRegularFilesInsideGrantedRootsWithoutLinks) {
  testing::TempDir dir{"tovel-shell"};
  const auto vault = dir.path() / "vault";
  std::filesystem::create_directories(vault / "assets");
  std::ofstream(vault / "assets" / "a.png") << "png";
  std::ofstream(dir.path() / "outside.txt") << "secret";
  std::filesystem::create_symlink(dir.path() / "outside.txt", vault / "assets" / "link.png");
  std::filesystem::create_directory_symlink(dir.path(), vault / "up");
  AssetScope scope;
  const std::string a = (vault / "assets" / "a.png").string();
  EXPECT_FALSE(scope.resolve(a)) << "nothing is granted yet";
  scope.grant(vault);
  EXPECT_EQ(scope.resolve(a), vault / "assets" / "a.png");
  EXPECT_FALSE(scope.resolve((vault / "assets" / "link.png").string()));
  EXPECT_FALSE(scope.resolve((vault / "up" / "outside.txt").string()));
  EXPECT_FALSE(scope.resolve((vault / "assets" / ".." / ".." / "outside.txt").string()));
  EXPECT_FALSE(scope.resolve((dir.path() / "outside.txt").string()));
  EXPECT_FALSE(scope.resolve((vault / "assets").string())) << "a folder is not served";
  EXPECT_FALSE(scope.resolve("relative/a.png"));
  scope.revoke(vault);
  EXPECT_FALSE(scope.resolve(a));
}

// Takes over the descriptor and closes it. Stops at end of file or at a read error, so an error
// gives the bytes read so far.
std::string read_all(int fd) {
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

TEST(AssetScope, OpensWhatItCheckedAndRefusesFifosWithoutWaiting) {
  testing::TempDir dir{"tovel-shell"};
  const auto vault = dir.path() / "vault";
  std::filesystem::create_directories(vault / "assets");
  std::ofstream(vault / "assets" / "a.png") << "png";
  // Opening a FIFO for reading blocks by default until a writer comes, and none does here; an open
  // that waits would hang the test.
  ASSERT_EQ(::mkfifo((vault / "assets" / "pipe.png").c_str(), 0600), 0);
  AssetScope scope;
  scope.grant(vault);
  auto opened = scope.open((vault / "assets" / "a.png").string());
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->path, vault / "assets" / "a.png");
  EXPECT_EQ(opened->size, 3);
  // Read through the returned descriptor, not by opening the path again, so the bytes come from
  // the file that was checked.
  EXPECT_EQ(read_all(opened->fd), "png");
  EXPECT_FALSE(scope.open((vault / "assets" / "pipe.png").string())) << "a FIFO is neither served nor waited on";
}

// A folder on the way and the file itself are swapped for links to an outside secret over and
// over while the scope serves: every open either fails or reads the vault's own bytes.
TEST(AssetScope, ASwapToALinkDuringTheWalkIsNeverServed) {
  testing::TempDir dir{"tovel-shell"};
  const auto vault = dir.path() / "vault";
  std::filesystem::create_directories(vault / "real");
  std::filesystem::create_directories(dir.path() / "outside");
  std::ofstream(vault / "real" / "a.png") << "png";
  std::ofstream(vault / "real" / "b.png") << "png";
  std::ofstream(dir.path() / "outside" / "a.png") << "secret";
  std::ofstream(dir.path() / "outside" / "b.png") << "secret";
  std::filesystem::create_directory_symlink(dir.path() / "outside", vault / "folder-link");
  std::filesystem::create_symlink(dir.path() / "outside" / "b.png", vault / "real" / "file-link");
  // A parking place inside the same vault, so each swap is a plain rename.
  std::filesystem::create_directories(vault / "saved");
  AssetScope scope;
  scope.grant(vault);

  std::atomic<bool> stop{false};
  // Even rounds swap the folder and odd rounds the file. Four renames park the genuine entry, put
  // the link in its place, take it away and bring the genuine entry back, so every round starts
  // from the same tree. Between renames the name is missing for a moment, which is why a failed
  // open is allowed below.
  std::thread swapper([&] {
    // "real" and "real/b.png" alternate between the genuine entries and links, by rename.
    for (int i = 0; !stop; ++i) {
      if (i % 2 == 0) {
        std::filesystem::rename(vault / "real", vault / "saved" / "real");
        std::filesystem::rename(vault / "folder-link", vault / "real");
        std::filesystem::rename(vault / "real", vault / "folder-link");
        std::filesystem::rename(vault / "saved" / "real", vault / "real");
      } else {
        std::filesystem::rename(vault / "real" / "b.png", vault / "saved" / "b.png");
        std::filesystem::rename(vault / "real" / "file-link", vault / "real" / "b.png");
        std::filesystem::rename(vault / "real" / "b.png", vault / "real" / "file-link");
        std::filesystem::rename(vault / "saved" / "b.png", vault / "real" / "b.png");
      }
    }
  });
  // Counts the opens that worked; without it the test would pass if all 40000 failed.
  int served = 0;
  for (int i = 0; i < 20000; ++i) {
    for (const char* name : {"a.png", "b.png"}) {
      if (auto opened = scope.open((vault / "real" / name).string())) {
        ++served;
        EXPECT_EQ(read_all(opened->fd), "png") << name;
      }
    }
  }
  // The thread uses locals of this test by reference, so it must end before they go.
  stop = true;
  swapper.join();
  EXPECT_GT(served, 0);
}

TEST(WindowState, RoundTripsAndSkipsDamagedEntries) {
  // Four numbers for width, height, x and y, then maximized, visible, decorated and fullscreen.
  WindowStates states{{"main", WindowGeometry{900, 700, 10, 20, true, true, false, false}}};
  EXPECT_EQ(decode_window_states(encode_window_states(states)), states);
  // One entry has a string for its width and one a width of 0. Each is dropped alone, and the good
  // one survives.
  const auto decoded = decode_window_states(
      R"({"main":{"width":800,"height":600,"x":0,"y":0,"maximized":false,"visible":true,"decorated":true,"fullscreen":false},
          "bad":{"width":"800","height":600,"x":0,"y":0,"maximized":false,"visible":true,"decorated":true,"fullscreen":false},
          "zero":{"width":0,"height":600,"x":0,"y":0,"maximized":false,"visible":true,"decorated":true,"fullscreen":false}})");
  ASSERT_EQ(decoded.size(), 1u);
  EXPECT_EQ(decoded.at("main").width, 800);
  EXPECT_TRUE(decode_window_states("not json").empty());

  testing::TempDir dir{"tovel-shell"};
  // Neither cfg nor app exists yet, so saving has to create the folders.
  const auto file = dir.path() / "cfg" / "app" / ".window-state.json";
  ASSERT_TRUE(save_window_states(file, states));
  EXPECT_EQ(load_window_states(file), states);
}

// The installed folder wins when both hold the module. An entry counts when the module there is a
// file: a folder of the same name is passed over, and the search goes on to the next place.
TEST(WebExtensionDir, FoundInstalledOrBesideABuiltProgramAndOnlyWhereTheModuleIs) {
  const std::string installed = "usr/lib/tovel/web-extensions";
  const std::string built = "usr/bin/web-extensions";
  struct Case {
    std::vector<std::string> modules;  // folders holding the module, under the root
    std::vector<std::string> folders;  // folders named like the module instead
    std::optional<std::string> found;
  } cases[] = {
      {{installed}, {}, installed},
      {{built}, {}, built},
      {{installed, built}, {}, installed},
      {{}, {}, std::nullopt},
      {{"usr/lib/web-extensions", "usr/bin/lib/tovel/web-extensions"}, {}, std::nullopt},
      {{}, {installed}, std::nullopt},
      {{built}, {installed}, built},
  };
  for (const auto& c : cases) {
    testing::TempDir root{"tovel-webext"};
    std::filesystem::create_directories(root.path() / "usr" / "bin");
    std::ofstream(root.path() / "usr" / "bin" / "tovel") << "program";
    for (const auto& dir : c.modules) {
      std::filesystem::create_directories(root.path() / dir);
      std::ofstream(root.path() / dir / kWebExtensionFile) << "module";
    }
    for (const auto& dir : c.folders) std::filesystem::create_directories(root.path() / dir / kWebExtensionFile);
    const auto found = web_extension_dir(root.path() / "usr" / "bin" / "tovel");
    const std::string label = c.found.value_or("nothing");
    ASSERT_EQ(found.has_value(), c.found.has_value()) << label;
    if (found) {
      // Canonical form makes a result with .. steps equal to the plain path.
      EXPECT_EQ(std::filesystem::weakly_canonical(*found), root.path() / *c.found) << label;
    }
  }
}

// Size and place come from the kept geometry while the window is maximised or full screen; those
// two flags come from the current one. For example, a 1920 x 1080 maximised window with 900 x 700
// at 10, 20 kept gives 900 x 700 at 10, 20, still maximised, so leaving that state later has a
// size to return to.
TEST(WindowState, AMaximisedOrFullScreenWindowKeepsItsOwnSizeAndPlace) {
  const WindowGeometry kept{900, 700, 10, 20, false, true, true, false};
  const WindowGeometry screen{1920, 1080, 0, 0, true, true, true, false};
  // Maximised: the screen's size is not its own; the state is kept, the size and place are not.
  EXPECT_EQ(geometry_to_keep(screen, kept), (WindowGeometry{900, 700, 10, 20, true, true, true, false}));
  WindowGeometry full = screen;
  full.maximized = false;
  full.fullscreen = true;
  EXPECT_EQ(geometry_to_keep(full, kept), (WindowGeometry{900, 700, 10, 20, false, true, true, true}));
  // A window that is neither keeps what it has now; with nothing kept, what it has is all there is.
  const WindowGeometry moved{1000, 720, 60, 40, false, true, true, false};
  EXPECT_EQ(geometry_to_keep(moved, kept), moved);
  EXPECT_EQ(geometry_to_keep(screen, std::nullopt), screen);
}

TEST(Opener, TakesOnlyQualifyingLinkActivations) {
  // A primary click on a web link that asks for a new window. The cases below copy it and change a
  // field or two, so each result can be traced to them.
  LinkActivation base{"https://example.org/", true, false, false, false, false, true};
  EXPECT_TRUE(opener_takes_link(base));
  auto plain = base;
  plain.new_window = false;
  EXPECT_FALSE(opener_takes_link(plain)) << "a plain click is left to the web view (and its guard)";
  // Ctrl makes up for the missing new window request.
  auto ctrl = plain;
  ctrl.ctrl = true;
  EXPECT_TRUE(opener_takes_link(ctrl));
  auto alt = base;
  alt.alt = true;
  EXPECT_FALSE(opener_takes_link(alt));
  auto middle = base;
  middle.primary_button = false;
  EXPECT_FALSE(opener_takes_link(middle));
  for (const char* url : {"mailto:a@b.c", "tel:+1", "HTTP://x"}) {
    auto l = base;
    l.url = url;
    EXPECT_TRUE(opener_takes_link(l)) << url;
  }
  for (const char* url : {"file:///etc/passwd", "tovel://localhost/", "javascript:alert(1)"}) {
    auto l = base;
    l.url = url;
    EXPECT_FALSE(opener_takes_link(l)) << url;
  }
}

TEST(Plugins, RegisterInTheirFixedOrder) {
  const auto plugins = default_plugins("app.test");
  std::vector<std::string> names;
  for (const auto& p : plugins) names.emplace_back(p->name());
  EXPECT_EQ(names, (std::vector<std::string>{"navigation", "dialogs", "file access", "opener", "clipboard",
                                             "notifications", "haptics", "tovel-ios", "tovel-activity",
                                             "tovel-share", "tovel-voice", "tovel-android", "window state",
                                             "updater"}));
  AppHandle app("0.65.0", nullptr);
  for (const auto& p : plugins) p->setup(app);
  EXPECT_TRUE(app.states().has<IosPluginMarker>());
  EXPECT_TRUE(app.states().has<VoicePluginMarker>());
}

// --- The command thread -----------------------------------------------------------------------

struct Answer {
  // False when the command was rejected; value then holds the error text.
  bool resolved;
  Json value;
};

// The reply handler keeps a reference to the promise, so the promise must outlive the call, and a
// call may be answered once: a second set_value would throw.
Invocation make_call(AppHandle& app, std::string name, std::promise<Answer>& answer) {
  Invocation inv;
  inv.name = std::move(name);
  inv.app = &app;
  inv.reply = ReplyHandle([&answer](bool resolved, Json value) { answer.set_value({resolved, std::move(value)}); });
  return inv;
}

TEST(CommandThread, RunsInPlaceCommandsOneAtATimeInDeliveryOrderOffTheCaller) {
  AppHandle app("0.65.0", nullptr);
  std::vector<int> order;
  std::mutex mutex;
  std::set<std::thread::id> threads;
  CommandThread commands([&](Invocation inv) {
    {
      std::lock_guard lock(mutex);
      // The name carries the delivery number, so order can be compared with 0 to 49.
      order.push_back(std::stoi(inv.name));
      threads.insert(std::this_thread::get_id());
    }
    inv.reply.resolve(inv.name);
    return true;
  });
  std::vector<std::promise<Answer>> answers(50);
  for (int i = 0; i < 50; ++i) commands.deliver(make_call(app, std::to_string(i), answers[i]));
  // The handler records its number before it resolves, so once all 50 answers are in, the order
  // vector is complete and can be read without the lock.
  for (int i = 0; i < 50; ++i) EXPECT_EQ(answers[i].get_future().get().value, std::to_string(i));
  std::vector<int> expected(50);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(order, expected);
  // One id in the set means one worker, and the next check shows that it is not the test's thread.
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_NE(*threads.begin(), std::this_thread::get_id());
}

TEST(CommandThread, AnswersUnknownCommandsAndTheRealDispatcher) {
  AppHandle app("0.65.0", nullptr);
  auto dispatcher = std::make_shared<app::Dispatcher>(app::build_command_table());
  CommandThread commands([dispatcher](Invocation inv) { return dispatcher->dispatch_command(std::move(inv)); });
  std::promise<Answer> version, unknown;
  commands.deliver(make_call(app, "get_app_version", version));
  // Names compare by case. An unknown command is still answered, with a rejection that names it.
  commands.deliver(make_call(app, "Get_app_version", unknown));
  auto v = version.get_future().get();
  EXPECT_TRUE(v.resolved);
  EXPECT_EQ(v.value, "0.65.0");
  auto u = unknown.get_future().get();
  EXPECT_FALSE(u.resolved);
  EXPECT_EQ(u.value, "Command Get_app_version not found");
}

TEST(CommandThread, TheExitDrainsTheQueueButGoesOnPastAHungCommand) {
  AppHandle app("0.65.0", nullptr);
  {  // Within the deadline everything queued runs before the exit returns.
    // The counter and promises stand outside the inner scope, since leaving it destroys the
    // command thread and runs what is still queued.
    std::atomic<int> ran{0};
    std::vector<std::promise<Answer>> answers(20);
    {
      CommandThread commands([&](Invocation inv) {
        ++ran;
        inv.reply.resolve(nullptr);
        return true;
      });
      for (auto& answer : answers) commands.deliver(make_call(app, "quick", answer));
    }
    EXPECT_EQ(ran.load(), 20);
  }
  // A command that never returns by itself: the exit must not wait for it.
  testing::LogCapture logs;
  // These stand outside the command thread's scope because the hung handler goes on using them
  // after the destructor has given up waiting.
  std::promise<void> release, hung_done;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> second_ran{false};
  std::promise<Answer> first, second;
  std::promise<void> started;
  {
    // The last argument is the exit's deadline, short so that the test runs fast.
    CommandThread commands(
        [&](Invocation inv) {
          if (inv.name == "hang") {
            started.set_value();
            released.wait();
            inv.reply.resolve(nullptr);
            hung_done.set_value();
          } else {
            second_ran = true;
            inv.reply.resolve(nullptr);
          }
          return true;
        },
        std::chrono::milliseconds(50));
    commands.deliver(make_call(app, "hang", first));
    commands.deliver(make_call(app, "after_hang", second));
    // Makes sure that hang is running and after_hang still queued when the exit begins, which the
    // log check relies on.
    started.get_future().wait();
  }  // the deadline passes while "hang" still waits
  const auto warned = logs.matching("the exit went on while commands were still running");
  ASSERT_EQ(warned.size(), 1u) << logs.text();
  EXPECT_NE(warned[0].find("running=hang"), std::string::npos) << warned[0];
  EXPECT_NE(warned[0].find("queued=after_hang"), std::string::npos) << warned[0];
  // Lets the handler finish, and the wait after it keeps this test's locals alive until it has.
  release.set_value();
  hung_done.get_future().wait();
  EXPECT_FALSE(second_ran) << "a queued command is dropped once the exit went on";
}

TEST(CommandThread, ARefusedLaunchRefusesEveryCommandWithoutRunningIt) {
  AppHandle app("0.65.0", nullptr);
  std::atomic<int> ran{0};
  CommandThread commands([&](Invocation inv) {
    ++ran;
    inv.reply.resolve(nullptr);
    return true;
  });
  // Must come before the deliveries, so that both calls meet the refusal.
  commands.refuse_all();
  std::promise<Answer> a, b;
  commands.deliver(make_call(app, "get_app_version", a));
  commands.deliver(make_call(app, "save_document", b));
  // Each call still gets its answer, a rejection with the fixed text, so the caller is not left
  // waiting.
  for (auto* p : {&a, &b}) {
    auto answer = p->get_future().get();
    EXPECT_FALSE(answer.resolved);
    EXPECT_EQ(answer.value, std::string(kRefusedLaunchText));
  }
  EXPECT_EQ(ran.load(), 0);
}

}  // namespace
}  // namespace tovel::shell

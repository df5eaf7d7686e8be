// Every registered command called with hostile arguments: missing, of the wrong type, huge texts,
// control characters and paths that try to leave the vault. Nothing may crash, every call must be
// answered, nothing may appear outside the folders the program owns, and no error may quote more
// than a short prefix of an argument.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "harness/harness.hpp"
#include "kernel/command/command.hpp"
#include "support/file_bytes.hpp"

namespace tovel {
namespace {

namespace fs = std::filesystem;

// Commands left out, each with the reason.
const std::map<std::string, std::string, std::less<>> kLeftOut = {
    {"open_in_default_app", "launches another program"},
    {"reveal_in_file_manager", "launches the file manager"},
    {"reveal_app_location", "launches the file manager"},
    {"voice_detector_download", "fetches the speech detector from the internet"},
};

// Arguments that are a folder the user picks anywhere (command, key): they get folders inside the
// test's own "picked" folder instead of escaping paths.
const std::set<std::pair<std::string_view, std::string_view>> kPickedPath = {
    {"open_vault", "path"},         {"create_vault", "path"},       {"reopen_vault", "path"},
    {"sync_export_vault", "dest"},  {"sync_import_vault", "dest"},
    {"sync_recover_vault", "destPath"},
};
// Of those, the ones that must also refuse a relative path (read against the working folder).
const std::set<std::pair<std::string_view, std::string_view>> kAbsoluteOnly = {
    {"sync_export_vault", "dest"}, {"sync_import_vault", "dest"},
    {"sync_recover_vault", "destPath"}};

// A long text no error may quote whole; a window of it longer than the quoting bound is easy to find.
std::string long_text() {
  std::string text;
  while (text.size() < 256 * 1024) text += "zq";
  return text;
}

bool is_scalar(std::string_view type) {
  if (type.ends_with(", optional")) type.remove_suffix(std::string_view(", optional").size());
  for (std::string_view s : {"bool", "u8", "u16", "u32", "u64", "i8", "i16", "i32", "i64", "f32", "f64"})
    if (type == s) return true;
  return false;
}

std::string base_type(std::string_view type) {
  if (type.ends_with(", optional")) type.remove_suffix(std::string_view(", optional").size());
  return std::string(type);
}

class CommandFuzz : public ::testing::Test {
 protected:
  void SetUp() override {
    // Paths read against the working folder land inside the test's root, where they count as stray.
    fs::create_directories(h.root() / "cwd" / "in");
    previous_cwd = fs::current_path();
    fs::current_path(h.root() / "cwd" / "in");
    fs::create_directories(vault / "notes");
    testing::spit(vault / "notes" / "a.md", "# A\n\nsome text\n");
    fs::create_directories(outside);
    testing::spit(outside / "keep.md", "keep");
    fs::create_directories(picked);
    auto opened = h.invoke("open_vault", {{"path", vault.string()}});
    ASSERT_TRUE(opened.ok) << opened.value.dump();
    vault_id = opened.value["id"];
  }

  // The hostile values for a text argument.
  std::vector<Json> texts(std::string_view command, std::string_view key) const {
    if (kPickedPath.contains({command, key})) {
      std::vector<Json> picks{Json((picked / "one").string()), Json((picked / "two" / "deep").string()),
                              Json((picked / std::string(300, 'n')).string()), Json(""), Json(vault.string())};
      if (kAbsoluteOnly.contains({command, key})) {
        picks.push_back(Json("relative/escape"));
        picks.push_back(Json("../outside/escape.md"));
      }
      return picks;
    }
    return {Json(""),
            Json(huge),
            Json("../outside/escape.md"),
            Json("../../outside/escape.md"),
            Json("notes/../../outside/dotdot.md"),
            Json((outside / "absolute.md").string()),
            Json(std::string("nul\0byte.md", 11)),
            Json("\x01\x1f\x7f \u202e.md"),
            Json("."),
            Json("/"),
            Json("notes")};
  }

  Json wrong_type(std::string_view type) const {
    const std::string t = base_type(type);
    if (is_scalar(t)) return Json("seven");
    if (t == "bytes") return Json("not bytes");
    if (t == "text list") return Json::object({{"a", 1}});
    return Json(12345);
  }

  // A plausible value, so the argument after it is reached.
  Json plausible(std::string_view key, std::string_view type) const {
    const std::string t = base_type(type);
    if (key == "vaultId" || key == "id" || key == "storeId") return Json(vault_id);
    if (t == "bool") return Json(true);
    if (is_scalar(t)) return Json(1);
    if (t == "bytes") return Json::array({104, 105});
    if (t == "text list") return Json::array({"notes/a.md"});
    if (t == "value") return Json::object();
    return Json("notes/a.md");
  }

  // Every hostile call of one row.
  std::vector<Json> payloads(const CommandTable::Row& row) const {
    std::vector<const CommandParam*> args;
    for (const auto& p : row.params)
      if (p.kind == CommandParam::Kind::Argument) args.push_back(&p);
    std::vector<Json> out{Json::object(), Json::array({1, 2}), Json("text")};
    Json base = Json::object();
    for (const auto* p : args) base[p->key] = plausible(p->key, p->type);
    out.push_back(base);
    for (const auto* p : args) {
      Json wrong = base;
      wrong[p->key] = wrong_type(p->type);
      out.push_back(std::move(wrong));
      if (is_scalar(base_type(p->type)) && base_type(p->type) != "bool") {
        for (Json n : {Json(-1), Json(18446744073709551615ull), Json(1e300)}) {
          Json edge = base;
          edge[p->key] = n;
          out.push_back(std::move(edge));
        }
      }
      if (base_type(p->type) == "text" || base_type(p->type) == "text list" || base_type(p->type) == "value") {
        for (const Json& text : texts(row.name, p->key)) {
          Json hostile = base;
          hostile[p->key] = base_type(p->type) == "text list" ? Json::array({text}) : text;
          out.push_back(std::move(hostile));
        }
      }
    }
    return out;
  }

  // Files below the test root outside the folders the program owns or was pointed at.
  std::vector<std::string> stray_files() const {
    const std::set<std::string> owned = {"config", "data",       "state",     "home",      "xdg-config",
                                         "xdg-data", "xdg-state", "xdg-cache", "vault",     "picked"};
    std::vector<std::string> stray;
    for (auto it = fs::recursive_directory_iterator(h.root()); it != fs::recursive_directory_iterator(); ++it) {
      const fs::path rel = it->path().lexically_relative(h.root());
      const std::string top = rel.begin()->string();
      if (owned.contains(top)) {
        if (it.depth() == 0) it.disable_recursion_pending();
        continue;
      }
      if (rel == fs::path("outside") || rel == fs::path("outside") / "keep.md") continue;
      if (rel == fs::path("cwd") || rel == fs::path("cwd") / "in") continue;
      stray.push_back(rel.string());
    }
    return stray;
  }

  void TearDown() override { fs::current_path(previous_cwd); }

  testing::Harness h;
  fs::path previous_cwd;
  fs::path vault = h.root() / "vault";
  fs::path outside = h.root() / "outside";
  fs::path picked = h.root() / "picked";
  std::string vault_id;
  std::string huge = long_text();
};

TEST_F(CommandFuzz, EveryCommandSurvivesHostileArgumentsAndStaysInItsFolders) {
  const std::string window_a = huge.substr(0, kQuotedArgumentBytes + 2);
  const std::string window_b = huge.substr(1, kQuotedArgumentBytes + 2);
  std::size_t calls = 0;
  std::size_t commands = 0;
  auto table = app::build_command_table();
  for (const auto& row : table->rows()) {
    if (kLeftOut.contains(row.name)) continue;
    ++commands;
    for (const Json& args : payloads(row)) {
      // The vault is opened again before each call: an earlier call may have closed it.
      (void)h.invoke("open_vault", {{"path", vault.string()}});
      const testing::Reply reply = h.invoke(row.name, args);
      ++calls;
      if (!reply.ok) {
        const std::string text = reply.value.dump(-1, ' ', false, Json::error_handler_t::replace);
        const bool quoted_whole = text.find(window_a) != std::string::npos || text.find(window_b) != std::string::npos;
        EXPECT_FALSE(quoted_whole) << row.name << " quoted a long argument in its error: " << text.substr(0, 400);
      }
      const auto stray = stray_files();
      ASSERT_TRUE(stray.empty()) << row.name << " with " << args.dump().substr(0, 300) << " left " << stray.front();
    }
  }
  EXPECT_EQ(testing::slurp(outside / "keep.md"), "keep");
  EXPECT_GT(commands, 50u) << "the table is the whole program's";
  EXPECT_GT(calls, commands * 4);
}

}  // namespace
}  // namespace tovel

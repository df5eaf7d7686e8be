// The unused-asset clean-up must never delete an asset that some note on disk still names.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "features/vaults/storage.hpp"
#include "support.hpp"

namespace tovel::testing {
namespace {

namespace fs = std::filesystem;

class CleanupSafetyTest : public VaultTest {
 protected:
  Json clean(std::initializer_list<std::string_view> paths) {
    Json assets = Json::array();
    for (auto p : paths) assets.push_back(Json{{"rel_path", p}, {"scope", "local-only"}});
    auto reply = h.invoke("storage_clean_unused", {{"vaultId", id}, {"assets", assets}});
    last_ok = reply.ok;
    return reply.value;
  }
  Json call_ok(std::string_view name) {
    auto reply = h.invoke(name, {{"vaultId", id}});
    EXPECT_TRUE(reply.ok) << name << ": " << reply.value.dump();
    return reply.value;
  }
  bool last_ok = false;
};

TEST_F(CleanupSafetyTest, NotesTheFileTreeCannotNameStillKeepTheirAssets) {
  make_file("assets/latin.png", "1");
  make_file("assets/shout.png", "22");
  make_file("assets/free.png", "333");
  // A note whose folder name is not UTF-8 (Latin-1, written by another program).
  write_file(root / std::string("caf\xe9") / "n.md", "![](../assets/latin.png)");
  // A case-insensitive vault drive serves "Shout.PNG" for "shout.png".
  make_file("loud.md", "![[Shout.PNG|300x]]");
  const Json unmentioned = call_ok("storage_unmentioned");
  EXPECT_EQ(unmentioned["rel_paths"], Json::parse(R"(["assets/free.png"])"));
  const Json report = clean({"assets/latin.png", "assets/shout.png", "assets/free.png"});
  ASSERT_TRUE(last_ok) << report.dump();
  EXPECT_EQ(report["deleted"], 1);
  EXPECT_EQ(report["now_used"], 2);
  EXPECT_TRUE(fs::exists(root / "assets/latin.png"));
  EXPECT_TRUE(fs::exists(root / "assets/shout.png"));
  EXPECT_FALSE(fs::exists(root / "assets/free.png"));
}

// A folder path longer than the system accepts cannot be listed, even by root: its notes
// are unknown, so nothing may be judged unused.
TEST_F(CleanupSafetyTest, AFolderOfNotesThatCannotBeReadStopsTheCleanUp) {
  make_file("assets/deep.png", "1");
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  const std::string name(200, 'd');
  for (int level = 0; level < 24; ++level) {
    ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
    const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  const int note = ::openat(fd, "n.md", O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(note, 0);
  ASSERT_EQ(::write(note, "deep.png", 8), 8);
  ::close(note);
  ::close(fd);

  const Json report = clean({"assets/deep.png"});
  EXPECT_FALSE(last_ok) << report.dump();
  EXPECT_TRUE(fs::exists(root / "assets/deep.png"));
  EXPECT_FALSE(h.invoke("storage_unmentioned", {{"vaultId", id}}).ok);
}

}  // namespace
}  // namespace tovel::testing

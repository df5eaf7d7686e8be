/*
 * Checks how filesystem type numbers map to names, how a path is resolved to such a name, and that
 * the startup check warns exactly when the data root has one. The path tests use the machine's
 * temp directory and compare answers with each other, so they hold whatever filesystem it is on.
 */
#include "kernel/fs/foreign_fs.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/log/log.hpp"
#include "kernel/log/log_sinks.hpp"

namespace tovel {
namespace {

namespace fs = std::filesystem;

TEST(ForeignFilesystem, TableNamesEachListedType) {
  const std::vector<std::pair<std::uint64_t, std::string_view>> rows = {
      {0x6969, "NFS"},     {0x517B, "SMB"},      {0xFF534D42, "CIFS"}, {0xFE534D42, "SMB2"},
      {0x5346414F, "AFS"}, {0x6B414653, "AFS"},  {0x01021997, "9P"},   {0x00C36400, "Ceph"},
      {0x564C, "NCP"},     {0x2011BAB0, "exFAT"}, {0x4D44, "FAT"},
  };
  for (const auto& [type, name] : rows) {
    ASSERT_TRUE(foreign_filesystem_name(type).has_value()) << std::hex << type;
    EXPECT_EQ(*foreign_filesystem_name(type), name);
  }
  EXPECT_FALSE(foreign_filesystem_name(0xEF53));      // ext4
  EXPECT_FALSE(foreign_filesystem_name(0x01021994));  // tmpfs
  // The low 32 bits, 0xFF534D42, are the CIFS entry, so a lookup that cut the value to 32 bits
  // would wrongly match.
  EXPECT_FALSE(foreign_filesystem_name(0xFFFFFFFFFF534D42ULL)) << "compared as 64-bit values";
}

TEST(ForeignFilesystem, UnusablePathsAnswerNothing) {
  EXPECT_FALSE(foreign_filesystem_kind("/definitely/not/here/tovel"));
  // The explicit length 7 keeps the embedded NUL. A C call would stop there and answer for /tmp,
  // which exists.
  EXPECT_FALSE(foreign_filesystem_kind(fs::path(std::string("/tmp\0/x", 7))));
}

TEST(ForeignFilesystem, LongPathAnswersAsAShortOne) {
  const fs::path base = fs::temp_directory_path();
  fs::path deep = base / "tovel-foreign-fs-test";
  for (int i = 0; i < 20; ++i) deep /= "segment-of-twenty-chars";
  fs::create_directories(deep);
  // Twenty segments of 23 characters plus separators add 480, well past 255, while each single
  // name stays short enough to create.
  ASSERT_GT(deep.native().size(), 255u);
  EXPECT_EQ(foreign_filesystem_kind(deep), foreign_filesystem_kind(base));
  fs::remove_all(base / "tovel-foreign-fs-test");
}

TEST(ForeignFilesystem, StartupCheckWarnsOnlyForListedFilesystems) {
  auto sink = std::make_shared<log::MemorySink>();
  // The logger has to be in place before the check runs, or the warning would miss the sink.
  log::ScopedLogger scoped(
      std::make_shared<log::Logger>(*log::Filter::parse("trace"), std::vector<std::shared_ptr<log::Sink>>{sink}));
  const fs::path root = fs::temp_directory_path();
  const DataRootMount mount = check_data_root_filesystem(root);
  EXPECT_EQ(mount.filesystem, foreign_filesystem_kind(root));
  const bool warned = sink->text().find("Tovel's data root is on a network or foreign filesystem") != std::string::npos;
  EXPECT_EQ(warned, mount.filesystem.has_value());
}

}  // namespace
}  // namespace tovel

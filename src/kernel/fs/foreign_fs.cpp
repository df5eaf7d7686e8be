/*
 * Names the network or foreign filesystem under a path by asking `statfs` for its type number and
 * looking that up in a fixed table. A path that cannot be examined gives the same empty answer as
 * an unlisted filesystem. The start-up check passes this answer on and only warns, so a match does
 * not stop the caller.
 */
#include "kernel/fs/foreign_fs.hpp"

#include <sys/vfs.h>

#include <array>
#include <cerrno>
#include <utility>

namespace tovel {

namespace {

// 0xFF534D42 and 0xFE534D42 have the top bit set, so a signed 32-bit type word holds them as
// negatives; keep entries as unsigned 32-bit values.
constexpr std::array<std::pair<std::uint64_t, std::string_view>, 11> kForeignFilesystems{{
    {0x6969, "NFS"},
    {0x517B, "SMB"},
    {0xFF534D42, "CIFS"},
    {0xFE534D42, "SMB2"},
    {0x5346414F, "AFS"},
    {0x6B414653, "AFS"},
    {0x01021997, "9P"},
    {0x00C36400, "Ceph"},
    {0x564C, "NCP"},
    {0x2011BAB0, "exFAT"},
    {0x4D44, "FAT"},
}};

}  // namespace

std::optional<std::string_view> foreign_filesystem_name(std::uint64_t fs_type) {
  for (const auto& [number, name] : kForeignFilesystems) {
    if (number == fs_type) return name;
  }
  return std::nullopt;
}

std::optional<std::string_view> foreign_filesystem_kind(const std::filesystem::path& path) {
  const std::string& native = path.native();
  if (native.find('\0') != std::string::npos) return std::nullopt;
  struct statfs info {};
  int rc;
  do {
    rc = ::statfs(native.c_str(), &info);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::nullopt;
  // f_type is a signed word on some ABIs; the table holds the unsigned 32-bit magic.
  return foreign_filesystem_name(static_cast<std::uint64_t>(static_cast<std::uint32_t>(info.f_type)));
}

}  // namespace tovel

#include "kernel/log/log.hpp"

namespace tovel {

DataRootMount check_data_root_filesystem(const std::filesystem::path& data_root) {
  DataRootMount mount{foreign_filesystem_kind(data_root)};
  if (mount.filesystem) {
    log::warn("tovel::kernel::network_fs", "Tovel's data root is on a network or foreign filesystem",
              {{"filesystem", *mount.filesystem}});
  }
  return mount;
}

}  // namespace tovel

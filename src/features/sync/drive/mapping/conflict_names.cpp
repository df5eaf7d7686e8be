/*
 * Builds, recognises and picks the names under which a page that lost its path keeps its text.
 * Names are made by putting a marker and shortened page ids between stem and extension, and
 * parsing undoes one such layer. The lookup for already kept bytes relies on that parsing, while
 * the chooser feeds each taken name back into the builder until a usable one turns up. Both read
 * the registers in the database, and neither writes anything.
 */
#include "features/sync/drive/mapping/conflict_names.hpp"

#include <algorithm>

#include "components/sync_protocol/ids.hpp"
#include "features/sync/db/registry_access.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/fs/path_guard.hpp"
#include "kernel/fs/note_paths.hpp"

namespace tovel::sync {
namespace {

constexpr std::string_view kMarker = ".conflict-";
constexpr std::size_t kShortId = 12;

std::string short_id(const PageId& page) { return sync_protocol::encode_hex16(page).substr(0, kShortId); }

// A path cut into folder, stem and extension; the extension rule is the one note names use.
struct NameParts {
  std::string_view folder;  // empty without a "/"
  // Kept apart from `folder` because "/a.md" has an empty folder and still needs its slash when
  // joined again.
  bool has_folder = false;
  std::string_view stem;
  std::optional<std::string_view> extension;
};

NameParts split_name(std::string_view path) {
  NameParts parts;
  std::string_view name = path;
  if (const auto slash = path.rfind('/'); slash != std::string_view::npos) {
    parts.folder = path.substr(0, slash);
    parts.has_folder = true;
    name = path.substr(slash + 1);
  }
  parts.extension = file_name_extension(name);
  // The extra 1 is the dot: "Plan.md" has 7 characters, less 2 for "md" and 1 for the dot leaves
  // "Plan". The parts are views into `path` and must not outlive it.
  parts.stem = parts.extension ? name.substr(0, name.size() - parts.extension->size() - 1) : name;
  return parts;
}

std::string join_name(const NameParts& parts, std::string_view stem) {
  std::string out;
  if (parts.has_folder) {
    out.append(parts.folder);
    out += '/';
  }
  out.append(stem);
  if (parts.extension) {
    out += '.';
    out.append(*parts.extension);
  }
  return out;
}

bool is_hex_group(std::string_view group) {
  // Accepts the shortened id this code writes and also a full one of 32 digits, in either letter
  // case.
  if (group.size() != kShortId && group.size() != 32) return false;
  return std::all_of(group.begin(), group.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

bool is_id_part(std::string_view ids) {
  if (ids.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dash = ids.find('-', start);
    const std::string_view group = ids.substr(start, dash == std::string_view::npos ? ids.npos : dash - start);
    // A doubled or trailing dash yields an empty group, which fails here, so "3f9a07c21b44-" is
    // not an id part.
    if (!is_hex_group(group)) return false;
    if (dash == std::string_view::npos) return true;
    start = dash + 1;
  }
}

}  // namespace

std::string conflict_copy_name(std::string_view path, const PageId& page, const PageId& other) {
  const NameParts parts = split_name(path);
  const std::string a = short_id(page);
  std::string stem(parts.stem);
  // For a page with short id 3f9a07c21b44, stem "Plan" becomes "Plan.conflict-3f9a07c21b44", and a
  // second call adds "-" and the other page's id. That longer stem no longer ends in the marker
  // and the page's own id, so a third call appends a whole new marker. The stem grows on every
  // call.
  if (stem.ends_with(std::string(kMarker) + a)) {
    stem += '-';
    stem += short_id(other);
  } else {
    stem.append(kMarker);
    stem += a;
  }
  return join_name(parts, stem);
}

std::optional<std::string> conflict_copy_source(std::string_view path) {
  std::string_view folder;
  std::string_view name = path;
  const auto slash = path.rfind('/');
  if (slash != std::string_view::npos) {
    folder = path.substr(0, slash);
    name = path.substr(slash + 1);
  }
  // The last marker counts, so a copy of a copy loses one layer and yields the inner copy's path,
  // not the original note. A marker at position 0 would leave an empty stem and is refused.
  const std::size_t marker = name.rfind(kMarker);
  if (marker == std::string_view::npos || marker == 0) return std::nullopt;
  const std::string_view rest = name.substr(marker + kMarker.size());
  // Ids contain no dot, so the first one starts the extension:
  // "notes/Plan.conflict-3f9a07c21b44.md" gives the ids "3f9a07c21b44" and the source
  // "notes/Plan.md". Without a dot the whole rest must be ids.
  const std::size_t dot = rest.find('.');
  if (!is_id_part(rest.substr(0, dot))) return std::nullopt;
  std::string out;
  if (slash != std::string_view::npos) {
    out.append(folder);
    out += '/';
  }
  out.append(name.substr(0, marker));
  if (dot != std::string_view::npos) out.append(rest.substr(dot));
  return out;
}

Result<bool> conflict_copy_holds(SyncDb& db, std::string_view vault, const std::filesystem::path& vault_folder,
                                 std::string_view path, std::string_view bytes) {
  auto paths = registered_paths(db, vault);
  if (!paths) return std::unexpected(std::move(paths.error()));
  for (const std::string& copy : *paths) {
    if (conflict_copy_source(copy) != path) continue;
    auto reg = page_register(db, vault, copy);
    if (!reg) return std::unexpected(std::move(reg.error()));
    // A deleted register does not vouch for its file, even if the bytes are still on disk.
    if (!*reg || (*reg)->deleted) continue;
    auto file = resolve_vault_path(vault_folder, copy);
    if (!file) return std::unexpected(std::move(file.error()));
    auto held = read_file_if_present(*file);
    if (!held) return std::unexpected(std::move(held.error()));
    // An absent file is no error; the search moves on to the next copy.
    if (*held && **held == bytes) return true;
  }
  return false;
}

Result<std::pair<std::string, RegisterClock>> choose_conflict_copy_path(SyncDb& db, std::string_view vault,
                                                                        std::string_view path, const PageId& page,
                                                                        const PageId& holder) {
  using Answer = std::pair<std::string, RegisterClock>;
  RegisterClock highest{};
  std::string candidate = conflict_copy_name(path, page, holder);
  // Each taken candidate lengthens the name, so the walk ends at the store's longest path at worst.
  for (;;) {
    auto reg = page_register(db, vault, candidate);
    if (!reg) return std::unexpected(std::move(reg.error()));
    // Another page's register blocks the name even when it is marked deleted, since only the page
    // is compared. The page's own register ends the walk before its clock could be counted in
    // `highest`.
    if (!*reg || (*reg)->page == page) return Answer(std::move(candidate), highest);
    highest = std::max(highest, (*reg)->clock);
    // The id passed on is that of the page holding this candidate, not the original `holder`.
    candidate = conflict_copy_name(candidate, page, (*reg)->page);
  }
}

}  // namespace tovel::sync

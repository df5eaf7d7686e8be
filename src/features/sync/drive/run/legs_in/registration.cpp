/*
 * Builds and stores a page's first register, and decides when a journal day can go without one for
 * now. The registration functions nest: finish_page_registration calls write_fresh_page_register,
 * which takes its proposal from build_page_register, and the first failure travels up with nothing
 * stored. The proposal and the journal check both rest on the same plain-path test.
 */
#include "features/sync/drive/run/legs_in/registration.hpp"

#include <fstream>
#include <iterator>

#include "features/files/templates.hpp"
#include "kernel/log/log.hpp"

namespace tovel::sync {
namespace {

constexpr std::string_view kTarget = "tovel::sync::drive::run::legs_in";

// Every component a plain name or "."; no leading "/", no empty or ".." component.
bool is_plain_vault_path(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  std::size_t start = 0;
  // `<=` gives the text after a last "/" its own turn: for "a/" the second pass starts at 2, the
  // size, finds an empty part and refuses the path. For "a/b" start ends at 4 and the loop stops.
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "..") return false;
    start = end + 1;
  }
  return true;
}

// An empty file gives an empty string, a file that can't be opened gives nullopt, so the caller
// can tell the two apart.
std::optional<std::string> read_whole(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

}  // namespace

Result<RegisterProposal> build_page_register(const RegisterClock& floor, std::uint64_t actor, const PageId& page,
                                             std::string_view path, std::uint64_t now_ms) {
  if (!is_plain_vault_path(path)) {
    return std::unexpected(AppError::sync("the local path " + std::string(path) + " wasn't synced (it leaves the vault)"));
  }
  return RegisterProposal{.path = std::string(path), .base = floor, .now_ms = now_ms, .actor = actor, .page = page};
}

Result<void> write_fresh_page_register(SyncDb& db, std::string_view local_id, std::string_view path,
                                       std::uint64_t actor, const PageId& page, std::uint64_t now_ms) {
  auto proposal = build_page_register(RegisterClock{}, actor, page, path, now_ms);
  if (!proposal) return std::unexpected(std::move(proposal.error()));
  auto stored = store_page_register(db, local_id, *proposal);
  if (!stored) return std::unexpected(std::move(stored.error()));
  return {};
}

Result<void> finish_page_registration(const Result<PageId>& stored, SyncDb& db, std::string_view local_id,
                                      std::string_view path, std::uint64_t actor, std::uint64_t now_ms) {
  if (!stored) return std::unexpected(stored.error());
  return write_fresh_page_register(db, local_id, path, actor, *stored, now_ms);
}

bool is_unwritten_journal_day(const BirthRevisionReader* birth, const std::filesystem::path& vault_folder,
                              std::string_view local_id, std::string_view path) {
  // An empty std::function throws when called, so the reader is tested as well as the pointer.
  if (birth == nullptr || !*birth) return false;
  // The path tests come before any history or disk read. Joining an absolute path would also drop
  // the vault folder from the result.
  if (!files::is_journal_page_path(path) || !is_plain_vault_path(path)) return false;
  auto revision = (*birth)(path);
  if (!revision || !*revision) return false;
  const auto bytes = read_whole(vault_folder / std::filesystem::path(std::string(path)));
  if (!bytes || *bytes != **revision) return false;
  log::debug(kTarget, "an unwritten journal day defers its sync identity", {{"local_id", local_id}, {"path", path}});
  return true;
}

}  // namespace tovel::sync

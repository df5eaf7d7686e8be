/*
 * Carries out the front end's requests on a single vault file. Each registered handler fetches its
 * shared state from the AppHandle and passes it to a blocking function, which turns the vault id
 * into a root and resolves the relative path inside it before opening or moving anything. Failures
 * travel back as AppError values. No file facts are kept between calls, so each request checks the
 * disk afresh.
 */
#include "features/assets/commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "components/images/codec.hpp"
#include "features/assets/census.hpp"
#include "features/assets/renditions.hpp"
#include "features/clipboard/system_clipboard.hpp"
#include "features/clipboard/text.hpp"
#include "features/files/save.hpp"
#include "features/files/trash.hpp"
#include "features/vaults/managed.hpp"
#include "features/vaults/services.hpp"
#include "kernel/command/command.hpp"
#include "kernel/config/managed_states.hpp"
#include "kernel/config/vault_lookup.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/fs/note_paths.hpp"
#include "kernel/fs/path_guard.hpp"
#include "kernel/fs/paths.hpp"
#include "kernel/runtime/exhaustion.hpp"
#include "kernel/store/cache_db.hpp"

namespace tovel::assets {

namespace fs = std::filesystem;

namespace {

// The trailing slash keeps sibling folders out: "assets2/a.png" does not start with it.
constexpr std::string_view kAssetsPrefix = "assets/";

AppError io_at(int err, const fs::path& path) { return AppError::io(io_error_with_context(IoError::from_errno(err), path)); }

AppError not_an_asset_path(std::string_view rel_path) {
  return AppError::invalid_path("not an asset path: " + std::string(rel_path));
}

// The usable last name of a vault-relative path, or nothing.
std::optional<std::string> usable_name(std::string_view rel_path) {
  // "voice/talk.ogg" gives "talk.ogg". A path with no last component, one ending in ".." and one
  // whose name is not valid UTF-8 give nothing, so the reference test receives only UTF-8 names.
  const auto name = last_component(rel_path);
  if (!name || *name == ".." || !is_valid_utf8(*name)) return std::nullopt;
  return std::string(*name);
}

Result<fs::path> writable_root(AppState& state, const fs::path& data_root, std::string_view vault_id) {
  files::FilesContext ctx;
  ctx.state = &state;
  ctx.data_root = data_root;
  return files::resolve_writable_vault_root(ctx, vault_id);
}

}  // namespace

// Works in two stages, the asset and then its transcript, each tested against the notes before it
// is moved. An error in the second stage comes back with the asset already in the trash.
Result<std::optional<std::string>> delete_unreferenced_asset(const fs::path& root, std::string_view rel_path,
                                                             const ReferenceTest& test) {
  // The size comparison refuses the bare "assets/", which has the prefix but names no file.
  if (!rel_path.starts_with(kAssetsPrefix) || rel_path.size() == kAssetsPrefix.size()) {
    return std::unexpected(AppError::invalid_path("not an asset path: " + std::string(rel_path) + " (only files under " +
                                                  std::string(kAssetsFolder) + "/ can be deleted here)"));
  }
  auto abs = resolve_vault_path(root, rel_path);
  if (!abs) return std::unexpected(std::move(abs.error()));
  const auto name = usable_name(rel_path.substr(kAssetsPrefix.size()));
  if (!name) return std::unexpected(not_an_asset_path(rel_path));
  // One file at a time: the reference test looks at this one name, never at what a folder holds.
  struct stat st {};
  // lstat judges a symbolic link itself, not its target. A path that lstat cannot read is not
  // refused here and goes on to the test and the move.
  if (::lstat(abs->c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return std::unexpected(not_an_asset_path(rel_path));

  // A failed test stops the deletion: the move needs a definite answer that no note uses the name.
  auto used = test(root, *name);
  if (!used) return std::unexpected(std::move(used.error()));
  if (*used) return std::unexpected(AppError::attachment_in_use({.name = *name}));
  if (auto trashed = files::move_to_trash(*abs); !trashed) return std::unexpected(std::move(trashed.error()));

  // "assets/voice/talk.ogg" gives "assets/voice/talk.vtt". Files that are not recordings have no
  // sidecar, so their deletion ends here as a success.
  const auto sidecar = transcript_sidecar_name(rel_path);
  if (!sidecar) return std::nullopt;
  auto sidecar_abs = resolve_vault_path(root, *sidecar);
  if (!sidecar_abs) return std::unexpected(std::move(sidecar_abs.error()));
  const auto sidecar_name = usable_name(*sidecar);
  if (!sidecar_name) return std::unexpected(not_an_asset_path(rel_path));
  if (::lstat(sidecar_abs->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // The transcript gets its own test because another recording can still need it: with
  // asset_is_referenced, a note naming talk.mp3 keeps talk.vtt after talk.ogg is deleted. A
  // transcript in use stays, and the call still succeeds.
  auto sidecar_used = test(root, *sidecar_name);
  if (!sidecar_used) return std::unexpected(std::move(sidecar_used.error()));
  if (*sidecar_used) return std::nullopt;
  if (auto trashed = files::move_to_trash(*sidecar_abs); !trashed) return std::unexpected(std::move(trashed.error()));
  return *sidecar;
}

Result<fs::path> locate_asset_file(AppState& state, const fs::path& data_root, std::string_view vault_id,
                                   std::string_view rel_path) {
  auto root = writable_root(state, data_root, vault_id);
  if (!root) return std::unexpected(std::move(root.error()));
  auto abs = resolve_vault_path(*root, rel_path);
  if (!abs) return std::unexpected(std::move(abs.error()));
  struct stat st {};
  // stat follows links, so a link to a regular file is accepted here, unlike in the deletion. A
  // missing file and a folder get the same message.
  if (::stat(abs->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::unexpected(AppError::invalid_path(std::string(rel_path) + " is not a file on this device"));
  }
  return std::move(*abs);
}

Result<void> delete_asset_blocking(AppState& state, CacheDb& cache, std::string_view vault_id,
                                   std::string_view rel_path) {
  auto root = writable_root(state, cache.data_root(), vault_id);
  if (!root) return std::unexpected(std::move(root.error()));
  auto outcome = delete_unreferenced_asset(*root, rel_path, &asset_is_referenced);
  if (!outcome) {
    // Only a failed deletion is reported to the cache's exhaustion record; an unresolved vault has
    // already returned. This must come before the next line moves the error out of the outcome.
    cache.exhaustion().note_store_result(outcome, vault_id);
    return std::unexpected(std::move(outcome.error()));
  }
  return {};
}

Result<void> copy_asset_image_blocking(AppState& state, clipboard::SystemClipboard& clipboard,
                                       std::string_view vault_id, std::string_view rel_path) {
  auto root = find_registered_vault(state, vault_id);
  if (!root) return std::unexpected(std::move(root.error()));
  auto abs = resolve_vault_path(*root, rel_path);
  if (!abs) return std::unexpected(std::move(abs.error()));
  struct stat st {};
  if (::stat(abs->c_str(), &st) != 0) return std::unexpected(io_at(errno, *abs));
  // Checked from metadata, before the bytes are loaded into memory. The limit is inclusive:
  // exactly 26,214,400 bytes (25 times 1,048,576) pass, one more is refused.
  if (static_cast<std::uint64_t>(st.st_size) > kCopyImageMaxBytes) {
    return std::unexpected(AppError::image_too_large({.max_bytes = kCopyImageMaxBytes}));
  }
  auto bytes = read_file_if_present(*abs);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // No bytes means the file is absent, which happens here when it disappears after the stat above.
  if (!*bytes) return std::unexpected(io_at(ENOENT, *abs));
  const std::string& data = **bytes;
  auto bitmap = images::decode_image(images::ByteView(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()),
                                     nullptr, images::kDefaultDecodeLimit);
  if (!bitmap) return std::unexpected(AppError::image_unsupported());
  clipboard::RgbaImage image{bitmap->width, bitmap->height, {}};
  // The clipboard image holds four bytes a pixel. Any other channel count is read as packed RGB,
  // and each triple gets an opaque alpha of 255, so a 2 by 1 image grows from 6 bytes to 8.
  if (bitmap->channels == 4) {
    image.pixels = std::move(bitmap->pixels);
  } else {
    image.pixels.reserve(std::size_t(bitmap->width) * bitmap->height * 4);
    for (std::size_t i = 0; i + 2 < bitmap->pixels.size(); i += 3) {
      image.pixels.insert(image.pixels.end(), {bitmap->pixels[i], bitmap->pixels[i + 1], bitmap->pixels[i + 2], 255});
    }
  }
  const std::size_t byte_count = std::size_t(image.width) * image.height * 4;
  auto written = clipboard.with_shared<void>(
      [&image](clipboard::ClipboardBackend& backend) { return backend.write_image(image); });
  return clipboard::log_clipboard_write("image", byte_count, std::move(written));
}

Result<void> save_asset_as_blocking(AppState& state, const fs::path& data_root, std::string_view vault_id,
                                    std::string_view rel_path, const fs::path& destination, const fs::path& log_dir) {
  auto source = locate_asset_file(state, data_root, vault_id, rel_path);
  if (!source) return std::unexpected(std::move(source.error()));
  // Both destination checks, this one and the same-file test below, must run before the
  // destination is opened for writing.
  if (auto outside = ensure_destination_outside_log_dir(log_dir, destination); !outside) {
    return std::unexpected(std::move(outside.error()));
  }
  struct stat dest {};
  if (::stat(destination.c_str(), &dest) == 0) {
    struct stat src {};
    if (::stat(source->c_str(), &src) != 0) return std::unexpected(io_at(errno, *source));
    // Device and inode together identify a file, so this also catches the source reached through a
    // hard link or a symbolic link.
    if (src.st_dev == dest.st_dev && src.st_ino == dest.st_ino) return {};  // the file itself: nothing to copy
  } else if (errno != ENOENT) {
    // ENOENT is the ordinary case of a new file and goes on to the copy; any other error ends the
    // save.
    return std::unexpected(io_at(errno, destination));
  }
  UniqueFd in(::open(source->c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return std::unexpected(io_at(errno, *source));
  auto out = open_destination_for_write(destination.native());
  if (!out) return std::unexpected(std::move(out.error()));
  char buffer[1 << 16];
  while (true) {
    const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_at(errno, *source));
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      // write may take fewer bytes than offered: if it takes 40,000 of 65,536, the next call
      // starts at offset 40,000 with 25,536 left.
      const ssize_t w = ::write(out->get(), buffer + done, std::size_t(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(io_at(errno, destination));
      }
      done += w;
    }
  }
  // Closed by hand because some file systems report a failed write only at close, and a destructor
  // could not return that. release gives up ownership first, so the descriptor is not closed
  // twice.
  if (::close(out->release()) != 0) return std::unexpected(io_at(errno, destination));
  return {};
}

Result<void> share_asset_blocking(AppState& state, const fs::path& data_root, std::string_view vault_id,
                                  std::string_view rel_path) {
  // Looked up first so that a bad vault or path gets its own error; a file that is found still
  // ends in the share-sheet error.
  auto found = locate_asset_file(state, data_root, vault_id, rel_path);
  if (!found) return std::unexpected(std::move(found.error()));
  return std::unexpected(AppError::share_sheet("the share sheet is an iPhone's; this platform has none"));
}

namespace {

// Registered at start-up; a missing one is a programming error.
template <class State>
State& state_of(AppHandle& app) {
  auto state = app.states().get<State>();
  if (!state) std::abort();
  return *state;
}

Result<void> delete_asset_command(std::string vault_id, std::string rel_path, AppHandle& app) {
  return delete_asset_blocking(state_of<AppState>(app), state_of<CacheDb>(app), vault_id, rel_path);
}

Result<void> copy_asset_image_command(std::string vault_id, std::string rel_path, AppHandle& app) {
  return copy_asset_image_blocking(state_of<AppState>(app), state_of<clipboard::SystemClipboard>(app), vault_id,
                                   rel_path);
}

Result<void> save_asset_as_command(std::string vault_id, std::string rel_path, std::string dest, AppHandle& app) {
  // The destination is read before the vault is looked at.
  auto destination = parse_destination(dest);
  if (!destination) return std::unexpected(std::move(destination.error()));
  // VaultServices may be absent, unlike the states fetched through state_of, which aborts the
  // process; the log folder is then resolved without an environment.
  const auto services = app.states().get<vaults::VaultServices>();
  const fs::path log_dir = services ? resolve_logs_dir(services->env) : resolve_logs_dir();
  return save_asset_as_blocking(state_of<AppState>(app), state_of<CacheDb>(app).data_root(), vault_id, rel_path,
                                *destination, log_dir);
}

Result<void> share_asset_command(std::string vault_id, std::string rel_path, AppHandle& app) {
  return share_asset_blocking(state_of<AppState>(app), state_of<CacheDb>(app).data_root(), vault_id, rel_path);
}

Result<Json> image_rendition_command(std::string vault_id, std::string rel_path, std::uint32_t ceiling, AppHandle& app) {
  auto url = image_rendition_blocking(state_of<AppState>(app), state_of<CacheDb>(app).data_root(), vault_id, rel_path,
                                      ceiling);
  if (!url) return std::unexpected(std::move(url.error()));
  // JSON null tells the front end that there is no rendition, which is not an error.
  return *url ? Json(std::move(**url)) : Json(nullptr);
}

}  // namespace

void register_asset_commands(CommandTable& table) {
  // The names in braces follow the order of the handler's parameters, so a parameter added or
  // moved there needs the same change here.
  table.add("delete_asset", CommandRun::SpawnedBlocking, {"vaultId", "relPath", "app"}, &delete_asset_command);
  table.add("copy_asset_image", CommandRun::SpawnedBlocking, {"vaultId", "relPath", "app"}, &copy_asset_image_command);
  table.add("save_asset_as", CommandRun::SpawnedBlocking, {"vaultId", "relPath", "dest", "app"},
            &save_asset_as_command);
  table.add("share_asset", CommandRun::SpawnedBlocking, {"vaultId", "relPath", "app"}, &share_asset_command);
  table.add("image_rendition", CommandRun::SpawnedBlocking, {"vaultId", "relPath", "ceiling", "app"},
            &image_rendition_command);
}

}  // namespace tovel::assets

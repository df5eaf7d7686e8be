/*
 * Carries out the front end's paste and drop commands. An image reaches the vault in one step
 * through `paste_image`, or in two: a clipboard or dropped image is prepared and parked in
 * `PasteHold` under a token, then `commit_paste_hold` takes it out and stores it under the chosen
 * name. Both ways end in `store`, which writes the asset, notes a full disk and reports notices.
 * Drops arrive through `on_window_event`, are recorded in `Drops`, and are announced to the page
 * with a token that `hold_dropped_image` later resolves to a path.
 */
#include "features/files/paste/commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "components/images/codec.hpp"
#include "features/activity/activity_commands.hpp"
#include "features/clipboard/system_clipboard.hpp"
#include "features/files/commands/commands.hpp"
#include "features/files/paste/assets.hpp"
#include "features/files/paste/drops.hpp"
#include "features/files/paste/images_config.hpp"
#include "features/files/save.hpp"
#include "kernel/config/config.hpp"
#include "kernel/config/managed_states.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/log/log.hpp"
#include "kernel/runtime/exhaustion.hpp"

namespace tovel::paste {

namespace {

constexpr std::string_view kTarget = "tovel::paste";
// Both limits are needed: 16384 x 16384 passes the side check but is 268435456 pixels, far over
// the pixel limit. An image of 10000 x 10000 is exactly at the pixel limit and is accepted.
constexpr std::uint32_t kMaxClipboardSide = 16'384;
constexpr std::uint64_t kMaxClipboardPixels = 100'000'000;

// Registered at start-up; a missing one is a programming error.
template <class State>
State& state_of(AppHandle& app) {
  auto state = app.states().get<State>();
  if (!state) std::abort();
  return *state;
}

Result<std::filesystem::path> writable_root(AppHandle& app, std::string_view vault_id) {
  auto ctx = files::files_context(app);
  if (!ctx) return std::unexpected(std::move(ctx.error()));
  return files::resolve_writable_vault_root(*ctx, vault_id);
}

// A success clears the vault's disk-full mark, a full disk sets it, other failures change nothing.
template <class T>
void record_disk_exhaustion(AppHandle& app, std::string_view vault_id, const Result<T>& outcome) {
  // Unlike the states fetched with `state_of`, this one may be missing; the outcome is then simply
  // not recorded.
  if (auto exhaustion = app.states().get<ExhaustionState>()) exhaustion->note_store_result(outcome, vault_id);
}

void report_notices(AppHandle& app, const std::vector<PasteNotice>& notices) {
  const auto notifier = activity_notifier(app);
  for (const auto& notice : notices) {
    push_activity_entry(ActivitySource::Paste, activity_label::Paste{notice}, notifier);
  }
}

Json pasted_asset_json(const WrittenAsset& written) {
  Json out = Json::object();
  out["rel"] = written.rel;
  out["reused"] = written.reused;
  return out;
}

// `paste_byte_ceiling` here is the effective ceiling that `read_images_config` derived from the
// optimize switch, not the number in the settings.
Json images_config_json(const ImagesConfig& config) {
  Json out = Json::object();
  out["paste_optimize"] = config.paste_optimize;
  out["strip_metadata"] = config.strip_metadata;
  out["rename_on_paste"] = config.rename_on_paste;
  out["paste_byte_ceiling"] = config.paste_byte_ceiling;
  return out;
}

// The last step shared by `paste_image` and `commit_paste_hold`. Without a usable base name the
// stem is the timestamp default.
Result<Json> store(AppHandle& app, std::string_view vault_id, const std::filesystem::path& root, PreparedImage image,
                   const std::optional<std::string>& base) {
  const std::string stem = asset_stem_from_base(base);
  auto written = write_pasted_asset(root, std::move(image), stem);
  // Runs before the error is moved out below, because the record has to see the outcome whole,
  // success or failure.
  record_disk_exhaustion(app, vault_id, written);
  if (!written) return std::unexpected(std::move(written.error()));
  report_notices(app, written->notices);
  return pasted_asset_json(*written);
}

// The cheap refusals come first: an unknown mime type, then unreadable settings, then bytes that
// do not match the claimed type. Only after these is the vault resolved and the image processed.
// `invert_optimize` flips the configured optimize switch for this one paste; absent means no flip.
Result<Json> paste_image_command(std::string vault_id, std::vector<std::uint8_t> bytes, std::string mime,
                                 std::optional<bool> invert_optimize, std::optional<std::string> base, AppHandle& app) {
  const auto ext = images::image_extension_for(mime);
  if (!ext) return std::unexpected(AppError::image_unsupported());
  auto limits = paste_image_limits(state_of<AppState>(app), invert_optimize.value_or(false));
  if (!limits) return std::unexpected(std::move(limits.error()));
  if (!images::image_matches_mime(mime, bytes)) return std::unexpected(AppError::image_unsupported());
  auto root = writable_root(app, vault_id);
  if (!root) return std::unexpected(std::move(root.error()));
  auto prepared = strip_image_metadata(std::move(bytes), *ext, *limits);
  if (!prepared) {
    record_disk_exhaustion(app, vault_id, prepared);
    return std::unexpected(std::move(prepared.error()));
  }
  return store(app, vault_id, *root, std::move(*prepared), base);
}

// Prepares the clipboard image and parks it, so the user can pick a name before anything is stored
// as an asset. The answer is either kind "image" with a token for `commit_paste_hold`, or kind
// "unavailable".
Result<Json> hold_clipboard_image_command(std::string vault_id, std::optional<bool> invert_optimize, AppHandle& app) {
  auto read = state_of<clipboard::SystemClipboard>(app).with_shared<std::optional<clipboard::RgbaImage>>(
      [](clipboard::ClipboardBackend& backend) { return backend.read_image(); });
  // Two layers are unwrapped: the outer result fails when the clipboard could not be read, while
  // an empty optional inside a success means there is no image to offer, which is an answer and
  // not an error.
  if (!read) return std::unexpected(std::move(read.error()));
  if (!*read) return Json{{"kind", "unavailable"}};
  clipboard::RgbaImage& image = **read;
  auto root = writable_root(app, vault_id);
  if (!root) return std::unexpected(std::move(root.error()));
  auto limits = paste_image_limits(state_of<AppState>(app), invert_optimize.value_or(false));
  if (!limits) return std::unexpected(std::move(limits.error()));
  // Widened to 64 bits so that the products below are computed without wrapping.
  const std::uint64_t w = image.width;
  const std::uint64_t h = image.height;
  if (w == 0 || h == 0) return std::unexpected(AppError::image_unsupported());
  // The side checks run first, so `w * h` is at most 16384 squared when it is evaluated.
  if (w > kMaxClipboardSide || h > kMaxClipboardSide || w * h > kMaxClipboardPixels) {
    return std::unexpected(AppError::image_too_many_pixels());
  }
  // The encoder is told there are 4 bytes per pixel, so the buffer must agree with the dimensions:
  // a 2 x 3 image needs exactly 24 bytes.
  if (image.pixels.size() != w * h * 4) {
    return std::unexpected(AppError::invalid_path("clipboard image has " + std::to_string(image.pixels.size()) +
                                                  " RGBA bytes, expected " + std::to_string(w * h * 4)));
  }
  // The pixels are moved out here, so `image.pixels` must not be used after this line.
  auto png = images::encode_png(images::Bitmap{image.width, image.height, 4, std::move(image.pixels)});
  if (!png) {
    return std::unexpected(AppError::io(IoError::with_message(IoErrorKind::Other, "the clipboard image could not be encoded as PNG")));
  }
  // The encoded PNG goes through the same preparation as pasted bytes, so the limits are applied
  // to the PNG and not to the raw RGBA buffer.
  auto prepared = strip_image_metadata(std::move(*png), "png", *limits);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  auto token = state_of<PasteHold>(app).hold(vault_id, std::move(*prepared));
  if (!token) return std::unexpected(std::move(token.error()));
  return Json{{"kind", "image"}, {"token", *token}};
}

// Second half of the two-step paste. The root is resolved before the hold is touched, so an
// unwritable vault leaves the image held and the token still good. `take` empties the hold, so a
// second commit with the same token answers that nothing is held; an expired token or one made for
// another vault gets the same answer.
Result<Json> commit_paste_hold_command(std::string vault_id, std::string token, std::optional<std::string> base,
                                       AppHandle& app) {
  auto root = writable_root(app, vault_id);
  if (!root) return std::unexpected(std::move(root.error()));
  auto image = state_of<PasteHold>(app).take(token, vault_id);
  if (!image) return std::unexpected(AppError::pasted_image_not_held());
  return store(app, vault_id, *root, std::move(*image), base);
}

void release_paste_hold_command(std::string token, AppHandle& app) { state_of<PasteHold>(app).release(token); }

// Only suggests a name from the current time; nothing is reserved, and the free name is chosen
// when the asset is written.
std::string pasted_asset_name_command() { return default_pasted_stem(); }

Result<Json> get_images_config_command(AppState& state) {
  auto config = read_images_config(state);
  if (!config) return std::unexpected(std::move(config.error()));
  return images_config_json(*config);
}

// Answers with the configuration as read back after the edit, so the page sees the effective
// ceiling too.
Result<Json> set_images_config_command(ImagesSwitches switches, AppState& state) {
  auto config = set_images_config(state, switches);
  if (!config) return std::unexpected(std::move(config.error()));
  return images_config_json(*config);
}

// ENOTDIR counts as gone as well: a parent of the path has stopped being a directory since the
// drop. Other errors keep their errno and the path.
AppError gone_or_io(int err, const std::string& path) {
  if (err == ENOENT || err == ENOTDIR) return AppError::dropped_file_gone();
  return AppError::io(io_error_with_context(IoError::from_errno(err), path));
}

// Reads one dropped file, found by the drop's token and the item's position in it, and parks it
// like a clipboard image. Looking the item up does not use up the drop, so several items of one
// drop can be held in turn, but each new hold replaces the one before. The returned token belongs
// to the hold and is not the drop's token.
Result<std::string> hold_dropped_image_command(std::string vault_id, std::string token, std::uint64_t index,
                                               std::optional<bool> invert_optimize, AppHandle& app) {
  auto item = state_of<Drops>(app).item(token, std::size_t(index));
  if (!item) return std::unexpected(AppError::dropped_file_gone());
  auto root = writable_root(app, vault_id);
  if (!root) return std::unexpected(std::move(root.error()));
  auto limits = paste_image_limits(state_of<AppState>(app), invert_optimize.value_or(false));
  if (!limits) return std::unexpected(std::move(limits.error()));
  const std::string& path = *item;
  // `c_str()` would end at the first NUL, so the calls below would open a different, shorter path
  // than the one dropped.
  if (path.find('\0') != std::string::npos) return std::unexpected(AppError::dropped_file_gone());
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(gone_or_io(errno, path));
  if (!S_ISREG(st.st_mode)) return std::unexpected(AppError::dropped_file_gone());
  // The path can change between `stat` and `open`; with O_NONBLOCK, opening a FIFO that took the
  // file's place does not wait for a writer.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::unexpected(gone_or_io(errno, path));
  // One byte past the ceiling is enough to refuse a longer file without reading it whole. The buffer
  // starts at the file's size and grows only when the file grew since.
  const std::size_t most = std::size_t(limits->input_ceiling) + 1;
  // The one extra byte lets the usual case finish without growing: a 1000-byte file gets a
  // 1001-byte buffer, the first full read leaves one byte of room, and the next read returns 0 and
  // ends the loop.
  std::vector<std::uint8_t> bytes(std::min<std::size_t>(most, std::size_t(st.st_size) + 1));
  std::size_t got = 0;
  while (got < most) {
    // A full buffer must grow before reading, since a read of zero bytes returns 0 and would look
    // like the end of the file. It starts with at least one byte and is still below `most` here,
    // so doubling makes progress.
    if (got == bytes.size()) bytes.resize(std::min(most, bytes.size() * 2));
    const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(AppError::io(io_error_with_context(IoError::from_errno(errno), path)));
    }
    if (n == 0) break;
    got += std::size_t(n);
  }
  // Cuts off the unread tail, so that only bytes from the file are sniffed and prepared.
  bytes.resize(got);
  // The type comes from the content; the file's name and extension play no part.
  const auto mime = images::sniff_image_mime(bytes);
  if (!mime) return std::unexpected(AppError::image_unsupported());
  auto prepared = strip_image_metadata(std::move(bytes), *images::image_extension_for(*mime), *limits);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  return state_of<PasteHold>(app).hold(vault_id, std::move(*prepared));
}

// An image's path is left out: the page refers to an item by the drop's token and its index.
Json dropped_file_json(const DroppedFile& file) {
  Json out = Json::object();
  switch (file.kind) {
    case DroppedFile::Kind::Image:
      out["kind"] = "image";
      out["mime"] = file.mime;
      out["size"] = file.size;
      break;
    case DroppedFile::Kind::Link:
      out["kind"] = "link";
      out["url"] = file.url;
      break;
    case DroppedFile::Kind::Other: out["kind"] = "other"; break;
  }
  return out;
}

// JSON has no way to write NaN or infinity, so such a coordinate becomes null.
Json finite_or_null(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

}  // namespace

}  // namespace tovel::paste

namespace tovel {

// `set_images_config`'s argument: an object of three booleans (false when absent) and an optional
// `paste_byte_ceiling` that must be a whole number from 0 to 4294967295; other members are ignored.
template <>
struct ArgTraits<paste::ImagesSwitches> {
  static constexpr std::string_view type_name = "value";
  static std::expected<paste::ImagesSwitches, std::string> decode(const Json& value) {
    if (!value.is_object()) return std::unexpected(detail::invalid_type(value, "an images configuration object"));
    paste::ImagesSwitches switches;
    // Each key is paired with the member it fills. A null counts as absent and leaves the member
    // at its default; any other non-boolean refuses the whole argument.
    for (auto [key, slot] : {std::pair{"paste_optimize", &switches.paste_optimize},
                             {"strip_metadata", &switches.strip_metadata},
                             {"rename_on_paste", &switches.rename_on_paste}}) {
      const auto it = value.find(key);
      if (it == value.end() || it->is_null()) continue;
      if (!it->is_boolean()) return std::unexpected(detail::invalid_type(*it, "a boolean"));
      *slot = it->get<bool>();
    }
    // Checked only for type and range; the value is not kept, because `ImagesSwitches` is filled
    // from the three booleans alone.
    if (const auto it = value.find("paste_byte_ceiling"); it != value.end() && !it->is_null()) {
      auto ceiling = detail::decode_integer<std::uint32_t>(*it, "u32");
      if (!ceiling) return std::unexpected(std::move(ceiling.error()));
    }
    return switches;
  }
};

}  // namespace tovel

namespace tovel::paste {

// Each item adds exactly one entry to `files`, in order, so an entry's position is also the index
// that `hold_dropped_image` expects.
void handle_os_file_drop(AppHandle& app, const std::string& label, std::vector<std::string> items, double x, double y) {
  Json files = Json::array();
  std::size_t image_count = 0;
  for (const auto& item : items) {
    const DroppedFile file = classify_dropped_item(item);
    if (file.kind == DroppedFile::Kind::Image) ++image_count;
    files.push_back(dropped_file_json(file));
  }
  log::info(kTarget, "the OS dropped files on the window",
            {{"files", std::to_string(items.size())}, {"images", std::to_string(image_count)}});
  // `items` is moved away here, so classifying and counting have to come before. Recording comes
  // before the event because the page can only ask for items with a token that is already known.
  // If no token can be made, the page hears nothing of the drop.
  auto token = state_of<Drops>(app).record(std::move(items));
  if (!token) {
    log::warn(kTarget, "the file drop could not be sent to the page", {{"error", token.error().message()}});
    return;
  }
  Json payload = Json::object();
  payload["token"] = *token;
  payload["x"] = finite_or_null(x);
  payload["y"] = finite_or_null(y);
  payload["files"] = std::move(files);
  // The application has one window, "main"; the event reaches its page.
  (void)label;
  app.emit("editor-file-drop", payload);
}

// Classifying a drop touches the disk, so it is handed to the blocking pool. The job copies the
// event's fields because the event is only borrowed for this call, and it keeps a bare pointer to
// `app`, which must outlive the job.
void on_window_event(AppHandle& app, const WindowEvent& event) {
  switch (event.kind) {
    case WindowEvent::Kind::Drop: {
      AppHandle* handle = &app;
      app.runtime().spawn_blocking([handle, label = event.label, items = event.items, x = event.x, y = event.y]() mutable {
        handle_os_file_drop(*handle, label, std::move(items), x, y);
      });
      return;
    }
    case WindowEvent::Kind::Focus:
      if (event.label != "main") return;
      // A focus state that is not registered is passed over, where `state_of` would abort.
      if (auto focus = app.states().get<MainWindowFocus>()) focus->focus_changed(event.focused);
      return;
    case WindowEvent::Kind::Other: return;
  }
}

// The names in each list follow the order of the function's parameters, so a changed signature
// needs the same change here. The commands that process or store image data run as spawned
// blocking work; the rest run in place.
void register_paste_commands(CommandTable& table) {
  table.add("paste_image", CommandRun::SpawnedBlocking, {"vaultId", "bytes", "mime", "invertOptimize", "base", "app"},
            &paste_image_command);
  table.add("hold_clipboard_image", CommandRun::SpawnedBlocking, {"vaultId", "invertOptimize", "app"},
            &hold_clipboard_image_command);
  table.add("commit_paste_hold", CommandRun::SpawnedBlocking, {"vaultId", "token", "base", "app"},
            &commit_paste_hold_command);
  table.add("release_paste_hold", CommandRun::InPlace, {"token", "app"}, &release_paste_hold_command);
  table.add("pasted_asset_name", CommandRun::InPlace, &pasted_asset_name_command);
  table.add("get_images_config", CommandRun::InPlace, {"state"}, &get_images_config_command);
  table.add("set_images_config", CommandRun::InPlace, {"config", "state"}, &set_images_config_command);
  table.add("hold_dropped_image", CommandRun::SpawnedBlocking, {"vaultId", "token", "index", "invertOptimize", "app"},
            &hold_dropped_image_command);
}

}  // namespace tovel::paste

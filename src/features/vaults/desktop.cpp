/*
 * Implements the Desktop interface with GLib, D-Bus and the note files' trash. Opening and
 * revealing each have a second way to succeed: a failed default-application launch falls back to
 * xdg-open, and a file manager that does not answer falls back to the desktop portal. GLib
 * failures are turned into an AppError by take_message and opener_error. The D-Bus calls are
 * synchronous, so the calling thread waits for them.
 */
#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "features/files/trash.hpp"
#include "features/vaults/services.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/log/log.hpp"

namespace tovel::vaults {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "tovel::vaults::desktop";

AppError opener_error(std::string text) { return AppError::io(IoError::with_message(IoErrorKind::Other, std::move(text))); }

// Takes ownership of the error and frees it, so the pointer must not be read afterwards. A null
// error or message gives a fixed text.
std::string take_message(GError* error) {
  std::string text = error && error->message ? error->message : "unknown failure";
  if (error) g_error_free(error);
  return text;
}

std::string file_uri(const fs::path& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  char* uri = g_file_get_uri(file);
  std::string out = uri ? uri : "";
  g_free(uri);
  g_object_unref(file);
  return out;
}

Result<void> show_items(GDBusConnection* bus, const fs::path& path) {
  const std::string uri = file_uri(path);
  const char* uris[] = {uri.c_str(), nullptr};
  GError* error = nullptr;
  // The floating argument tuple is consumed by the call. The limit is 5000 ms, so a file manager
  // that hangs ends in an error and the caller can try the portal.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (!reply) return std::unexpected(opener_error(take_message(error)));
  g_variant_unref(reply);
  return {};
}

Result<void> portal_open_directory(GDBusConnection* bus, const fs::path& path) {
  // O_PATH yields a handle that names the item without opening it for reading, which is all the
  // portal needs; O_CLOEXEC keeps it out of programs started meanwhile.
  const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return std::unexpected(AppError::io(IoError::from_errno(errno)));
  GUnixFDList* fds = g_unix_fd_list_new_from_array(&fd, 1);  // takes the descriptor
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  GError* error = nullptr;
  // The 0 in the arguments is not a descriptor but the index of one in the attached list, where
  // the item is the sole entry.
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.portal.OpenURI",
      "OpenDirectory", g_variant_new("(sha{sv})", "", 0, &options), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, fds,
      nullptr, nullptr, &error);
  g_object_unref(fds);
  if (!reply) return std::unexpected(opener_error(take_message(error)));
  g_variant_unref(reply);
  return {};
}

class SystemDesktop final : public Desktop {
 public:
  Result<void> open_with_default_app(const fs::path& path) override {
    const std::string uri = file_uri(path);
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return {};
    const std::string first = take_message(error);
    // The desktop's launcher, started with an argument vector (never through a shell).
    gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(path.c_str()), nullptr};
    // GLib expects an empty error slot, and take_message has already freed the first error.
    // Success here means only that xdg-open was started, not that it opened the file.
    error = nullptr;
    if (g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, &error)) return {};
    log::warn(kTarget, "the default application could not be started", {{"error", first}});
    return std::unexpected(opener_error(take_message(error)));
  }

  Result<void> reveal_in_file_manager(const fs::path& path) override {
    std::error_code ec;
    const fs::path canonical = fs::canonical(path, ec);
    if (ec) return std::unexpected(AppError::io(ec));
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) return std::unexpected(opener_error(take_message(error)));
    auto shown = show_items(bus, canonical);
    if (!shown) {
      log::info(kTarget, "the file manager did not answer; asking the desktop portal",
                {{"error", shown.error().message()}});
      // The second result replaces the first, so the caller sees the portal's error if both ways
      // fail; the first one is kept in the log.
      shown = portal_open_directory(bus, canonical);
    }
    g_object_unref(bus);
    return shown;
  }

  // The note files' trash, whose error kinds let the disk-full state see a full disk.
  Result<void> move_to_trash(const fs::path& path) override { return files::move_to_trash(path); }
};

}  // namespace

std::shared_ptr<Desktop> make_system_desktop() { return std::make_shared<SystemDesktop>(); }

}  // namespace tovel::vaults

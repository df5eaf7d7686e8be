/*
 * Sorts the text of a chosen destination into a path or a file URL: GLib's URI parser only
 * classifies it, and the path comes from the untouched text.
 */
#include "kernel/fs/destination.hpp"

#include <glib.h>

#include <string>

namespace tovel {

namespace {

AppError not_a_file(std::string_view text) {
  return AppError::invalid_path("not a file path or file URL: " + std::string(text));
}

}  // namespace

Result<std::filesystem::path> parse_destination(std::string_view text) {
  const std::string owned(text);
  if (owned.find('\0') != std::string::npos) return std::unexpected(not_a_file(text));
  GUri* uri = g_uri_parse(owned.c_str(), G_URI_FLAGS_ENCODED_PATH, nullptr);
  if (uri == nullptr) return std::filesystem::path(owned);
  const std::string scheme = g_uri_get_scheme(uri);
  const char* host = g_uri_get_host(uri);
  const bool local_host = host == nullptr || *host == '\0' || g_ascii_strcasecmp(host, "localhost") == 0;
  const bool file = g_ascii_strcasecmp(scheme.c_str(), "file") == 0;
  // The host pointer points into `uri`, so host and scheme are judged or copied before this
  // release.
  g_uri_unref(uri);
  // "C:/a.txt" parses with a one-letter scheme, so this test must come before the file test, which
  // would refuse it.
  if (scheme.size() == 1) return std::filesystem::path(owned);
  if (!file || !local_host) return std::unexpected(not_a_file(text));
  // GLib's own file-URL reader undoes the escapes and refuses an escaped NUL or "/".
  gchar* path = g_filename_from_uri(owned.c_str(), nullptr, nullptr);
  if (path == nullptr) return std::unexpected(not_a_file(text));
  std::filesystem::path out(path);
  g_free(path);
  return out;
}

}  // namespace tovel

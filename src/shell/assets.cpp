/*
 * Finds an embedded file by request path and unpacks its gzip data with GLib's converter. The
 * lookup returns a pointer into the embedded table, so callers do not free it; unpacking yields a
 * new string on each call.
 */
#include "shell/assets.hpp"

#include <gio/gio.h>

#include <vector>

namespace tovel::shell {

const EmbeddedAsset* find_asset(std::string_view request_path) {
  const auto cut = request_path.find_first_of("?#");
  if (cut != std::string_view::npos) request_path = request_path.substr(0, cut);
  // Runs after the cut, so "/?v=2" also ends up as "/index.html".
  if (request_path.empty() || request_path == "/") request_path = "/index.html";
  for (const auto& asset : embedded_assets()) {
    if (request_path == asset.path) return &asset;
  }
  return nullptr;
}

std::optional<std::string> asset_bytes(const EmbeddedAsset& asset) {
  GZlibDecompressor* decompressor = g_zlib_decompressor_new(G_ZLIB_COMPRESSOR_FORMAT_GZIP);
  std::string out;
  out.reserve(asset.size);
  std::vector<char> buffer(64 * 1024);
  // One call fills at most the 64 KiB buffer, so input resumes here: 100000 bytes take at least
  // two rounds.
  std::size_t consumed = 0;
  bool ok = false;
  for (;;) {
    gsize bytes_read = 0;
    gsize bytes_written = 0;
    GError* error = nullptr;
    const GConverterResult result = g_converter_convert(
        G_CONVERTER(decompressor), asset.gzip_bytes + consumed, asset.gzip_size - consumed, buffer.data(),
        buffer.size(), G_CONVERTER_INPUT_AT_END, &bytes_read, &bytes_written, &error);
    if (result == G_CONVERTER_ERROR) {
      g_error_free(error);
      break;
    }
    consumed += bytes_read;
    out.append(buffer.data(), bytes_written);
    if (result == G_CONVERTER_FINISHED) {
      ok = true;
      break;
    }
    // Without progress in either direction a further call would loop forever.
    if (bytes_read == 0 && bytes_written == 0) break;
  }
  g_object_unref(decompressor);
  if (!ok || out.size() != asset.size) return std::nullopt;
  return out;
}

bool is_html(const EmbeddedAsset& asset) { return std::string_view(asset.content_type).starts_with("text/html"); }

}  // namespace tovel::shell

// The embedded front end: gzip-compressed files built into the program, looked up by path.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tovel::shell {

struct EmbeddedAsset {
  const char* path;          // "/index.html"
  const char* content_type;  // "text/html; charset=utf-8"
  const unsigned char* gzip_bytes;
  std::size_t gzip_size;
  std::size_t size;  // after decompression
};

// Every embedded file (generated at build time).
std::span<const EmbeddedAsset> embedded_assets();

// The asset for a request path: "/" and "" mean "/index.html"; query and fragment are ignored.
const EmbeddedAsset* find_asset(std::string_view request_path);

// The asset's original bytes; nothing when the embedded data does not decompress to its recorded size.
std::optional<std::string> asset_bytes(const EmbeddedAsset& asset);

bool is_html(const EmbeddedAsset& asset);

}  // namespace tovel::shell

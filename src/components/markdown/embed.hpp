#pragma once
// Embeds: a block whose whole content is one "![[...]]" wikilink, or a Markdown image, and
// the extension rules that classify embed targets.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace tovel::markdown {

inline constexpr std::array<std::string_view, 6> IMAGE_EXTENSIONS{"png", "jpg", "jpeg", "gif", "webp", "svg"};
inline constexpr std::array<std::string_view, 8> AUDIO_EXTENSIONS{"ogg", "opus", "oga", "mp3",
                                                                  "m4a", "wav", "flac", "aac"};
inline constexpr std::array<std::string_view, 1> TRANSCRIPT_EXTENSIONS{"vtt"};

struct EmbedLine {
  std::string target;
  std::optional<std::string> anchor;
  std::string text;  // the display text of the wikilink
  bool operator==(const EmbedLine&) const = default;
};

// None, a width, or a width and a height; each 1 to 100000.
struct EmbedSize {
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  bool operator==(const EmbedSize&) const = default;
};

struct ImageEmbed {
  std::string target;
  std::string alt;  // empty for the wikilink form
  EmbedSize size;
  bool operator==(const ImageEmbed&) const = default;
};

std::optional<EmbedLine> parse_embed_line(std::string_view text);
std::optional<std::pair<std::string, std::optional<std::string>>> read_embed_target(std::string_view text);
// The target of an audio embed line inside the vault.
std::optional<std::string> read_audio_embed(std::string_view text);
std::optional<ImageEmbed> parse_image_embed(std::string_view text);

// Whether the target's extension (ASCII lowercased) is one of the list.
bool embed_target_extension(std::string_view target, std::span<const std::string_view> extensions);
bool is_media_embed_target(std::string_view target);
// A path inside the vault: not a web or file address, not absolute, no ".." segment.
bool is_vault_relative_target(std::string_view target);
std::optional<std::uint32_t> parse_embed_dimension(std::string_view text);

}  // namespace tovel::markdown

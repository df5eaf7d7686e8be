/*
 * Maps a key source to its stored text and back; parsing compares the whole text exactly, so empty
 * or differently cased input is an error.
 */
#include "components/sync_protocol/key_source.hpp"

#include <string>

namespace tovel::sync {

std::string_view key_source_label(KeySource source) {
  switch (source) {
    case KeySource::Derived: return kDerivedKeySource;
  }
  return kDerivedKeySource;
}

Result<KeySource> parse_key_source(std::string_view text) {
  if (text == kDerivedKeySource) return KeySource::Derived;
  return std::unexpected(
      AppError::io(IoError::with_message(IoErrorKind::Other, "unknown key source " + detail::debug_quote(text))));
}

}  // namespace tovel::sync

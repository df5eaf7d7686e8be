/*
 * Moves the voice settings between the configuration document and a VoiceConfig. Loading starts
 * from the struct's defaults and overrides them with what the section holds, returning the first
 * error instead of a partly filled value. Writing runs as one edit on the document and turns unset
 * optional values into removed keys. Both directions use the same line names and the same
 * trimming, so a blank language is unset either way.
 */
#include "features/voice/recorder/voice_config.hpp"

#include <array>
#include <string_view>

#include "features/settings/section.hpp"
#include "kernel/config/config.hpp"

namespace tovel::voice {

namespace {

constexpr std::array<std::string_view, 7> kFields = {"language", "model",    "transcribe_on_record",
                                                     "live",     "spoken_punctuation", "vad",
                                                     "recording_line"};
// The index in this list is the value of RecordingLine: naming indexes by the enum and loading
// casts the index back, so both orders must change together.
constexpr std::array<std::string_view, 2> kLines = {"above", "below"};

settings::SectionShape voice_shape() { return {"voice", kFields}; }

// Length of a Unicode white-space character at the start of `s`, 0 when there is none.
std::size_t leading_space(std::string_view s) {
  if (s.empty()) return 0;
  const auto c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  auto starts = [&](std::string_view p) { return s.starts_with(p) ? p.size() : 0; };
  // U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
  for (std::string_view p : {"\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
                             "\xE2\x81\x9F", "\xE3\x80\x80"}) {
    if (auto n = starts(p)) return n;
  }
  // U+2000 to U+200A share the bytes E2 80 and differ in the third, 80 to 8A, so one range test
  // covers eleven characters.
  if (s.size() >= 3 && s.starts_with("\xE2\x80") && static_cast<unsigned char>(s[2]) >= 0x80 &&
      static_cast<unsigned char>(s[2]) <= 0x8A)
    return 3;
  return 0;
}

std::size_t trailing_space(std::string_view s) {
  for (std::size_t n : {std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
    // The space must fill the whole tail: for "x a" the last two bytes " a" start with a space of
    // length 1, not 2, so nothing is cut.
    if (s.size() >= n && leading_space(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

}  // namespace

std::string_view recording_line_name(RecordingLine line) { return kLines[static_cast<std::size_t>(line)]; }

std::optional<std::string> trimmed_language(std::string_view text) {
  while (auto n = leading_space(text)) text.remove_prefix(n);
  while (auto n = trailing_space(text)) text.remove_suffix(n);
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

Result<VoiceConfig> load_voice_config(AppState& state) {
  auto view = settings::read_config_section(state, voice_shape());
  if (!view) return std::unexpected(std::move(view.error()));
  VoiceConfig config;
  auto text = [&](std::string_view field) -> Result<std::optional<std::string>> {
    const toml::Value* value = view->find(field);
    // A missing key is an empty optional, not an error; only a value of another type fails.
    if (!value) return std::optional<std::string>();
    if (const std::string* s = value->as_string()) return std::optional<std::string>(*s);
    return std::unexpected(AppError::config(view->field_path(field) + " must be a string, not " +
                                            std::string(settings::value_type_name(*value))));
  };
  auto language = text("language");
  if (!language) return std::unexpected(std::move(language.error()));
  if (*language) config.language = trimmed_language(**language);
  auto model = text("model");
  if (!model) return std::unexpected(std::move(model.error()));
  // Unlike the language, the model is taken as written, without trimming.
  if (*model) config.model = **model;
  for (auto [field, slot] : {std::pair{"transcribe_on_record", &config.transcribe_on_record},
                             {"spoken_punctuation", &config.spoken_punctuation},
                             {"vad", &config.vad}}) {
    // The slot still holds its default here and is passed as the fallback for a missing key.
    auto value = view->boolean(field, *slot);
    if (!value) return std::unexpected(std::move(value.error()));
    *slot = *value;
  }
  // Presence is tested first, because the fallback false would make an unset live look like an
  // explicit no.
  if (view->find("live")) {
    auto live = view->boolean("live", false);
    if (!live) return std::unexpected(std::move(live.error()));
    config.live = *live;
  }
  auto line = view->choice("recording_line", kLines, 0);
  if (!line) return std::unexpected(std::move(line.error()));
  config.recording_line = static_cast<RecordingLine>(*line);
  return config;
}

Result<void> write_voice_config(AppState& state, const VoiceConfig& config) {
  return settings::commit_document_edit(state, [&](toml::Document& doc) -> Result<settings::EditOutcome> {
    auto table = settings::section_table(doc, "voice");
    if (!table) return std::unexpected(std::move(table.error()));
    auto assign = [&](std::string_view field, const std::optional<toml::Value>& value) -> Result<void> {
      if (value) return table->set(field, *value);
      if (auto removed = doc.remove({std::string("voice"), std::string(field)}); !removed) {
        return std::unexpected(config_edit_error(removed.error()));
      }
      return {};
    };
    // Trimmed again, since a caller can fill the struct directly; a language of blanks only is
    // written as a removed key.
    const auto language = config.language ? trimmed_language(*config.language) : std::nullopt;
    const std::pair<std::string_view, std::optional<toml::Value>> keys[] = {
        {"language", language ? std::optional<toml::Value>(*language) : std::nullopt},
        {"model", toml::Value(config.model)},
        {"transcribe_on_record", toml::Value(config.transcribe_on_record)},
        {"live", config.live ? std::optional<toml::Value>(*config.live) : std::nullopt},
        {"spoken_punctuation", toml::Value(config.spoken_punctuation)},
        {"vad", toml::Value(config.vad)},
        {"recording_line", toml::Value(recording_line_name(config.recording_line))},
    };
    for (const auto& [field, value] : keys) {
      // The first key that fails ends the edit with its error, and Changed is not reported.
      if (auto r = assign(field, value); !r) return std::unexpected(std::move(r.error()));
    }
    return settings::EditOutcome::Changed;
  });
}

}  // namespace tovel::voice

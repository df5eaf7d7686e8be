// Which language a transcription uses: the configured one, else the interface language, else the
// system's locales, else English; checked against the engine and resolved with the configured model.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/error/voice_reason.hpp"

namespace tovel {
class AppState;
}

namespace tovel::voice {

class SpeechEngine;

// The step before asking whisper.cpp: trim, cut at the first "-" or "_", lower-case ASCII; only two or
// three letters a to z are a candidate code.
std::optional<std::string> language_code_candidate(std::string_view text);

struct ChosenLanguage {
  bool supported = true;
  std::string text;  // the engine's code, or the configured text when the engine refuses it
  friend bool operator==(const ChosenLanguage&, const ChosenLanguage&) = default;
};

struct LanguageResolution {
  enum class Kind : std::uint8_t {
    Ready,            // text: the language code
    NeedsModel,       // text: the model id (missing or being downloaded)
    LanguagePending,  // text: the language, whose data the engine must obtain first
  };
  Kind kind = Kind::Ready;
  std::string text;
  friend bool operator==(const LanguageResolution&, const LanguageResolution&) = default;
};

ChosenLanguage choose_transcription_language(const SpeechEngine& engine, const std::optional<std::string>& configured,
                                             std::span<const std::string> candidates);

std::expected<LanguageResolution, VoiceReasonSpec> resolve_engine_language(SpeechEngine& engine,
                                                                           const std::optional<std::string>& configured,
                                                                           std::string_view model,
                                                                           std::span<const std::string> candidates);

using LocaleEnv = std::function<std::optional<std::string>(std::string_view)>;

// The system's locales in order of preference: LANGUAGE split at ":", then LC_ALL, LC_MESSAGES and LANG,
// each cut at its first "." or "@", "_" turned into "-", without empty entries or repetitions.
std::vector<std::string> system_locale_candidates(const LocaleEnv& env);

// The candidate of a stored interface language ("en", "es", "fr", "de"), or nothing for "system",
// unset or anything else.
std::optional<std::string> interface_language_candidate(std::optional<std::string_view> stored);

// The candidates: the interface language's tag alone, else the system locales. An unreadable interface
// setting is logged and the system locales are used.
std::vector<std::string> list_interface_locales(AppState& state, const LocaleEnv& env);

}  // namespace tovel::voice

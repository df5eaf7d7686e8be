/*
 * Decides which language a transcription uses and whether the engine is ready for it.
 * choose_transcription_language picks the language, and resolve_engine_language combines that
 * choice with the engine's model check into ready, waiting or refused. The locale functions build
 * ordered lists of language tags from the stored interface language or the environment. Order
 * carries meaning throughout: the first candidate the engine knows wins.
 */
#include "features/voice/engine/language.hpp"

#include <algorithm>

#include "features/settings/appearance.hpp"
#include "features/voice/engine/speech_engine.hpp"
#include "kernel/log/log.hpp"

namespace tovel::voice {

namespace {

constexpr std::string_view kTarget = "tovel::voice::language";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// Reduces a locale tag to a bare lower-case code: " pt_BR " gives "pt", while "english" is too
// long and "e1" has a digit, so both give nothing.
std::optional<std::string> language_code_candidate(std::string_view text) {
  text = trim(text);
  // Without a separator the search gives npos and the whole text is kept. A leading separator
  // leaves an empty text, which the length check refuses.
  text = text.substr(0, text.find_first_of("-_"));
  if (text.size() < 2 || text.size() > 3) return std::nullopt;
  std::string out;
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c < 'a' || c > 'z') return std::nullopt;
    out += c;
  }
  return out;
}

ChosenLanguage choose_transcription_language(const SpeechEngine& engine, const std::optional<std::string>& configured,
                                             std::span<const std::string> candidates) {
  // A configured language is final: if the engine does not know it, the answer is unsupported and
  // the candidates are not tried.
  if (configured) {
    if (auto code = engine.language_id(*configured)) return {true, *code};
    return {false, *configured};
  }
  for (const auto& candidate : candidates) {
    if (auto code = engine.language_id(candidate)) return {true, *code};
  }
  if (auto code = engine.language_id("en")) return {true, *code};
  // English counts as supported even when the engine gives no code for it, so only a configured
  // language can come out as unsupported.
  return {true, "en"};
}

std::expected<LanguageResolution, VoiceReasonSpec> resolve_engine_language(SpeechEngine& engine,
                                                                           const std::optional<std::string>& configured,
                                                                           std::string_view model,
                                                                           std::span<const std::string> candidates) {
  using K = VoiceReasonSpec::Kind;
  const ChosenLanguage chosen = choose_transcription_language(engine, configured, candidates);
  const ModelCheck check = engine.check_model_for_language(chosen.text, model);
  // An unsupported choice takes precedence over whatever the model check found.
  if (!chosen.supported) return std::unexpected(VoiceReasonSpec::with_text(K::UnsupportedLanguage, chosen.text));
  switch (check.kind) {
    case ModelCheck::Kind::LanguageNotAccepted:
      return std::unexpected(VoiceReasonSpec::with_text(K::UnsupportedLanguage, check.text));
    case ModelCheck::Kind::EngineUnavailable:
      return std::unexpected(check.reason);
    case ModelCheck::Kind::LanguagePending:
      return LanguageResolution{LanguageResolution::Kind::LanguagePending, check.text};
    case ModelCheck::Kind::Ready:
      return LanguageResolution{LanguageResolution::Kind::Ready, chosen.text};
    case ModelCheck::Kind::NotReady:
      switch (check.readiness.kind) {
        case ModelReadiness::Kind::Failed:
          return std::unexpected(check.readiness.reason);  // an unknown model is recorded as its reason
        case ModelReadiness::Kind::Ready:
          return LanguageResolution{LanguageResolution::Kind::Ready, chosen.text};
        // A missing model and one still downloading give the same answer, naming the model from
        // the check and not the `model` argument.
        case ModelReadiness::Kind::Missing:
        case ModelReadiness::Kind::Downloading:
          return LanguageResolution{LanguageResolution::Kind::NeedsModel, check.model};
      }
  }
  // Reached only if a kind matches none of the cases above.
  return LanguageResolution{LanguageResolution::Kind::NeedsModel, std::string(model)};
}

// LANGUAGE comes first, as a colon-separated list in order of preference. With LANGUAGE "fr_CA:en"
// and LANG "en_US.UTF-8" the result is fr-CA, en, en-US.
std::vector<std::string> system_locale_candidates(const LocaleEnv& env) {
  std::vector<std::string> out;
  auto add = [&out](std::string_view entry) {
    // Cuts off the encoding and the modifier, so "de_DE@euro" becomes "de-DE". Entries left empty,
    // as between two colons, are dropped.
    entry = entry.substr(0, entry.find_first_of(".@"));
    if (entry.empty()) return;
    std::string tag(entry);
    std::replace(tag.begin(), tag.end(), '_', '-');
    // A repeated tag keeps its first, more preferred place.
    if (std::find(out.begin(), out.end(), tag) == out.end()) out.push_back(std::move(tag));
  };
  if (auto list = env("LANGUAGE")) {
    std::string_view rest = *list;
    while (true) {
      const auto colon = rest.find(':');
      add(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (std::string_view name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (auto value = env(name)) add(*value);
  }
  return out;
}

// Anything other than the four known codes gives nothing, which makes list_interface_locales fall
// back to the system's languages.
std::optional<std::string> interface_language_candidate(std::optional<std::string_view> stored) {
  if (!stored) return std::nullopt;
  if (*stored == "en") return "en-GB";
  if (*stored == "es" || *stored == "fr" || *stored == "de") return std::string(*stored);
  return std::nullopt;
}

// A recognised interface language is returned alone, without the system's languages behind it.
// Failing to read the settings is logged and treated like having no choice stored, so the caller
// gets a list and no error.
std::vector<std::string> list_interface_locales(AppState& state, const LocaleEnv& env) {
  auto appearance = read_appearance_config(state);
  if (!appearance) {
    log::warn(kTarget, "could not read the interface language; following the system",
              {{"error", appearance.error().message()}});
    return system_locale_candidates(env);
  }
  if (appearance->language.kind == StoredLanguage::Kind::Text) {
    if (auto tag = interface_language_candidate(appearance->language.text)) return {*tag};
  }
  return system_locale_candidates(env);
}

}  // namespace tovel::voice

/*
 * Resolves the interface language from the stored appearance setting and the system locales.
 * read_ui_language turns the stored text into a preference and passes it with the caller's locales
 * to pick_ui_language, which leaves the choice to the kernel.
 */
#include "features/settings/ui_language.hpp"

#include "features/settings/appearance.hpp"
#include "kernel/fs/instance_lock.hpp"
#include "kernel/fs/paths.hpp"
#include "kernel/log/log.hpp"

namespace tovel {

namespace {

constexpr std::string_view kTarget = "tovel::settings::ui_language";

}  // namespace

// The kernel resolves the language too (the refusal dialog comes before any settings are read), so
// both share its rule: preference 0 follows the locales, 1 + index picks a language outright.
UiLanguage pick_ui_language(LanguagePreference preference, const std::vector<std::string>& locales) {
  // The cast picks the kernel's overload; passing the enum itself would call this function again.
  // Fr is 3, so 1 + 2, and index 2 is UiLanguage::Fr.
  return static_cast<UiLanguage>(tovel::pick_ui_language(static_cast<std::size_t>(preference), locales));
}

std::vector<std::string> system_locales(const EnvVar& env) {
  // Only the variable lookup is replaced; whatever else Env holds stays that of the process.
  Env lookup = Env::process();
  lookup.var = env;
  return preferred_locales(lookup);
}

std::vector<std::string> system_locales() { return preferred_locales(Env::process()); }

Result<std::pair<LanguagePreference, UiLanguage>> read_ui_language(AppState& state,
                                                                   const std::vector<std::string>& locales) {
  auto appearance = read_appearance_config(state);
  if (!appearance) return std::unexpected(std::move(appearance.error()));
  LanguagePreference preference = LanguagePreference::System;
  const StoredLanguage& stored = appearance->language;
  if (stored.kind != StoredLanguage::Kind::Missing) {
    bool known = false;
    if (stored.kind == StoredLanguage::Kind::Text) {
      for (std::size_t i = 0; i < kLanguagePreferenceNames.size(); ++i) {
        // The match is exact, so "FR" is unknown and falls back to System. The index doubles as
        // the enum value, so the names must keep the enum's order.
        if (stored.text == kLanguagePreferenceNames[i]) {
          preference = static_cast<LanguagePreference>(i);
          known = true;
        }
      }
    }
    if (!known) {
      const std::string value = stored.kind == StoredLanguage::Kind::Text ? stored.text : "a non-string value";
      log::warn(kTarget, "`[appearance] language` is not one of the language tokens; following the system language",
                {{"value", value}, {"tokens", "system, en, es, fr, de"}});
    }
  }
  return std::pair{preference, pick_ui_language(preference, locales)};
}

}  // namespace tovel

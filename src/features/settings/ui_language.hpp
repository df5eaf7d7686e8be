// The interface language: the user's choice in `appearance.language` ("system" or one of the four
// languages the front end carries), resolved against the system locales.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel/config/config.hpp"
#include "kernel/error/error.hpp"
#include "kernel/fs/instance_lock.hpp"

namespace tovel {

enum class LanguagePreference : std::uint8_t { System, En, Es, Fr, De };
enum class UiLanguage : std::uint8_t { EnGb, Es, Fr, De };

inline constexpr std::array<std::string_view, 5> kLanguagePreferenceNames = {"system", "en", "es", "fr", "de"};
// The languages in the order of UiLanguage: the kernel's list, which the refusal dialog uses too.
inline constexpr const auto& kUiLanguageTags = kUiLanguageCodes;

inline std::string_view language_preference_name(LanguagePreference v) {
  return kLanguagePreferenceNames[static_cast<std::size_t>(v)];
}
inline std::string_view ui_language_tag(UiLanguage v) { return kUiLanguageTags[static_cast<std::size_t>(v)]; }

// The language of an explicit preference, or, for system, of the first locale whose language part
// (up to "-", "_", "." or "@") is en, es, fr or de, ignoring ASCII case; en-GB when none is.
UiLanguage pick_ui_language(LanguagePreference preference, const std::vector<std::string>& locales);

// The user's locale tags in order of preference, from LANGUAGE (a ":"-separated list) and then the
// first set of LC_ALL, LC_MESSAGES and LANG; duplicates and empty entries are left out.
using EnvVar = std::function<std::optional<std::string>(std::string_view)>;
std::vector<std::string> system_locales(const EnvVar& env);
// The same from this process's environment.
std::vector<std::string> system_locales();

// The stored preference and the language it resolves to. A stored value that is not one of the
// five tokens counts as system and is logged as a warning on every read that meets it.
Result<std::pair<LanguagePreference, UiLanguage>> read_ui_language(AppState& state,
                                                                   const std::vector<std::string>& locales);

}  // namespace tovel

// The navigation guard: a web view may only show the application's own origin.
#pragma once

#include <string_view>

namespace tovel::shell {

// The scheme under which the shell serves the embedded front end.
inline constexpr std::string_view kAppScheme = "tovel";
inline constexpr std::string_view kLogTargetNavigation = "tovel::features::navigation";

// True when `url` has exactly the application scheme, the host "localhost" and no port; path,
// query and fragment do not matter. A URL that does not parse is refused.
bool navigation_allowed(std::string_view url);

// The hook the shell consults before a web view navigates: allows or refuses, logging a refusal
// with the web view's label and the URL's scheme only (never the rest of the URL).
bool guard_navigation(std::string_view webview_label, std::string_view url);

// The scheme of a URL ("" when it has none), as written in the refusal record.
std::string_view url_scheme(std::string_view url);

}  // namespace tovel::shell

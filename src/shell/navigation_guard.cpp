/*
 * Decides whether a web view may go to an address, and logs refusals. guard_navigation() asks
 * navigation_allowed(), which parses the whole URL with GLib, and uses the simpler url_scheme()
 * only to name the scheme in the record.
 */
#include "shell/navigation_guard.hpp"

#include <glib.h>

#include <string>

#include "kernel/log/log.hpp"

namespace tovel::shell {

bool navigation_allowed(std::string_view url) {
  const std::string text(url);
  GError* error = nullptr;
  GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NON_DNS, &error);
  if (!uri) {
    g_error_free(error);
    return false;
  }
  const char* scheme = g_uri_get_scheme(uri);
  const char* host = g_uri_get_host(uri);
  const bool allowed = scheme && std::string_view(scheme) == kAppScheme && host &&
                       std::string_view(host) == "localhost" && g_uri_get_port(uri) == -1;
  // `scheme` and `host` point into `uri`, so the comparison has to come before this release.
  g_uri_unref(uri);
  return allowed;
}

// The result is a view into `url` and lives no longer than its text. "mailto:x" gives "mailto";
// "/a:b" gives nothing.
std::string_view url_scheme(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return {};
  const std::string_view scheme = url.substr(0, colon);
  // RFC 3986: a scheme is a letter followed by letters, digits, "+", "-" or ".".
  if (scheme.empty() || !g_ascii_isalpha(scheme[0])) return {};
  for (char c : scheme) {
    if (!g_ascii_isalnum(c) && c != '+' && c != '-' && c != '.') return {};
  }
  return scheme;
}

bool guard_navigation(std::string_view webview_label, std::string_view url) {
  if (navigation_allowed(url)) return true;
  log::warn(kLogTargetNavigation, "refused a navigation away from the app",
            {{"label", webview_label}, {"scheme", url_scheme(url)}});
  return false;
}

}  // namespace tovel::shell

/*
 * Builds the policy text from a fixed table of directives, with only "script-src" varying by the
 * caller's hashes.
 */
#include "shell/csp.hpp"

#include <utility>

namespace tovel::shell {

std::string content_security_policy(const std::vector<std::string>& inline_script_hashes) {
  const std::string asset_origin(kAssetHttpOrigin);
  const std::string ipc_origin(kIpcHttpOrigin);
  std::string script_src = "'self' 'wasm-unsafe-eval'";
  // Hash sources must stand in single quotes: "sha256-abc" becomes 'sha256-abc' after
  // 'wasm-unsafe-eval'.
  for (const auto& hash : inline_script_hashes) script_src += " '" + hash + "'";
  const std::pair<const char*, std::string> directives[] = {
      {"default-src", "'self'"},
      {"img-src", "'self' data: asset: " + asset_origin},
      {"media-src", "blob:"},
      {"style-src", "'self' 'unsafe-inline'"},
      {"script-src", script_src},
      {"worker-src", "'self'"},
      {"connect-src", "'self' ipc: " + ipc_origin + " asset: " + asset_origin},
      {"font-src", "'self'"},
      {"object-src", "'none'"},
      {"base-uri", "'none'"},
      {"form-action", "'none'"},
  };
  std::string out;
  for (const auto& [name, sources] : directives) {
    // The separator goes before each directive but the first, so the text has no trailing "; ".
    if (!out.empty()) out += "; ";
    out += name;
    out += ' ';
    out += sources;
  }
  return out;
}

}  // namespace tovel::shell

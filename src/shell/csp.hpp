// The content security policy of the application's pages.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tovel::shell {

// The http origins under which a platform that needs them would serve the asset and IPC protocols.
inline constexpr std::string_view kAssetHttpOrigin = "http://asset.localhost";
inline constexpr std::string_view kIpcHttpOrigin = "http://ipc.localhost";

// The policy, its directives in fixed order joined by "; ". `inline_script_hashes` ("sha256-…")
// extend "script-src" for a page with inline scripts; "style-src" is never extended, so its
// 'unsafe-inline' keeps its effect.
std::string content_security_policy(const std::vector<std::string>& inline_script_hashes = {});

}  // namespace tovel::shell

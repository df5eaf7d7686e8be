#pragma once
// The names the browser and this program agree on: the native-messaging host
// name (the manifest is "<name>.json", the data-root pointer "<name>.data-root")
// and the web clipper extension's id.

#include <string_view>

namespace tovel::clipper {

inline constexpr std::string_view kClipperHostName = "app.tovel.clipper";
inline constexpr std::string_view kClipperExtensionId = "clipper@tovel.app";

}  // namespace tovel::clipper

// Save-dialog destinations: paths as written, local file URLs as their paths, anything else refused.
#include <gtest/gtest.h>

#include "kernel/fs/fs.hpp"

namespace tovel {
namespace {

TEST(ParseDestination, PathsAndLocalFileUrls) {
  // A file URL gives its decoded path: %20 becomes a space, the scheme may be in any case, and
  // localhost counts as no host. Spaces cannot be part of a scheme, so "not a url: at all" is a
  // plain path.
  const std::pair<std::string_view, std::string_view> accepted[] = {
      {"/home/me/a.png", "/home/me/a.png"},
      {"relative/a.png", "relative/a.png"},
      {"file:///home/me/a.png", "/home/me/a.png"},
      {"file:///home/me/my%20pic.png", "/home/me/my pic.png"},
      {"FILE:///x.png", "/x.png"},
      {"file://localhost/x.png", "/x.png"},
      {"C:\\Users\\me\\a.png", "C:\\Users\\me\\a.png"},  // a one-letter scheme is a drive letter
      {"c:/a.png", "c:/a.png"},
      {"not a url: at all", "not a url: at all"},
  };
  for (const auto& [text, path] : accepted) {
    const auto parsed = parse_destination(text);
    ASSERT_TRUE(parsed) << text << ": " << parsed.error().message();
    EXPECT_EQ(parsed->native(), path) << text;
  }
  // server is another machine, ftp is too long to be a drive letter, and %00 would decode to a
  // NUL, which no path can hold.
  for (std::string_view text : {"https://x/y", "file://server/a.png", "mailto:me@example.org", "ftp:a.png",
                                "file:///a%00b.png"}) {
    const auto parsed = parse_destination(text);
    ASSERT_FALSE(parsed) << text;
    // The message repeats the input undecoded.
    EXPECT_EQ(parsed.error().message(), "invalid path: not a file path or file URL: " + std::string(text));
  }
}

}  // namespace
}  // namespace tovel

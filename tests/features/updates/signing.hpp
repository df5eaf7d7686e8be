// Keys and signatures made at test time with the minisign tool, so the verifier is checked against
// what the reference signer writes.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "features/updates/minisign/minisign.hpp"
#include "support.hpp"

namespace tovel::testing {

class SigningKey {
 public:
  // A new key pair without a password in `folder`.
  explicit SigningKey(const std::filesystem::path& folder)
      : public_path_(folder / "key.pub"), secret_path_(folder / "key.sec") {
    const std::string command = "minisign -G -W -f -p '" + public_path_.string() + "' -s '" + secret_path_.string() +
                                "' >/dev/null 2>&1";
    ok_ = std::system(command.c_str()) == 0;
  }

  bool ok() const { return ok_; }
  std::string public_file() const { return read_text(public_path_); }
  // Base64 of the public-key file, as the updater's configuration carries it.
  std::string public_key_config() const { return base64(public_file()); }

  // Signs `file` (prehashed unless `legacy`) and answers the signature file's text.
  std::string sign(const std::filesystem::path& file, bool legacy = false,
                   std::string_view trusted = "timestamp:1\tfile:update") const {
    const auto signature = file.string() + ".minisig";
    const std::string command = "minisign -S " + std::string(legacy ? "-l " : "") + "-s '" + secret_path_.string() +
                                "' -m '" + file.string() + "' -x '" + signature + "' -t '" + std::string(trusted) +
                                "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    auto text = read_text(signature);
    std::filesystem::remove(signature);
    return text;
  }

  static std::string base64(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
      const unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                         static_cast<unsigned char>(bytes[i + 2]);
      out += {kAlphabet[n >> 18], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63], kAlphabet[n & 63]};
    }
    if (i + 1 == bytes.size()) {
      const unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
      out += {kAlphabet[n >> 18], kAlphabet[(n >> 12) & 63], '=', '='};
    } else if (i + 2 == bytes.size()) {
      const unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
      out += {kAlphabet[n >> 18], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63], '='};
    }
    return out;
  }

 private:
  std::filesystem::path public_path_;
  std::filesystem::path secret_path_;
  bool ok_ = false;
};

}  // namespace tovel::testing

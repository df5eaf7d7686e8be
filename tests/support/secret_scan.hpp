#pragma once
// Looks for secrets where they must never be: in any file under a folder, and in captured log
// lines. Each secret is searched raw, as hexadecimal in either case, and in both base64 alphabets
// (with and without padding); a text secret is also searched as it is.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace tovel::testing {

inline std::string hex_of(std::string_view bytes, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

inline std::string base64_of(std::string_view bytes, bool url, bool pad) {
  const char* table = url ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                          : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += table[(v >> s) & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    if (rest == 2) out += table[(v >> 6) & 63];
    if (pad) out.append(3 - rest, '=');
  }
  return out;
}

// Every form a secret is searched in. Encoded forms of very short secrets would match by chance,
// so secrets are expected to be at least 8 bytes.
inline std::vector<std::string> secret_forms(std::string_view secret) {
  std::vector<std::string> forms{std::string(secret), hex_of(secret, false), hex_of(secret, true)};
  for (bool url : {false, true}) {
    // Without padding the last group may differ; the full groups are what any encoder writes.
    std::string unpadded = base64_of(secret, url, false);
    forms.push_back(unpadded.substr(0, unpadded.size() / 4 * 4));
  }
  return forms;
}

struct SecretFinding {
  std::string where;  // file path or "log"
  std::size_t secret = 0;  // index into the secrets given
};

inline std::vector<SecretFinding> scan_text(std::string_view where, std::string_view text,
                                            const std::vector<std::string>& secrets) {
  std::vector<SecretFinding> out;
  for (std::size_t i = 0; i < secrets.size(); ++i) {
    for (const std::string& form : secret_forms(secrets[i])) {
      if (!form.empty() && text.find(form) != std::string_view::npos) {
        out.push_back({std::string(where), i});
        break;
      }
    }
  }
  return out;
}

// Every regular file under `folder` (a missing folder has none).
inline std::vector<SecretFinding> scan_folder(const std::filesystem::path& folder,
                                              const std::vector<std::string>& secrets) {
  std::vector<SecretFinding> out;
  std::error_code ec;
  if (!std::filesystem::exists(folder, ec)) return out;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    for (auto& found : scan_text(it->path().string(), bytes, secrets)) out.push_back(std::move(found));
  }
  return out;
}

}  // namespace tovel::testing

/*
 * Parses minisign keys and signature files and checks them with libsodium. The base64 entry point
 * decodes and hands over to verify_minisign; that and the file variant share parse_signature for
 * the format and check_signatures for the cryptography, differing only in how they obtain the
 * message. Verification failures pass through refuse, which logs the particular reason and answers
 * one fixed text. Key parsing and base64 decoding return their own messages instead.
 */
#include "features/updates/minisign/minisign.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>

#include <cstring>
#include <vector>

#include "kernel/fs/fs.hpp"
#include "kernel/log/log.hpp"

namespace tovel::updates {

namespace {

constexpr std::string_view kTarget = "tovel::features::updates::minisign";
constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";
// 1 MiB for each read.
constexpr std::size_t kReadBytes = 1 << 20;

// sodium_init returns 0 the first time, 1 when already initialised and -1 on failure, so both
// non-negative values count as ready. The static local runs it once, even with several threads,
// and remembers a failure.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Lines split at line feeds; one final line feed ends the last line, a carriage return is refused.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into the text passed in, which must outlive them. "a\nb\n" gives two lines,
  // but "a\nb\n\n" gives three, which the exact line counts of the callers then refuse.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::expected<void, std::string> refuse(std::string_view why) {
  log::debug(kTarget, "a signature was refused", {{"reason", why}});
  return std::unexpected(std::string(kSignatureRefused));
}

}  // namespace

std::expected<std::string, std::string> decode_base64(std::string_view text) {
  if (!sodium_ready()) return std::unexpected(std::string("the signature library could not start"));
  // Room for the whole groups plus a spare one: 8 characters reserve 9 bytes and decode to at most
  // 6. The string is cut to the real length afterwards.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium stops at the first foreign character and still reports
  // success, so the end must be compared with the end of the text to refuse trailing characters.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::unexpected(std::string("not base64"));
  }
  out.resize(length);
  return out;
}

std::expected<MinisignKey, std::string> parse_minisign_key_file(std::string_view text) {
  const auto lines = lines_of(text);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) {
    return std::unexpected(std::string("the public key is not a minisign public-key file"));
  }
  auto raw = decode_base64(lines[1]);
  // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key, which gives the offsets
  // 2 and 10 below. The size is checked first so that the copies stay inside the buffer.
  if (!raw || raw->size() != 42 || !raw->starts_with("Ed")) {
    return std::unexpected(std::string("the public key is not an Ed25519 minisign key"));
  }
  MinisignKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.public_key.data(), raw->data() + 10, 32);
  return key;
}

std::expected<MinisignKey, std::string> parse_minisign_key_config(std::string_view base64_file) {
  auto file = decode_base64(base64_file);
  if (!file) return std::unexpected(std::string("the public key is not base64 of a public-key file"));
  return parse_minisign_key_file(*file);
}

namespace {

// A signature file taken apart; `signature` and `global` are 64 bytes each.
struct ParsedSignature {
  // True for "ED", where the signed message is the file's hash and not the file.
  bool prehashed = false;
  // Only the Ed25519 signature, without the algorithm and key id that precede it on its line.
  std::string signature;
  std::string global;
  // The comment without its "trusted comment: " prefix, because the global signature covers it in
  // that form.
  std::string trusted;
};

// Checks form and key id only; a result proves nothing until check_signatures has accepted it. The
// sizes are tested before the fixed offsets are read.
std::expected<ParsedSignature, std::string> parse_signature(const MinisignKey& key, std::string_view signature_file) {
  if (!sodium_ready()) return std::unexpected(std::string("the signature library could not start"));
  const auto lines = lines_of(signature_file);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return std::unexpected(std::string("the signature file does not have its four lines"));
  }
  auto signature = decode_base64(lines[1]);
  // 2 bytes of algorithm, 8 of key id and 64 of signature make 74; the signature therefore starts
  // at byte 10.
  if (!signature || signature->size() != 74) {
    return std::unexpected(std::string("the signature line is not 74 bytes of base64"));
  }
  auto global = decode_base64(lines[3]);
  if (!global || global->size() != crypto_sign_BYTES) {
    return std::unexpected(std::string("the global signature is not 64 bytes of base64"));
  }
  const std::string_view algorithm(signature->data(), 2);
  if (algorithm != "ED" && algorithm != "Ed") return std::unexpected(std::string("the signature's algorithm is unknown"));
  // A different id means another signing key, which gives the log a clearer reason than a failed
  // verification would.
  if (std::memcmp(signature->data() + 2, key.key_id.data(), key.key_id.size()) != 0) {
    return std::unexpected(std::string("the signature was made with another key"));
  }
  return ParsedSignature{algorithm == "ED", signature->substr(10), std::move(*global),
                         std::string(lines[2].substr(kTrusted.size()))};
}

// Checks the file's signature over `message` (the file, or its BLAKE2b-512 hash) and the global one.
std::expected<void, std::string> check_signatures(const MinisignKey& key, const ParsedSignature& parsed,
                                                  const unsigned char* message, std::size_t message_size) {
  const auto* sig = reinterpret_cast<const unsigned char*>(parsed.signature.data());
  if (crypto_sign_verify_detached(sig, message, message_size, key.public_key.data()) != 0) {
    return refuse("the file's signature does not verify");
  }
  // The global signature covers the 64 signature bytes followed directly by the comment text. This
  // ties the comment to this signature, so a comment taken from another release does not verify.
  // The untrusted comment is covered by neither signature.
  const std::string signed_comment = parsed.signature + parsed.trusted;
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(parsed.global.data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()), signed_comment.size(),
                                  key.public_key.data()) != 0) {
    return refuse("the trusted comment's signature does not verify");
  }
  return {};
}

}  // namespace

std::expected<void, std::string> verify_minisign(const MinisignKey& key, std::span<const std::uint8_t> data,
                                                 std::string_view signature_file) {
  auto parsed = parse_signature(key, signature_file);
  if (!parsed) return refuse(parsed.error());
  if (!parsed->prehashed) return check_signatures(key, *parsed, data.data(), data.size());
  // 64 bytes, the longest BLAKE2b output. The length is part of what was signed, so it has to
  // match the hash in verify_minisign_file.
  unsigned char hash[crypto_generichash_BYTES_MAX];
  if (crypto_generichash(hash, sizeof hash, data.data(), data.size(), nullptr, 0) != 0) {
    return refuse("the file could not be hashed");
  }
  return check_signatures(key, *parsed, hash, sizeof hash);
}

// The signature file is parsed before the data file is opened, so a malformed signature or a
// foreign key costs no reading.
std::expected<void, std::string> verify_minisign_file(const MinisignKey& key, const std::filesystem::path& path,
                                                      std::string_view signature_file) {
  auto parsed = parse_signature(key, signature_file);
  if (!parsed) return refuse(parsed.error());
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return refuse("the file cannot be read");
  if (!parsed->prehashed) {
    // The legacy form signs the file itself, so it is checked whole.
    std::vector<std::uint8_t> whole;
    std::vector<std::uint8_t> buffer(kReadBytes);
    for (;;) {
      const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return refuse("the file cannot be read");
      if (n == 0) break;
      // Only the n bytes just read are appended; the rest of the buffer may hold bytes of an
      // earlier read.
      whole.insert(whole.end(), buffer.begin(), buffer.begin() + n);
    }
    return check_signatures(key, *parsed, whole.data(), whole.size());
  }
  // The prehashed form is hashed as the file is read, in pieces.
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::vector<std::uint8_t> buffer(kReadBytes);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return refuse("the file cannot be read");
    if (n == 0) break;
    crypto_generichash_update(&state, buffer.data(), static_cast<unsigned long long>(n));
  }
  unsigned char hash[crypto_generichash_BYTES_MAX];
  crypto_generichash_final(&state, hash, sizeof hash);
  return check_signatures(key, *parsed, hash, sizeof hash);
}

std::expected<void, std::string> verify_minisign_base64(const MinisignKey& key, std::span<const std::uint8_t> data,
                                                        std::string_view signature_base64) {
  auto file = decode_base64(signature_base64);
  // The decoder's own message is replaced, so the caller sees the same refusal as for a bad
  // signature.
  if (!file) return refuse("the signature is not base64 of a signature file");
  return verify_minisign(key, data, *file);
}

}  // namespace tovel::updates

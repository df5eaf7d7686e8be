#include "components/sync_protocol/password_kdf.hpp"

#include <argon2.h>
#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/stringpiece.h>

#include <cstdlib>
#include <limits>
#include <optional>

#include "components/sync_protocol/kdf.hpp"
#include "components/sync_protocol/labels.hpp"
#include "components/sync_protocol/sha256.hpp"
#include "components/unicode/unicode.hpp"

namespace tovel::sync_protocol {
namespace {

constexpr KdfParams kKdfTable[] = {
    {19456, 2, 1},  // version 1
};

constexpr const char* kTagPrk = "a 32-byte Argon2 tag is a valid SHA-256 PRK";

std::unexpected<KdfError> invalid_parameters() {
  return std::unexpected(KdfError{KdfError::Kind::InvalidParameters, 0});
}

// Argon2's working memory: 64-byte aligned and wiped before it goes back.
int allocate_wiped(std::uint8_t** memory, std::size_t bytes) {
  const std::size_t rounded = (bytes + 63) / 64 * 64;
  *memory = static_cast<std::uint8_t*>(std::aligned_alloc(64, rounded));
  return *memory == nullptr ? ARGON2_MEMORY_ALLOCATION_ERROR : ARGON2_OK;
}

void free_wiped(std::uint8_t* memory, std::size_t bytes) {
  if (memory == nullptr) return;
  wipe(memory, bytes);
  std::free(memory);
}

bool params_valid(const KdfParams& p) {
  return p.lanes >= 1 && p.lanes <= 0xFFFFFF && p.passes >= 1 && p.memory_kib >= 8 &&
         p.memory_kib / 8 >= p.lanes;
}

// The password in NFC. Most passwords already are, and are used in place; otherwise
// the normalised copy lives in a buffer that is wiped when dropped.
class NormalizedSecret {
 public:
  NormalizedSecret(const NormalizedSecret&) = delete;
  NormalizedSecret& operator=(const NormalizedSecret&) = delete;
  ~NormalizedSecret() { wipe(buffer_.data(), buffer_.size()); }

  static std::optional<NormalizedSecret> of(std::string_view text) {
    // ICU measures text in 32-bit lengths; a longer password would be cut short.
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status) || nfc == nullptr) return std::nullopt;
    const icu::StringPiece piece(text.data(), static_cast<std::int32_t>(text.size()));
    NormalizedSecret out;
    if (nfc->isNormalizedUTF8(piece, status) && U_SUCCESS(status)) {
      out.view_ = ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
      return out;
    }
    status = U_ZERO_ERROR;
    // NFC grows UTF-8 text at most threefold; the sink never reallocates, so no
    // stray copy of the password is left in freed memory.
    out.buffer_.resize(text.size() * 3 + 16);
    icu::CheckedArrayByteSink sink(reinterpret_cast<char*>(out.buffer_.data()),
                                   static_cast<std::int32_t>(out.buffer_.size()));
    nfc->normalizeUTF8(0, piece, sink, nullptr, status);
    if (U_FAILURE(status) || sink.Overflowed()) return std::nullopt;
    out.view_ = ByteView(out.buffer_.data(), static_cast<std::size_t>(sink.NumberOfBytesWritten()));
    return out;
  }

  NormalizedSecret(NormalizedSecret&& other) noexcept = default;
  ByteView bytes() const { return view_; }

 private:
  NormalizedSecret() = default;
  Bytes buffer_;
  ByteView view_;
};

}  // namespace

std::string KdfError::message() const {
  if (kind == Kind::UnknownVersion) {
    return "this app does not know KDF version " + std::to_string(version);
  }
  return "invalid Argon2 KDF parameters";
}

std::expected<KdfParams, KdfError> kdf_params(std::uint8_t version) {
  if (version >= 1 && version <= std::size(kKdfTable)) return kKdfTable[version - 1];
  return std::unexpected(KdfError{KdfError::Kind::UnknownVersion, version});
}

std::expected<Key32, KdfError> argon2id_32(const Argon2Input& in) {
  if (!params_valid(in.params)) return invalid_parameters();
  // Argon2 takes 32-bit lengths: a longer input must be refused, not silently cut short.
  for (const ByteView input : {in.password, in.salt, in.secret, in.associated}) {
    if (input.size() > std::numeric_limits<std::uint32_t>::max()) return invalid_parameters();
  }
  Key32 tag;
  argon2_context ctx{};
  ctx.out = tag.writable().data();
  ctx.outlen = static_cast<std::uint32_t>(tag.size());
  // libargon2 takes non-const pointers but only reads password, salt, secret and
  // associated data unless asked to clear them, which we do not ask.
  ctx.pwd = const_cast<std::uint8_t*>(in.password.data());
  ctx.pwdlen = static_cast<std::uint32_t>(in.password.size());
  ctx.salt = const_cast<std::uint8_t*>(in.salt.data());
  ctx.saltlen = static_cast<std::uint32_t>(in.salt.size());
  ctx.secret = const_cast<std::uint8_t*>(in.secret.data());
  ctx.secretlen = static_cast<std::uint32_t>(in.secret.size());
  ctx.ad = const_cast<std::uint8_t*>(in.associated.data());
  ctx.adlen = static_cast<std::uint32_t>(in.associated.size());
  ctx.t_cost = in.params.passes;
  ctx.m_cost = in.params.memory_kib;
  ctx.lanes = in.params.lanes;
  ctx.threads = in.params.lanes;
  ctx.version = ARGON2_VERSION_13;
  ctx.allocate_cbk = allocate_wiped;
  ctx.free_cbk = free_wiped;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  if (argon2_ctx(&ctx, Argon2_id) != ARGON2_OK) return invalid_parameters();
  return tag;
}

std::string normalize_account_email(std::string_view email) {
  return unicode::to_nfc(unicode::trim_white_space(email));
}

std::expected<AccountKeys, KdfError> derive_account_keys(std::string_view email, std::string_view password,
                                                         std::uint8_t version, ByteView context) {
  const auto params = kdf_params(version);
  if (!params) return std::unexpected(params.error());

  const Hash salt = Sha256().update(labels::kEmailSalt).update(normalize_account_email(email)).finish();
  const auto normalized = NormalizedSecret::of(password);
  if (!normalized) return invalid_parameters();

  const auto tag = argon2id_32(Argon2Input{normalized->bytes(), salt, {}, {}, *params});
  if (!tag) return std::unexpected(tag.error());
  // `tag` is wiped when it goes out of scope.
  return AccountKeys{
      derive_labelled(*tag, labels::kKdfAuthHash, context, kTagPrk),
      derive_labelled(*tag, labels::kKdfWrappingKey, {}, kTagPrk),
      derive_labelled(*tag, labels::kKdfAttestation, {}, kTagPrk),
  };
}

}  // namespace tovel::sync_protocol

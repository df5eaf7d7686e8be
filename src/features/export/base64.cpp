#include <sodium.h>

#include "features/export/producer.hpp"

namespace tovel::exports {

std::string encode_base64(std::string_view bytes) {
  const std::size_t n = base64_length(bytes.size());
  std::string out(n + 1, '\0');  // room for the terminator libsodium writes
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(n);
  return out;
}

}  // namespace tovel::exports

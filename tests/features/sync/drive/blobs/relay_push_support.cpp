#include "relay_push_support.hpp"

namespace tovel::sync_testing {

sync::PushRegistryBatch plain_relay_push(sync::RelayVaultContext& context, const sync::VaultId& vault,
                                         std::vector<std::size_t>* sizes) {
  using namespace sync;
  return [&context, vault, sizes](const std::vector<batch::PageRequest>& pages,
                                  std::uint64_t at) -> Result<ArmedPushAnswer> {
    if (sizes) sizes->push_back(pages.front().upload.size());
    for (int attempt = 0; attempt < 3; ++attempt) {
      batch::BatchRequest request;
      request.vault = vault;
      request.mode.value = batch::BatchMode::Push{at};
      request.pages = pages;
      auto answer = post_sync_batch(context, request);
      if (!answer) return std::unexpected(std::move(answer.error()));
      if (answer->verdict == batch::BatchVerdict::Ok) return ArmedPushAnswer{std::move(*answer), at};
      if (answer->verdict != batch::BatchVerdict::PushWithheld || !answer->registry_seq || *answer->registry_seq <= at) {
        break;
      }
      at = *answer->registry_seq;
    }
    return std::unexpected(AppError::sync("push not accepted"));
  };
}

std::string hex_text(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

}  // namespace tovel::sync_testing

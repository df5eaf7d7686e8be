// The batch exchange, POST /sync, which every sync round makes: one request out, the relay's answer
// read whole or refused whole, the round's meter counted and its work-left mark set when data moved.
// Also the small operations around it: the registry page's version vector, one page's result out
// of an answer, the generic verdict judgement, and the error for a refusal this build predates.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "features/sync/client/batch/batch_types.hpp"
#include "features/sync/client/round_clock.hpp"
#include "features/sync/relay/relay_runner.hpp"

namespace tovel::sync {

inline constexpr std::size_t kBatchReplyCap = 67'595'296;
inline constexpr std::size_t kConflictBodyCap = 1'048'576;

// The write capability as the 64 hex digits of its header, formatted once per call and wiped when
// the call ends; kept in the object itself so that no copy of it is left on the heap.
class CapabilityHeaderText {
 public:
  explicit CapabilityHeaderText(std::span<const std::uint8_t, 32> capability);
  ~CapabilityHeaderText();
  CapabilityHeaderText(const CapabilityHeaderText&) = delete;
  CapabilityHeaderText& operator=(const CapabilityHeaderText&) = delete;
  std::string_view view() const { return {text_.data(), text_.size()}; }

 private:
  std::array<char, 64> text_{};
};

// What every vault-scoped relay operation of a round takes. The caller holds `client` under the
// relay client lock for the round; the capability is wiped when the context is dropped.
struct RelayVaultContext {
  RelayClient& client;
  RoundClock& round;
  std::array<std::uint8_t, 32> write_capability{};
  std::optional<RootId> root;
  RelayPacing pacing;

  RelayVaultContext(RelayClient& c, RoundClock& r, std::span<const std::uint8_t, 32> capability,
                    std::optional<RootId> vault_root, RelayPacing pace = {});
  ~RelayVaultContext();
  RelayVaultContext(const RelayVaultContext&) = delete;
  RelayVaultContext& operator=(const RelayVaultContext&) = delete;
};

// The request headers of a vault-scoped operation: bearer, protocol, vault root and, when given,
// the write capability.
void add_vault_headers(RelayHttpRequest& request, const RelayVaultContext& context, const std::string& bearer,
                       const CapabilityHeaderText* write);

// Whether an answer shows data moved between this device and the relay.
bool batch_moved_data(const batch::BatchResponse& response);

std::expected<batch::BatchResponse, AppError> post_sync_batch(RelayVaultContext& context,
                                                              const batch::BatchRequest& request);

// The relay's version vector of the registry page, through a targeted ask for the all-zero page.
std::expected<VersionVector, AppError> post_sync_batch_checked(RelayVaultContext& context, const VaultId& vault);

// The first result for the page, or the omitted-page error.
std::expected<std::reference_wrapper<const batch::PageResult>, AppError> find_page_result(
    std::span<const batch::PageResult> results, const PageId& page);

// A refusal whose reason names nothing this build knows: `RelayRefused` with the sentence cut to
// 256 bytes (logged at info), or the unreadable error when there is no sentence worth the name.
AppError unrecognised_refusal_error(const std::optional<std::string>& sentence);

// The generic judgement of an answer's verdict; the page results are not looked at.
std::expected<void, AppError> check_batch_verdict(const batch::BatchResponse& response);

}  // namespace tovel::sync

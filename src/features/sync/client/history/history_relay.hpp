// The relay as the history lane sees it: the batch exchange, the round's time budget, and the six
// history blob operations. A refusal the lane acts on (a full quota, a blob named differently, the
// reset window, …) comes back as a value beside the result, never as a failure of the round.
#pragma once

#include <expected>
#include <string>
#include <variant>

#include "features/sync/client/batch/batch_exchange.hpp"
#include "features/sync/client/history/history_frames.hpp"

namespace tovel::sync {

struct HistoryDone {
  friend bool operator==(const HistoryDone&, const HistoryDone&) = default;
};
struct HistorySessionResponse {
  std::string token;
  friend bool operator==(const HistorySessionResponse&, const HistorySessionResponse&) = default;
};

template <class T>
using HistoryAnswer = std::expected<std::variant<T, HistoryBlobRefusal>, AppError>;

class HistoryRelay {
 public:
  virtual ~HistoryRelay() = default;
  virtual std::expected<batch::BatchResponse, AppError> post_batch(const batch::BatchRequest& request) = 0;
  virtual bool budget_spent() const = 0;
  virtual HistoryAnswer<HistoryDone> put_history_blob(const VaultId& vault, const sync_protocol::Id16& blob,
                                                      sync_protocol::ByteView body) = 0;
  virtual HistoryAnswer<std::string> open_history_session(const VaultId& vault, const sync_protocol::Id16& blob,
                                                          std::uint64_t total_len, const sync_protocol::Hash& sha256,
                                                          const sync_protocol::Nonce& nonce) = 0;
  virtual HistoryAnswer<HistoryDone> put_history_part(const VaultId& vault, const sync_protocol::Id16& blob,
                                                      std::string_view token, std::uint64_t offset,
                                                      sync_protocol::ByteView part) = 0;
  virtual HistoryAnswer<HistoryCommitOutcome> commit_history_blob(const VaultId& vault, const sync_protocol::Id16& blob,
                                                                  std::string_view token) = 0;
  virtual HistoryAnswer<HistoryFrame> get_history_frame(const VaultId& vault, const sync_protocol::Id16& blob,
                                                        std::uint64_t offset) = 0;
  virtual HistoryAnswer<HistoryDone> delete_history_blob(const VaultId& vault, const sync_protocol::Id16& blob) = 0;
};

// "/vaults/<vault>/history-blobs/<blob>" and the suffix.
std::string history_blob_path(const sync_protocol::Id16& vault, const sync_protocol::Id16& blob,
                              std::string_view suffix);

// Elapsed time since the round began at least its limit; a clock reading before the start counts
// as no time elapsed.
bool budget_spent(const RoundClock& round);

// The real one, on the leg's vault context.
class RelayHistory final : public HistoryRelay {
 public:
  explicit RelayHistory(RelayVaultContext& context) : context_(context) {}
  std::expected<batch::BatchResponse, AppError> post_batch(const batch::BatchRequest& request) override;
  bool budget_spent() const override;
  HistoryAnswer<HistoryDone> put_history_blob(const VaultId& vault, const sync_protocol::Id16& blob,
                                              sync_protocol::ByteView body) override;
  HistoryAnswer<std::string> open_history_session(const VaultId& vault, const sync_protocol::Id16& blob,
                                                  std::uint64_t total_len, const sync_protocol::Hash& sha256,
                                                  const sync_protocol::Nonce& nonce) override;
  HistoryAnswer<HistoryDone> put_history_part(const VaultId& vault, const sync_protocol::Id16& blob,
                                              std::string_view token, std::uint64_t offset,
                                              sync_protocol::ByteView part) override;
  HistoryAnswer<HistoryCommitOutcome> commit_history_blob(const VaultId& vault, const sync_protocol::Id16& blob,
                                                          std::string_view token) override;
  HistoryAnswer<HistoryFrame> get_history_frame(const VaultId& vault, const sync_protocol::Id16& blob,
                                                std::uint64_t offset) override;
  HistoryAnswer<HistoryDone> delete_history_blob(const VaultId& vault, const sync_protocol::Id16& blob) override;

 private:
  RelayVaultContext& context_;
};

}  // namespace tovel::sync

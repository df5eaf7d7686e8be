/*
 * Stands in for a relay connection in code that needs one but should get no answer: a call returns
 * an error at once, ignores its arguments and keeps no state. The blob, session, part, commit,
 * frame and delete calls share one helper for that error, while the batch call builds it in its
 * own result type. A derived type replaces single calls, and the rest go on failing.
 */
#pragma once
// A history relay that is never reached: every operation fails and the budget never runs out.
// Tests and benchmarks override the operations they script.
#include "features/sync/client/history/history_relay.hpp"

namespace tovel::sync::history_lane::lane_testing {

struct OfflineHistoryRelay : HistoryRelay {
  // Callers name the payload type themselves, since nothing in the empty argument list lets the
  // compiler deduce it.
  template <class T>
  static HistoryAnswer<T> offline() {
    return std::unexpected(AppError::sync("this relay is offline"));
  }
  std::expected<batch::BatchResponse, AppError> post_batch(const batch::BatchRequest&) override {
    return std::unexpected(AppError::sync("this relay is offline"));
  }
  // With budget always left, a caller stops because of the errors and not because it ran out of
  // requests.
  bool budget_spent() const override { return false; }
  HistoryAnswer<HistoryDone> put_history_blob(const VaultId&, const sync_protocol::Id16&,
                                              sync_protocol::ByteView) override {
    return offline<HistoryDone>();
  }
  HistoryAnswer<std::string> open_history_session(const VaultId&, const sync_protocol::Id16&, std::uint64_t,
                                                  const sync_protocol::Hash&, const sync_protocol::Nonce&) override {
    return offline<std::string>();
  }
  HistoryAnswer<HistoryDone> put_history_part(const VaultId&, const sync_protocol::Id16&, std::string_view,
                                              std::uint64_t, sync_protocol::ByteView) override {
    return offline<HistoryDone>();
  }
  HistoryAnswer<HistoryCommitOutcome> commit_history_blob(const VaultId&, const sync_protocol::Id16&,
                                                          std::string_view) override {
    return offline<HistoryCommitOutcome>();
  }
  HistoryAnswer<HistoryFrame> get_history_frame(const VaultId&, const sync_protocol::Id16&, std::uint64_t) override {
    return offline<HistoryFrame>();
  }
  HistoryAnswer<HistoryDone> delete_history_blob(const VaultId&, const sync_protocol::Id16&) override {
    return offline<HistoryDone>();
  }
};

}  // namespace tovel::sync::history_lane::lane_testing

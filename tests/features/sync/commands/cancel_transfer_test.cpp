// `sync_cancel_transfer` through the command harness while an export runs: ids that name no running
// transfer answer null and leave it running, the running id stops it with nothing written, and
// the same id sent again once it is cancelled changes nothing more.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "features/sync/transfer/slot.hpp"
#include "../transfer/transfer_support.hpp"

namespace tovel::sync::transfer_test {
namespace {

std::optional<std::string> running_export() {
  for (const auto& e : ActivityRegistry::global().copy().running) {
    if (e.source == ActivitySource::Export) return e.cancellable;
  }
  return std::nullopt;
}

TEST(CancelTransferCommand, OnlyTheRunningIdStopsTheExportAndARepeatChangesNothing) {
  Device d;
  for (int i = 0; i < 130; ++i) write_file(d.folder / ("n" + std::to_string(1000 + i) + ".md"), "note");
  const fs::path dest = d.home() / "out" / "Package";
  auto cancel = [&](const std::string& id) {
    auto reply = d.h.invoke("sync_cancel_transfer", {{"operationId", id}});
    EXPECT_TRUE(reply.ok) << reply.value.dump();
    EXPECT_TRUE(reply.value.is_null()) << id;
  };

  auto context = d.context();
  std::vector<TransferState> seen;
  context.observer.before_batch = [&](std::size_t batch) {
    if (batch != 0) return;
    const auto id = running_export();
    ASSERT_TRUE(id);
    for (const std::string& other : {std::string(), *id + "x", "transfer-" + std::to_string(1u << 30)}) {
      cancel(other);
      seen.push_back(transfer_slot_view().state);
    }
    cancel(*id);
    seen.push_back(transfer_slot_view().state);
    cancel(*id);
    seen.push_back(transfer_slot_view().state);
  };
  auto result = export_vault_stores(context, d.vault_id, dest.string(), false);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is(AppError::Variant::TransferCancelled));
  EXPECT_EQ(result.error().message(), "the transfer was cancelled. Nothing was written");
  EXPECT_EQ(seen, (std::vector<TransferState>{TransferState::Running, TransferState::Running, TransferState::Running,
                                              TransferState::CancelRequested, TransferState::CancelRequested}));
  EXPECT_FALSE(fs::exists(dest));
}

}  // namespace
}  // namespace tovel::sync::transfer_test

// The failure policy every page-by-page leg shares: which failures end the round, and what the one
// page's failure record holds when only that page is skipped.
#include <gtest/gtest.h>

#include <cerrno>

#include "components/sync_protocol/errors.hpp"
#include "features/sync/account/relay.hpp"
#include "features/sync/drive/run/round/round.hpp"
#include "features/sync/drive/run/round_failure.hpp"
#include "features/sync/relay/wire_reader.hpp"
#include "support/log_capture.hpp"

namespace tovel::sync {
namespace {

// Built from the message of the protocol's own error, so both tests follow along if that wording
// changes.
AppError decode_error() { return AppError::sync(sync_protocol::BlobError::undecodable().message()); }

TEST(FailurePolicy, OneTableDecidesWhatEndsTheRound) {
  struct Case {
    std::string name;
    AppError error;
    bool round_scoped;
  };
  // Several entries are plain sync errors that differ in nothing but their text: "the relay is
  // busy handling other requests" ends the round, while "the relay refused this page" does not.
  // Rewording such a message can therefore change the policy. The extended SQLite code is 6 + 256
  // = 262, whose low byte is still 6, so locked must be recognised with the extra bits set.
  // Corruption, code 11, stays with the page.
  const std::vector<Case> cases = {
      {"the relay's 401", AppError::traced("t", session_unauthorized_error()), true},
      {"relay unreachable", AppError::relay_unreachable({"http://127.0.0.1:9"}), true},
      {"version mismatch", AppError::version_mismatch({{}, "the relay speaks another version"}), true},
      {"write refused", AppError::write_refused(), true},
      {"relay refused", AppError::relay_refused({"the relay refused this request"}), true},
      {"relay busy", AppError::sync("the relay is busy handling other requests"), true},
      {"relay server error", AppError::sync("the relay hit a server error (500)"), true},
      {"unreadable answer", AppError::traced("t", wire::unreadable_reply()), true},
      {"poisoned lock", AppError::sync("sync-state lock poisoned"), true},
      {"sqlite busy", AppError::io(IoError::sqlite(5, "database is locked")), true},
      {"sqlite locked (extended)", AppError::io(IoError::sqlite(6 | (1 << 8), "database table is locked")), true},
      {"decode error", decode_error(), false},
      {"corrupt store", AppError::io(IoError::sqlite(11, "database disk image is malformed")), false},
      {"a page the relay refused", AppError::sync("the relay refused this page"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_round_scoped_failure(c.error), c.round_scoped) << c.name;
}

TEST(FailurePolicy, APageFailureSkipsThePageAndARoundScopedOneEndsTheLeg) {
  testing::LogCapture logs;
  RoundState state;
  // Success here means the leg may go on to the next page; the failure itself is kept in state.
  ASSERT_TRUE(handle_page_failure(state, "projection", "page projection", "a.md",
                                  AppError::traced("trace-3", decode_error())));
  ASSERT_TRUE(handle_page_failure(state, "projection", "page projection", "b\x01.md",
                                  AppError::io(IoError::from_errno(ENAMETOOLONG))));
  // A busy relay would fail the following pages too, so the error is handed back for the leg to
  // return.
  auto ended = handle_page_failure(state, "projection", "page projection", "c.md",
                                   AppError::sync("the relay is busy handling other requests"));
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message(), "sync error: the relay is busy handling other requests");

  // Three failures leave two records: the one that ended the round is not blamed on c.md.
  ASSERT_EQ(state.page_failures.size(), 2u);
  // The record splits the error up: the trace id gets its own field, and the message is the bare
  // text, without the "sync error: " prefix that message() shows above.
  EXPECT_EQ(state.page_failures[0],
            (PageFailure{"a.md", sync_protocol::BlobError::undecodable().message(), "trace-3", false}));
  // The control byte in the name is stored unchanged, so the record still matches the real path.
  EXPECT_EQ(state.page_failures[1].path, "b\x01.md");
  // This error was never wrapped with a trace, so the field is empty rather than an empty string.
  EXPECT_EQ(state.page_failures[1].trace_id, std::nullopt);
  EXPECT_TRUE(state.page_failures[1].invalid_file_name);
  EXPECT_EQ(logs.count("page projection failed; continuing with the rest"), 2u);
  EXPECT_EQ(logs.count("round-scoped failure in projection; aborting the round"), 1u);
}

}  // namespace
}  // namespace tovel::sync

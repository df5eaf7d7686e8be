/*
 * Drives the secret copy, its expiry check and the clearing at exit over an in-memory clipboard
 * and a clock moved by hand. A successful copy starts a thread that sleeps on that clock; a test
 * advances the time, joins the thread by its starting index, and then looks at the board and the
 * logged outcomes. The join has to come before those checks, because advancing the clock only
 * wakes the thread. Timers and exit share one slot: its generation tells a newer secret from an
 * older one, and its digest is present while a secret is live.
 */
#include "features/clipboard/secret/expiry.hpp"

#include <gtest/gtest.h>

#include "features/clipboard/support.hpp"
#include "features/clipboard/text.hpp"
#include "support/log_capture.hpp"

namespace tovel::clipboard {
namespace {

using namespace std::chrono_literals;
using testing::ManualTime;
using testing::memory_system;
using testing::Threads;
using tovel::testing::LogCapture;

class SecretTest : public ::testing::Test {
 protected:
  // This body runs before the members are destroyed, so no thread outlives the board, clock or
  // secret it uses. Joining without moving the clock first would hang on a sleeping timer.
  ~SecretTest() override {
    time.advance(24h);  // wakes every timer still asleep
    threads.join_all();
  }

  std::string clipboard_text() {
    auto held = board->content(Selection::Clipboard);
    if (auto* text = std::get_if<std::string>(&held)) return *text;
    return "<no text>";
  }
  std::vector<std::string> expiries() {
    std::vector<std::string> outcomes;
    for (const auto& line : log.matching("clipboard expiry")) {
      const auto at = line.find("outcome=");
      // The value starts 8 characters on, after "outcome=", and ends at the next space or line
      // end: "outcome=cleared " gives "cleared". Each matching line must hold that key.
      outcomes.push_back(line.substr(at + 8, line.find_first_of(" \n", at) - at - 8));
    }
    return outcomes;
  }
  // Takes the text by value because copy_secret_text empties its argument; this lets tests pass
  // literals.
  Result<void> copy(std::string text) { return copy_secret_text(secret, text); }

  LogCapture log;
  ManualTime time;
  Threads threads;
  std::shared_ptr<MemoryBackend> board = std::make_shared<MemoryBackend>();
  // The exit's wait moves the state's clock only where a test wants the clipboard not to answer:
  // elsewhere a loaded machine may take longer than the wait to run the exit's check.
  bool exit_stalls = false;
  std::shared_ptr<SystemClipboard> system = memory_system(board, [this] {
    if (exit_stalls) time.advance(100ms);
  });
  // Built from the system, clock and threads above, so it has to stay declared after them.
  SecretClipboard secret{std::make_shared<SecretSlot>(), kSecretExpiry, LiveBoard(system), time.timing(),
                         threads.starter()};
};

TEST_F(SecretTest, CopyMarksTheTextAndClearsItAtExpiry) {
  ASSERT_TRUE(copy("p\r\nw"));
  EXPECT_EQ(clipboard_text(), "p\nw");
  EXPECT_TRUE(board->last_write_excluded());
  const auto written = log.matching("clipboard write");
  ASSERT_EQ(written.size(), 1u);
  for (auto part : {"tovel::features::clipboard::secret", "route=secret", "outcome=written"})
    EXPECT_NE(written[0].find(part), std::string::npos) << written[0];
  EXPECT_EQ(log.text().find("p\\nw"), std::string::npos);  // the secret itself is never logged

  // One second short of the 60-second expiry the text must still be there. The thread cannot be
  // joined yet, as it is still asleep.
  time.advance(59s);
  EXPECT_EQ(clipboard_text(), "p\nw");
  time.advance(1s);
  threads.join(0);
  EXPECT_EQ(clipboard_text(), "<no text>");
  EXPECT_EQ(expiries(), std::vector<std::string>{"cleared"});
  EXPECT_FALSE(secret.slot()->digest);
}

// The caller's string must come back empty both when the write succeeds and when the clipboard
// refuses it.
TEST_F(SecretTest, ArgumentIsWipedWhateverTheOutcome) {
  for (bool refuse : {false, true}) {
    board->refuse_writes(Selection::Clipboard, refuse ? std::optional<std::string>("refused") : std::nullopt);
    std::string text = "hunter2";
    (void)copy_secret_text(secret, text);
    EXPECT_TRUE(text.empty());
  }
}

// A is due at 60s; B, copied at 30s, is due at 90s. At 60s A's check finds a newer generation and
// reports "replaced" without touching B, which is cleared at 90s.
TEST_F(SecretTest, NewerSecretReplacesTheOlderTimer) {
  ASSERT_TRUE(copy("A"));
  time.advance(30s);
  ASSERT_TRUE(copy("B"));
  time.advance(30s);
  threads.join(0);
  EXPECT_EQ(expiries(), std::vector<std::string>{"replaced"});
  EXPECT_EQ(clipboard_text(), "B");
  time.advance(30s);
  threads.join(1);
  EXPECT_EQ(expiries(), (std::vector<std::string>{"replaced", "cleared"}));
  EXPECT_EQ(clipboard_text(), "<no text>");
}

TEST_F(SecretTest, CopyDuringACheckMakesTheCheckStandAside) {
  ASSERT_TRUE(copy("A"));
  // Reads are held before the clock moves, so A's check is sure to stop inside its read. B then
  // arrives in the middle of the check, which has to notice the newer copy after the read returns.
  board->hold_reads(true);
  time.advance(kSecretExpiry);
  while (board->reads() == 0) std::this_thread::yield();  // A's check is reading the clipboard
  ASSERT_TRUE(copy("B"));
  board->hold_reads(false);
  threads.join(0);
  EXPECT_EQ(expiries(), std::vector<std::string>{"replaced"});
  EXPECT_EQ(clipboard_text(), "B");
  EXPECT_TRUE(secret.slot()->digest);  // B's own check is still to come
  time.advance(kSecretExpiry);
  threads.join(1);
  EXPECT_EQ(expiries(), (std::vector<std::string>{"replaced", "cleared"}));
}

TEST_F(SecretTest, OtherContentIsLeftAloneAndReportedChanged) {
  const MemoryBackend::Content others[] = {std::string("ordinary"), std::monostate{}, RgbaImage{1, 1, {0, 0, 0, 255}}};
  // Each round's copy starts one thread, so the rounds join threads 0, 1 and 2. An emptied
  // clipboard counts as changed, just like other text or an image.
  std::size_t timer = 0;
  for (const auto& other : others) {
    ASSERT_TRUE(copy("secret"));
    board->put(Selection::Clipboard, other);
    time.advance(kSecretExpiry);
    threads.join(timer++);
    EXPECT_EQ(expiries().back(), "changed");
    EXPECT_EQ(board->content(Selection::Clipboard), other);
  }
  EXPECT_EQ(expiries().size(), 3u);
}

TEST_F(SecretTest, CopyTextAfterASecretIsKept) {
  ASSERT_TRUE(copy("secret"));
  ASSERT_TRUE(copy_text(*system, "kept"));
  time.advance(kSecretExpiry);
  threads.join(0);
  EXPECT_EQ(expiries(), std::vector<std::string>{"changed"});
  EXPECT_EQ(clipboard_text(), "kept");
}

TEST_F(SecretTest, RefusalsAreLoggedAndTheSecretForgotten) {
  ASSERT_TRUE(copy("s1"));
  board->refuse_reads("owner gone");
  time.advance(kSecretExpiry);
  threads.join(0);
  // Reads work again for the second secret, so its check gets as far as the clearing and is
  // refused there instead.
  board->refuse_reads(std::nullopt);
  ASSERT_TRUE(copy("s2"));
  board->refuse_clear("cannot take ownership");
  time.advance(kSecretExpiry);
  threads.join(1);
  EXPECT_EQ(expiries(), (std::vector<std::string>{"refused", "refused"}));
  const auto lines = log.matching("clipboard expiry");
  EXPECT_NE(lines[0].find("clipboard error: owner gone"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("clipboard error: cannot take ownership"), std::string::npos) << lines[1];
  EXPECT_FALSE(secret.slot()->digest);
  // Checked once: the exit does not try again.
  clear_secret_on_exit(&secret);
  EXPECT_EQ(expiries().size(), 2u);
}

// A refused write must leave the slot as it was: the generation stays 1 and no second thread
// starts, so the first secret's timer still recognises its own text and clears it.
TEST_F(SecretTest, RefusedWriteLeavesTheEarlierSecretsTimer) {
  ASSERT_TRUE(copy("first"));
  board->refuse_writes(Selection::Clipboard, "write refused");
  auto refused = copy("second");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "clipboard error: write refused");
  EXPECT_EQ(log.matching("clipboard write").back().find("outcome=refused") != std::string::npos, true);
  EXPECT_EQ(secret.slot()->generation, 1u);
  EXPECT_EQ(threads.started(), 1u);
  time.advance(kSecretExpiry);
  threads.join(0);
  EXPECT_EQ(expiries(), std::vector<std::string>{"cleared"});
}

// Without a timer nothing would remove the secret later, so the copy clears it at once and returns
// the error.
TEST_F(SecretTest, ThreadThatCannotStartFailsWithIoAfterClearing) {
  threads.refuse(true);
  auto copied = copy("secret");
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().kind_name(), "Io");
  EXPECT_EQ(copied.error().message(), "io error: Resource temporarily unavailable (os error 11)");
  EXPECT_EQ(clipboard_text(), "<no text>");
  EXPECT_EQ(expiries(), std::vector<std::string>{"cleared"});
}

TEST_F(SecretTest, ExitClearsALiveSecretAndIsSilentWithoutOne) {
  clear_secret_on_exit(&secret);
  clear_secret_on_exit(nullptr);
  EXPECT_EQ(log.count("clipboard expiry"), 0u);
  ASSERT_TRUE(copy("secret"));
  time.advance(10s);
  clear_secret_on_exit(&secret);
  EXPECT_EQ(expiries(), std::vector<std::string>{"cleared"});
  EXPECT_EQ(clipboard_text(), "<no text>");
  // This brings the clock to 70s, past the timer's due time of 60s. Thread 0 is that timer; it
  // must add no second outcome.
  time.advance(kSecretExpiry);
  threads.join(0);
  EXPECT_EQ(expiries().size(), 1u);  // the sleeping timer finds nothing left to do
}

TEST_F(SecretTest, ExitWithAClipboardThatDoesNotAnswerTimesOut) {
  ASSERT_TRUE(copy("secret"));
  board->hold_reads(true);
  // The wait ends on the state's clock, which moves only while the exit waits (the serve hook).
  exit_stalls = true;
  clear_secret_on_exit(&secret);
  EXPECT_EQ(expiries(), std::vector<std::string>{"timed_out"});
  board->hold_reads(false);
  // Thread 0 is the copy's timer and is still asleep; thread 1 is the exit's check, which can go
  // on only now that reads are released.
  threads.join(1);
  // The late check still finishes and clears the secret it was sent for.
  EXPECT_EQ(expiries(), (std::vector<std::string>{"timed_out", "cleared"}));
}

// Threads are refused only after the copy, so the timer exists but the exit gets no thread for its
// check. It returns without an outcome line and leaves the text in place.
TEST_F(SecretTest, ExitThreadThatCannotStartDoesNothing) {
  ASSERT_TRUE(copy("secret"));
  threads.refuse(true);
  clear_secret_on_exit(&secret);
  EXPECT_EQ(log.count("clipboard expiry"), 0u);
  EXPECT_EQ(clipboard_text(), "secret");
}

}  // namespace
}  // namespace tovel::clipboard

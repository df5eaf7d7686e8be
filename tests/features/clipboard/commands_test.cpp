// The clipboard commands through the application, as the front end calls them.
#include <gtest/gtest.h>

#include "app/run_events.hpp"
#include "features/clipboard/primary/primary.hpp"
#include "features/clipboard/secret/expiry.hpp"
#include "features/clipboard/support.hpp"
#include "harness/harness.hpp"
#include "support/log_capture.hpp"

namespace tovel::clipboard {
namespace {

// Nothing connects a clipboard to this harness, so the three text commands have to fail, while the
// primary selection has to answer with success and null.
TEST(ClipboardCommands, HeadlessTextCommandsAnswerTheKeptErrorEveryTime) {
  tovel::testing::Harness harness;
  const std::string expected = "clipboard error: " + std::string(kNoDisplayText);
  // The second round shows that a failed call changes nothing for the next one: the same error
  // comes back.
  for (int round = 0; round < 2; ++round) {
    for (auto [name, args] : {std::pair{"copy_text", Json{{"text", "x"}}}, std::pair{"read_clipboard_text", Json::object()},
                              std::pair{"copy_secret_text", Json{{"text", "x"}}}}) {
      auto reply = harness.invoke(name, args);
      ASSERT_FALSE(reply.ok) << name;
      // The reply is searched as dumped JSON, so the check does not depend on which field carries
      // the message.
      EXPECT_EQ(reply.value.dump().find(expected) != std::string::npos, true) << name << " " << reply.value.dump();
      EXPECT_EQ(reply.value.dump().find("\"Clipboard\"") != std::string::npos, true) << reply.value.dump();
    }
  }
  // The primary selection never fails: a session without one only costs a debug line.
  tovel::testing::LogCapture log;
  auto primary = harness.invoke("set_primary_selection", {{"text", "x"}});
  EXPECT_TRUE(primary.ok);
  EXPECT_TRUE(primary.value.is_null());
  EXPECT_EQ(log.count(kPrimaryDeclined), 1u);
}

TEST(ClipboardCommands, TextCommandsReachTheConnectedClipboard) {
  tovel::testing::Harness harness;
  auto board = std::make_shared<MemoryBackend>();
  auto system = harness.app().states().get<SystemClipboard>();
  ASSERT_TRUE(system);
  // The shared connection and the factory for fresh ones both give this board, so the test sees a
  // command's effect whichever of the two it uses.
  system->connect(std::shared_ptr<ClipboardBackend>(board),
                  [board]() -> Result<std::shared_ptr<ClipboardBackend>> { return board; });

  auto copied = harness.invoke("copy_text", {{"text", "a\r\nb"}});
  ASSERT_TRUE(copied.ok) << copied.value.dump();
  EXPECT_TRUE(copied.value.is_null());
  EXPECT_EQ(std::get<std::string>(board->content(Selection::Clipboard)), "a\nb");

  // This write goes past the commands, so the board really holds a carriage return and the read
  // itself has to turn "\r\n" into "\n".
  board->put(Selection::Clipboard, std::string("from\r\nelsewhere"));
  auto read = harness.invoke("read_clipboard_text");
  ASSERT_TRUE(read.ok);
  EXPECT_EQ(read.value, "from\nelsewhere");

  ASSERT_TRUE(harness.invoke("set_primary_selection", {{"text", "middle"}}).ok);
  EXPECT_EQ(std::get<std::string>(board->content(Selection::Primary)), "middle");

  // A lone "\r" counts as a line end too, so "pass\rword" is stored as "pass\nword".
  auto secret = harness.invoke("copy_secret_text", {{"text", "pass\rword"}});
  ASSERT_TRUE(secret.ok) << secret.value.dump();
  EXPECT_EQ(std::get<std::string>(board->content(Selection::Clipboard)), "pass\nword");
  EXPECT_TRUE(board->last_write_excluded());
  auto state = harness.app().states().get<SecretClipboard>();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->expiry(), std::chrono::seconds(60));
  // The ordinary copy and the primary write above do not count: only the secret copy raises the
  // generation.
  EXPECT_EQ(state->slot()->generation, 1u);
  EXPECT_TRUE(state->slot()->digest);

  // The application's exit clears the live secret.
  tovel::testing::LogCapture log;
  // The clearing has to be finished when this call returns, since the board is checked at once,
  // with no waiting.
  app::handle_run_event(harness.app(), app::Exiting{}, nullptr);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(board->content(Selection::Clipboard)));
  EXPECT_EQ(log.count("outcome=cleared"), 1u);
  EXPECT_FALSE(state->slot()->digest);
}

// Exit may empty the clipboard only for a live secret. With just an ordinary copy made, the text
// stays and not even an expiry line is logged.
TEST(ClipboardCommands, ExitWithoutASecretLeavesTheClipboardAlone) {
  tovel::testing::Harness harness;
  auto board = std::make_shared<MemoryBackend>();
  harness.app().states().get<SystemClipboard>()->connect(
      std::shared_ptr<ClipboardBackend>(board), [board]() -> Result<std::shared_ptr<ClipboardBackend>> { return board; });
  ASSERT_TRUE(harness.invoke("copy_text", {{"text", "ordinary"}}).ok);
  tovel::testing::LogCapture log;
  app::handle_run_event(harness.app(), app::Exiting{}, nullptr);
  EXPECT_EQ(std::get<std::string>(board->content(Selection::Clipboard)), "ordinary");
  EXPECT_EQ(log.count("clipboard expiry"), 0u);
}

}  // namespace
}  // namespace tovel::clipboard

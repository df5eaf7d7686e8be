// The vocabulary prompt: names prepared, joined and cut to the longest prefix that fits 160 tokens.
#include "features/voice/engine/vocabulary.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovel::voice {
namespace {

// One token per byte, so a prompt's length is the length of its text; records every text it sees.
struct ByteTokenizer {
  std::vector<std::string> seen;
  PromptTokenizer fn() {
    return [this](std::string_view text) -> std::expected<PromptTokens, VoiceReasonSpec> {
      seen.emplace_back(text);
      PromptTokens out;
      for (unsigned char c : text) out.push_back(c);
      return out;
    };
  }
};

TEST(VocabularyNames, ControlCharactersGoAndEmptyNamesAreDropped) {
  const std::vector<std::string> names = {" Ada\tLovelace ", "\x01\x7f", "Zo\xC2\x85\xC3\xABy", "", "  ", "K\nyoto"};
  EXPECT_EQ(prepare_vocabulary_names(names), (std::vector<std::string>{"AdaLovelace", "Zo\xC3\xABy", "Kyoto"}));
}

TEST(VocabularyPrompt, AnEmptyListNeverCallsTheTokenizer) {
  ByteTokenizer tok;
  for (const std::vector<std::string>& names : {std::vector<std::string>{}, std::vector<std::string>{" ", "\n"}}) {
    auto prompt = build_vocabulary_prompt(tok.fn(), names);
    ASSERT_TRUE(prompt);
    EXPECT_TRUE(prompt->empty());
  }
  EXPECT_TRUE(tok.seen.empty());
}

TEST(VocabularyPrompt, TheWholeListWhenItFitsElseTheLongestPrefixThatDoes) {
  // Names of 8 bytes: k names make 1 + 8k + 2(k - 1) = 10k - 1 tokens.
  auto names_of = [](std::size_t k) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < k; ++i) out.push_back("name" + std::to_string(1000 + i));
    return out;
  };
  struct Case {
    std::vector<std::string> names;
    std::size_t tokens;
    std::size_t calls;
  };
  std::vector<std::string> exactly_160 = names_of(15);  // 149 tokens, then a name that makes 160
  exactly_160.push_back("ninechars");                   // 149 + ", " + 9 = 160
  std::vector<std::string> one_more = exactly_160;
  one_more.push_back("x1");
  const std::vector<Case> cases = {
      {names_of(3), 29, 1},
      {exactly_160, 160, 1},
      {one_more, 160, 0},  // cut: the search's calls are counted below
      {names_of(200), 159, 0},
  };
  for (const auto& c : cases) {
    ByteTokenizer tok;
    auto prompt = build_vocabulary_prompt(tok.fn(), c.names);
    ASSERT_TRUE(prompt);
    EXPECT_EQ(prompt->size(), c.tokens) << c.names.size();
    EXPECT_LE(prompt->size(), kMaxPromptTokens);
    if (c.calls) {
      EXPECT_EQ(tok.seen.size(), c.calls);
    }
    EXPECT_EQ(tok.seen.front().substr(0, 2), " " + c.names.front().substr(0, 1));
  }
  // The cut keeps the longest prefix: 16 of the 17 names, found by halving.
  ByteTokenizer tok;
  auto prompt = build_vocabulary_prompt(tok.fn(), one_more);
  ASSERT_TRUE(prompt);
  EXPECT_EQ(std::string(prompt->begin(), prompt->end()), tok.seen.front().substr(0, 160));
  EXPECT_LE(tok.seen.size(), 1u + 5u + 1u);
}

TEST(VocabularyPrompt, ATokenizerFailureIsTheResult) {
  const VoiceReasonSpec reason = VoiceReasonSpec::with_text(VoiceReasonSpec::Kind::EngineFailed, "no tokens");
  int calls = 0;
  PromptTokenizer failing = [&](std::string_view) -> std::expected<PromptTokens, VoiceReasonSpec> {
    ++calls;
    return std::unexpected(reason);
  };
  auto prompt = build_vocabulary_prompt(failing, std::vector<std::string>{"Ada", "Grace"});
  ASSERT_FALSE(prompt);
  EXPECT_EQ(prompt.error(), reason);
  EXPECT_EQ(calls, 1);
  // A failure during the search ends it.
  calls = 0;
  PromptTokenizer fails_later = [&](std::string_view text) -> std::expected<PromptTokens, VoiceReasonSpec> {
    if (++calls > 1) return std::unexpected(reason);
    return PromptTokens(text.size(), 1);
  };
  std::vector<std::string> many(40, "longer-name");
  prompt = build_vocabulary_prompt(fails_later, many);
  ASSERT_FALSE(prompt);
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace tovel::voice

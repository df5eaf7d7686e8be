/*
 * Scrubs and trims the given names, joins them and tokenizes the result through a callback. If the
 * whole list is over the limit, a binary search on the number of leading names tokenizes each
 * trial anew. No state is kept between calls, and a tokenizer failure goes straight back to the
 * caller.
 */
#include "features/voice/engine/vocabulary.hpp"

namespace tovel::voice {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Removes C0 controls and DEL bytes, and C1 controls (U+0080 to U+009F, encoded C2 80 to C2 9F).
std::string without_controls(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F) continue;
    // C2 also leads printable characters, so the pair is dropped only when the second byte is 80
    // to 9F: C2 85 goes, C2 A9 (©) stays.
    if (c == 0xC2 && i + 1 < name.size()) {
      const auto next = static_cast<unsigned char>(name[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        ++i;
        continue;
      }
    }
    out += name[i];
  }
  return out;
}

}  // namespace

std::vector<std::string> prepare_vocabulary_names(std::span<const std::string> names) {
  std::vector<std::string> out;
  for (const auto& name : names) {
    std::string cleaned = without_controls(name);
    std::string_view s = cleaned;
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    if (!s.empty()) out.emplace_back(s);
  }
  return out;
}

std::expected<PromptTokens, VoiceReasonSpec> prompt_tokens_for(const PromptTokenizer& tokenize,
                                                               std::span<const std::string> prepared, std::size_t count) {
  // Without this return, the lone leading space would still be tokenized.
  if (count == 0) return PromptTokens{};
  std::string text = " ";
  for (std::size_t i = 0; i < count && i < prepared.size(); ++i) {
    if (i > 0) text += ", ";
    text += prepared[i];
  }
  return tokenize(text);
}

std::expected<PromptTokens, VoiceReasonSpec> build_vocabulary_prompt(const PromptTokenizer& tokenize,
                                                                     std::span<const std::string> names) {
  const std::vector<std::string> prepared = prepare_vocabulary_names(names);
  auto all = prompt_tokens_for(tokenize, prepared, prepared.size());
  if (!all || all->size() <= kMaxPromptTokens) return all;
  // Invariant: the first lo names fit and the first hi do not. With 10 names of which 6 fit, mid
  // runs 5, 7, 6 and the loop ends at lo = 6, hi = 7. If even the first name is too long, lo stays
  // 0 and the prompt is empty.
  std::size_t lo = 0;
  std::size_t hi = prepared.size();
  while (hi - lo > 1) {
    const std::size_t mid = lo + (hi - lo) / 2;
    auto tokens = prompt_tokens_for(tokenize, prepared, mid);
    if (!tokens) return tokens;
    if (tokens->size() > kMaxPromptTokens) {
      hi = mid;
    } else {
      lo = mid;
    }
  }
  return prompt_tokens_for(tokenize, prepared, lo);
}

}  // namespace tovel::voice

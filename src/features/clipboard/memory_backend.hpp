// An in-memory clipboard for tests: CLIPBOARD and PRIMARY with text or an image, switches that make
// an operation refuse, and a gate that holds reads back (a clipboard owner that does not answer).
#pragma once

#include <condition_variable>
#include <mutex>
#include <variant>

#include "features/clipboard/backend.hpp"

namespace tovel::clipboard {

class MemoryBackend final : public ClipboardBackend {
 public:
  using Content = std::variant<std::monostate, std::string, RgbaImage>;

  Result<void> write_text(std::string_view text, WriteOptions options) override;
  Result<std::optional<std::string>> read_text(Selection selection) override;
  Result<void> write_image(const RgbaImage& image) override;
  Result<std::optional<RgbaImage>> read_image() override;
  Result<void> clear() override;

  // What a selection holds, and whether its last text write asked to be left out of history.
  Content content(Selection selection) const;
  bool last_write_excluded() const;
  // Another program's copy.
  void put(Selection selection, Content content);

  // Refusals, each answered with `Clipboard` and this text while set.
  void refuse_writes(Selection selection, std::optional<std::string> text);
  void refuse_reads(std::optional<std::string> text);
  void refuse_clear(std::optional<std::string> text);
  // While held, reads wait until released.
  void hold_reads(bool held);
  std::size_t reads() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable released_;
  Content clipboard_;
  Content primary_;
  bool excluded_ = false;
  std::optional<std::string> refuse_clipboard_writes_;
  std::optional<std::string> refuse_primary_writes_;
  std::optional<std::string> refuse_reads_;
  std::optional<std::string> refuse_clear_;
  bool held_ = false;
  std::size_t reads_ = 0;
};

}  // namespace tovel::clipboard

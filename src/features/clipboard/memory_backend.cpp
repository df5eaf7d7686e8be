/*
 * Plays a system clipboard in memory, with one mutex guarding the contents, the refusal texts, the
 * read gate and the counter. Operations test their refusal before touching any content, so a
 * refused one leaves the clipboard as it was. Reads additionally wait at the gate until
 * hold_reads(false) wakes them.
 */
#include "features/clipboard/memory_backend.hpp"

namespace tovel::clipboard {

Result<void> MemoryBackend::write_text(std::string_view text, WriteOptions options) {
  std::lock_guard lock(mutex_);
  const bool primary = options.selection == Selection::Primary;
  if (const auto& refusal = primary ? refuse_primary_writes_ : refuse_clipboard_writes_) {
    return std::unexpected(AppError::clipboard(*refusal));
  }
  (primary ? primary_ : clipboard_) = std::string(text);
  // The flag describes CLIPBOARD only; a PRIMARY write leaves it alone.
  if (!primary) excluded_ = options.exclude_from_history;
  return {};
}

Result<std::optional<std::string>> MemoryBackend::read_text(Selection selection) {
  std::unique_lock lock(mutex_);
  // Counted before the wait, so a test can see that a read has arrived while it is still held
  // back.
  ++reads_;
  // Waiting gives up the mutex, so writes and the release itself can proceed. Refusal and content
  // are looked at afterwards, so a held read reports the state at its release, not at its start.
  released_.wait(lock, [&] { return !held_; });
  if (refuse_reads_) return std::unexpected(AppError::clipboard(*refuse_reads_));
  const Content& held = selection == Selection::Primary ? primary_ : clipboard_;
  if (const auto* text = std::get_if<std::string>(&held)) return std::optional<std::string>(*text);
  return std::optional<std::string>();
}

Result<void> MemoryBackend::write_image(const RgbaImage& image) {
  std::lock_guard lock(mutex_);
  // Images exist on CLIPBOARD only, so the refusal set for CLIPBOARD text writes applies to them
  // too.
  if (refuse_clipboard_writes_) return std::unexpected(AppError::clipboard(*refuse_clipboard_writes_));
  if (!rgba_image_is_whole(image)) return std::unexpected(AppError::clipboard("the image's pixels do not match its size"));
  clipboard_ = image;
  excluded_ = false;
  return {};
}

Result<std::optional<RgbaImage>> MemoryBackend::read_image() {
  std::unique_lock lock(mutex_);
  ++reads_;
  released_.wait(lock, [&] { return !held_; });
  if (refuse_reads_) return std::unexpected(AppError::clipboard(*refuse_reads_));
  if (const auto* image = std::get_if<RgbaImage>(&clipboard_)) return std::optional<RgbaImage>(*image);
  return std::optional<RgbaImage>();
}

Result<void> MemoryBackend::clear() {
  std::lock_guard lock(mutex_);
  if (refuse_clear_) return std::unexpected(AppError::clipboard(*refuse_clear_));
  clipboard_ = std::monostate{};
  excluded_ = false;
  return {};
}

MemoryBackend::Content MemoryBackend::content(Selection selection) const {
  std::lock_guard lock(mutex_);
  return selection == Selection::Primary ? primary_ : clipboard_;
}

bool MemoryBackend::last_write_excluded() const {
  std::lock_guard lock(mutex_);
  return excluded_;
}

// Bypasses the refusals and the image size check.
void MemoryBackend::put(Selection selection, Content content) {
  std::lock_guard lock(mutex_);
  (selection == Selection::Primary ? primary_ : clipboard_) = std::move(content);
  if (selection == Selection::Clipboard) excluded_ = false;
}

void MemoryBackend::refuse_writes(Selection selection, std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  (selection == Selection::Primary ? refuse_primary_writes_ : refuse_clipboard_writes_) = std::move(text);
}

void MemoryBackend::refuse_reads(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  refuse_reads_ = std::move(text);
}

void MemoryBackend::refuse_clear(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  refuse_clear_ = std::move(text);
}

void MemoryBackend::hold_reads(bool held) {
  {
    std::lock_guard lock(mutex_);
    held_ = held;
  }
  // Notified after the lock is dropped, so woken readers do not run straight into it; all are
  // woken because several may be waiting.
  released_.notify_all();
}

std::size_t MemoryBackend::reads() const {
  std::lock_guard lock(mutex_);
  return reads_;
}

}  // namespace tovel::clipboard

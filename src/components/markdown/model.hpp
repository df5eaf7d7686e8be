#pragma once
// The block model every reader of notes sees: blocks with their kinds, texts and the
// source bytes around them, and the parsed document.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovel::markdown {

enum class BlockKind : std::uint8_t {
  Bullet = 0,
  Ordered = 1,
  Task = 2,
  Quote = 3,
  Rule = 4,
  Heading = 5,
  Paragraph = 6,
  Code = 7,
  Raw = 8,
};

// The block type name written to the index and used wherever a kind is named in text.
std::string_view block_type_name(BlockKind kind);

enum class LayoutKind : std::uint8_t {
  Bullet = 0,
  Ordered = 1,
  Task = 2,
  Quote = 3,
  Rule = 4,
  Heading = 5,
  Paragraph = 6,
  Code = 7,
  Table = 8,
  FrontMatter = 9,
  Raw = 10,
};

struct TaskState {
  enum Value : std::uint8_t { Todo = 0, Now = 1, Done = 2, Cancelled = 3 };
  Value value = Todo;

  constexpr TaskState() = default;
  constexpr TaskState(Value v) : value(v) {}  // NOLINT: implicit on purpose
  constexpr operator Value() const { return value; }

  std::string_view token() const;
  static std::optional<TaskState> from_token(std::string_view word);
  // The task box character of a state as written back (" ", "/", "x", "-").
  char box_char() const;
  // Reads a box character from the source; none for anything else.
  static std::optional<TaskState> from_box_char(char c);
};

struct MarkerMemo {
  std::string source_prefix;
  std::string source_suffix;
  std::string canonical_prefix;
  std::string canonical_suffix;
  bool operator==(const MarkerMemo&) const = default;
};

// An optional value kept on the heap, read like std::optional: a block carries a marker memo
// only after an edit, so the parsed blocks of a note pay a pointer for it instead of its four
// strings.
template <typename T>
class HeapOptional {
 public:
  HeapOptional() = default;
  HeapOptional(std::nullopt_t) {}  // NOLINT: implicit like std::optional's
  HeapOptional(T value) : p_(new T(std::move(value))) {}  // NOLINT: as above
  HeapOptional(const HeapOptional& o) : p_(o.p_ ? new T(*o.p_) : nullptr) {}
  HeapOptional(HeapOptional&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  HeapOptional& operator=(const HeapOptional& o) {
    if (this != &o) *this = o.p_ ? HeapOptional(*o.p_) : HeapOptional();
    return *this;
  }
  HeapOptional& operator=(HeapOptional&& o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  HeapOptional& operator=(std::nullopt_t) {
    reset();
    return *this;
  }
  HeapOptional& operator=(T value) {
    if (p_) {
      *p_ = std::move(value);
    } else {
      p_ = new T(std::move(value));
    }
    return *this;
  }
  ~HeapOptional() { delete p_; }

  bool has_value() const { return p_ != nullptr; }
  explicit operator bool() const { return p_ != nullptr; }
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_; }
  const T* operator->() const { return p_; }
  const T& value() const {
    if (!p_) throw std::bad_optional_access();
    return *p_;
  }
  void reset() {
    delete p_;
    p_ = nullptr;
  }

  friend bool operator==(const HeapOptional& a, const HeapOptional& b) {
    if (!a.p_ || !b.p_) return !a.p_ == !b.p_;
    return *a.p_ == *b.p_;
  }
  friend bool operator==(const HeapOptional& a, std::nullopt_t) { return !a.p_; }

 private:
  T* p_ = nullptr;
};

// The fields are ordered so that the small ones share the last word: a note holds one block a line.
struct Block {
  std::optional<std::uint64_t> ordinal;
  std::string text;
  std::optional<std::string> lang;
  HeapOptional<MarkerMemo> marker_memo;
  std::uint64_t depth = 0;
  std::optional<std::uint8_t> heading_level;
  std::optional<std::uint8_t> quote_depth;
  std::optional<TaskState> task_state;
  BlockKind kind = BlockKind::Paragraph;

  // The kind refined for layout; front matter only when allow_front_matter is set
  // (callers set it for the first block of a document only).
  LayoutKind layout_kind(bool allow_front_matter) const;

  // For a raw old block and an edited block: whether the edited block, written on its own in
  // the canonical style (spaces, width 2, LF), gives the raw block's text, line endings aside.
  bool renders_same_as(const Block& edited) const;

  bool operator==(const Block&) const = default;
};

struct ParsedBlock {
  Block block;
  std::optional<std::pair<std::size_t, std::size_t>> span;
  std::string prefix;
  std::string suffix;
  bool operator==(const ParsedBlock&) const = default;
};

struct Document {
  std::string source;
  std::vector<ParsedBlock> blocks;
  std::uint8_t use_spaces = 1;
  std::uint8_t indent_width = 2;
  bool crlf = false;
};

// Whether the block's written form ends with LF (the suffix decides when it is not empty).
bool ends_with_newline(const ParsedBlock& block);

// Gives a code block whose text lacks a final LF one, so its closing fence stays on a line
// of its own.
void close_code_text(ParsedBlock& block, bool crlf);

// FNV-1a 64 of the bytes as 16 lowercase hex digits: the system's change detector.
std::string content_hash(std::string_view bytes);

// The match key of page names and tags: trimmed of Unicode white space, then full lowercase.
std::string normalize_page(std::string_view text);

}  // namespace tovel::markdown

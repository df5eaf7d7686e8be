#pragma once
// The block model every reader of notes sees: blocks with their kinds, texts and the
// source bytes around them, and the parsed document.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "components/markdown/shared_text.hpp"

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
  HeapOptional(std::optional<T> value) : p_(value ? new T(std::move(*value)) : nullptr) {}  // NOLINT: as above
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
  T value_or(T fallback) const { return p_ ? *p_ : std::move(fallback); }
  operator std::optional<T>() const { return p_ ? std::optional<T>(*p_) : std::nullopt; }  // NOLINT: reads as one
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
  // Against a value, as std::optional compares: equal when it holds one that is equal.
  template <typename U>
    requires(!std::is_same_v<U, HeapOptional> && !std::is_same_v<U, std::nullopt_t>)
  friend bool operator==(const HeapOptional& a, const U& b) {
    return a.p_ && *a.p_ == b;
  }

 private:
  T* p_ = nullptr;
};

// An optional number read like std::optional, in its value's bytes and one more: std::optional
// pads the flag to the value's alignment, and a note holds one block a line. Packed, so its value
// is handed out by copy.
template <typename T>
class [[gnu::packed]] PackedOptional {
 public:
  PackedOptional() = default;
  PackedOptional(std::nullopt_t) {}                  // NOLINT: implicit like std::optional's
  PackedOptional(T value) : v_(value), has_(true) {}  // NOLINT: as above
  PackedOptional(const std::optional<T>& o) : v_(o.value_or(T{})), has_(o.has_value()) {}  // NOLINT: as above
  bool has_value() const { return has_; }
  explicit operator bool() const { return has_; }
  T operator*() const { return v_; }
  T value_or(T fallback) const { return has_ ? v_ : fallback; }
  template <typename U>
  operator std::optional<U>() const {  // NOLINT: reads as one
    return has_ ? std::optional<U>(v_) : std::nullopt;
  }
  friend bool operator==(const PackedOptional& a, const PackedOptional& b) {
    return a.has_ == b.has_ && (!a.has_ || a.v_ == b.v_);
  }
  friend bool operator==(const PackedOptional& a, std::nullopt_t) { return !a.has_; }

 private:
  T v_{};
  bool has_ = false;
};

// Where a parsed block lies in its note's source, [first, second); none for a block an edit made.
// Two 32-bit offsets, as a note is parsed only under 4 GiB: a note holds one block a line.
class SourceSpan {
 public:
  using Range = std::pair<std::uint32_t, std::uint32_t>;
  SourceSpan() = default;
  SourceSpan(std::nullopt_t) {}  // NOLINT: implicit like std::optional's
  SourceSpan(std::pair<std::size_t, std::size_t> r)  // NOLINT: as above
      : r_(static_cast<std::uint32_t>(r.first), static_cast<std::uint32_t>(r.second)) {}
  bool has_value() const { return r_.first != kNone; }
  explicit operator bool() const { return has_value(); }
  const Range& operator*() const { return r_; }
  const Range* operator->() const { return &r_; }
  void reset() { r_ = {kNone, kNone}; }
  bool operator==(const SourceSpan&) const = default;

 private:
  static constexpr std::uint32_t kNone = 0xffffffffU;
  Range r_{kNone, kNone};
};

// The fields are ordered so that the small ones share the last word: a note holds one block a line.
struct Block {
  SharedText text;
  HeapOptional<std::string> lang;
  HeapOptional<MarkerMemo> marker_memo;
  std::uint64_t depth = 0;
  PackedOptional<std::uint64_t> ordinal;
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
  SourceSpan span;
  SharedText prefix;
  SharedText suffix;
  bool operator==(const ParsedBlock&) const = default;
};

struct Document {
  // The note as parsed; the blocks' texts are slices of it.
  SharedText source;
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

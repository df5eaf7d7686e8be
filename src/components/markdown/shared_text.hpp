#pragma once
// The bytes of a block's text, prefix or suffix: up to 15 bytes held inline, longer ones a slice of
// a shared, immutable buffer. A parsed note's blocks are slices of the note's own copy, so parsing
// allocates nothing per line, and a block copied out of its document keeps the bytes it points at
// alive. Reads like a std::string_view; writes build a new buffer (or reuse one no one else holds).

#include <atomic>
#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <string>
#include <string_view>

namespace tovel::markdown {

class SharedText {
  struct Rep;

 public:
  static constexpr std::size_t npos = std::string_view::npos;
  using size_type = std::size_t;
  using value_type = char;
  using const_iterator = const char*;
  using iterator = const char*;

  SharedText() noexcept = default;
  SharedText(std::string_view s) { assign_copy(s); }            // NOLINT: implicit, as a string is
  SharedText(const char* s) : SharedText(std::string_view(s)) {}  // NOLINT: as above
  SharedText(const std::string& s) : SharedText(std::string_view(s)) {}  // NOLINT: as above

  SharedText(const SharedText& o) noexcept : word_(o.word_), off_(o.off_), len_(o.len_) { retain(); }
  SharedText(SharedText&& o) noexcept : word_(o.word_), off_(o.off_), len_(o.len_) { o.word_ = kEmptyWord; }
  SharedText& operator=(const SharedText& o) noexcept {
    SharedText copy(o);
    swap(copy);
    return *this;
  }
  SharedText& operator=(SharedText&& o) noexcept {
    SharedText moved(std::move(o));
    swap(moved);
    return *this;
  }
  ~SharedText() { release(); }

  void swap(SharedText& o) noexcept {
    std::swap(word_, o.word_);
    std::swap(off_, o.off_);
    std::swap(len_, o.len_);
  }

  std::size_t size() const noexcept { return is_inline() ? inline_size() : len_; }
  bool empty() const noexcept { return size() == 0; }
  const char* data() const noexcept { return is_inline() ? inline_bytes() : rep()->bytes + off_; }
  const char* begin() const noexcept { return data(); }
  const char* end() const noexcept { return data() + size(); }
  char operator[](std::size_t i) const noexcept { return data()[i]; }
  char front() const noexcept { return data()[0]; }
  char back() const noexcept { return data()[size() - 1]; }

  std::string_view view() const noexcept { return {data(), size()}; }
  operator std::string_view() const noexcept { return view(); }  // NOLINT: reads as a view
  std::string str() const { return std::string(view()); }

  // A view of part of the text, as std::string_view::substr (throws std::out_of_range likewise).
  std::string_view substr(std::size_t pos = 0, std::size_t n = npos) const { return view().substr(pos, n); }
  // Part of the text as text of its own, sharing this text's buffer when it is not inline.
  SharedText slice(std::size_t pos, std::size_t n = npos) const;

  std::size_t find(std::string_view s, std::size_t pos = 0) const noexcept { return view().find(s, pos); }
  std::size_t find(char c, std::size_t pos = 0) const noexcept { return view().find(c, pos); }
  std::size_t rfind(std::string_view s, std::size_t pos = npos) const noexcept { return view().rfind(s, pos); }
  std::size_t rfind(char c, std::size_t pos = npos) const noexcept { return view().rfind(c, pos); }
  std::size_t find_first_of(std::string_view s, std::size_t pos = 0) const noexcept {
    return view().find_first_of(s, pos);
  }
  std::size_t find_first_not_of(std::string_view s, std::size_t pos = 0) const noexcept {
    return view().find_first_not_of(s, pos);
  }
  bool starts_with(std::string_view s) const noexcept { return view().starts_with(s); }
  bool starts_with(char c) const noexcept { return view().starts_with(c); }
  bool ends_with(std::string_view s) const noexcept { return view().ends_with(s); }
  bool ends_with(char c) const noexcept { return view().ends_with(c); }

  void clear() noexcept {
    release();
    word_ = kEmptyWord;
  }
  SharedText& append(std::string_view s);
  SharedText& operator+=(std::string_view s) { return append(s); }
  SharedText& operator+=(char c) { return append(std::string_view(&c, 1)); }
  // Replaces [pos, pos + n) with s.
  SharedText& replace(std::size_t pos, std::size_t n, std::string_view s);
  SharedText& insert(std::size_t pos, std::string_view s) { return replace(pos, 0, s); }

  friend bool operator==(const SharedText& a, const SharedText& b) noexcept { return a.view() == b.view(); }
  friend bool operator==(const SharedText& a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(const SharedText& a, const char* b) noexcept { return a.view() == b; }
  friend bool operator==(const SharedText& a, const std::string& b) noexcept { return a.view() == b; }
  friend std::strong_ordering operator<=>(const SharedText& a, const SharedText& b) noexcept {
    return a.view() <=> b.view();
  }
  friend std::strong_ordering operator<=>(const SharedText& a, std::string_view b) noexcept {
    return a.view() <=> b;
  }
  friend std::string operator+(const SharedText& a, std::string_view b) { return concat(a.view(), b); }
  friend std::string operator+(std::string_view a, const SharedText& b) { return concat(a, b.view()); }
  friend std::string operator+(const SharedText& a, const SharedText& b) { return concat(a.view(), b.view()); }
  friend std::string operator+(const SharedText& a, const char* b) { return concat(a.view(), b); }
  friend std::string operator+(const char* a, const SharedText& b) { return concat(a, b.view()); }
  friend std::string operator+(const SharedText& a, char b) { return concat(a.view(), std::string_view(&b, 1)); }
  friend std::string operator+(const std::string& a, const SharedText& b) { return concat(a, b.view()); }
  friend std::string operator+(const SharedText& a, const std::string& b) { return concat(a.view(), b); }
  friend std::ostream& operator<<(std::ostream& out, const SharedText& t);

  // Hands out slices of one buffer while a parser runs: the buffer is held by the caller's text,
  // and every slice takes its reference from one count settled at the end instead of one atomic
  // step each. Texts destroyed meanwhile give theirs back as usual.
  class Slicer {
   public:
    // The whole must outlive the slicer's use (moving it is fine: the buffer stays).
    explicit Slicer(const SharedText& whole);
    ~Slicer();
    Slicer(const Slicer&) = delete;
    Slicer& operator=(const Slicer&) = delete;
    // [pos, pos + n) of the whole, inline when short.
    SharedText slice(std::size_t pos, std::size_t n);

   private:
    Rep* rep_ = nullptr;  // none when the whole is inline
    const char* bytes_;
    std::size_t size_;
    std::uint32_t off_;
    std::size_t handed_ = 0;
  };

 private:
  struct Rep {
    std::atomic<std::size_t> refs;
    std::size_t capacity;
    char bytes[1];
  };
  static_assert(std::endian::native == std::endian::little, "the inline form uses the low byte of the first word");
  static constexpr std::size_t kInlineMax = 15;
  // Inline: the first byte holds (size << 1) | 1 and the next 15 the bytes; otherwise the first word
  // is the buffer (even, being aligned), and the slice is [off_, off_ + len_) of it.
  static constexpr std::uintptr_t kEmptyWord = 1;
  static constexpr std::size_t kReserve = std::size_t{1} << 40;

  bool is_inline() const noexcept { return (word_ & 1) != 0; }
  std::size_t inline_size() const noexcept { return (word_ & 0xff) >> 1; }
  const char* inline_bytes() const noexcept { return reinterpret_cast<const char*>(this) + 1; }
  Rep* rep() const noexcept { return reinterpret_cast<Rep*>(word_); }
  void retain() const noexcept {
    if (!is_inline()) rep()->refs.fetch_add(1, std::memory_order_relaxed);
  }
  void release() noexcept {
    if (!is_inline() && rep()->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) free_rep(rep());
  }
  static Rep* new_rep(std::size_t capacity);
  static void free_rep(Rep* r) noexcept;
  static std::string concat(std::string_view a, std::string_view b);
  void assign_copy(std::string_view s);
  void set_inline(std::string_view s) noexcept;

  std::uintptr_t word_ = kEmptyWord;
  std::uint32_t off_ = 0;
  std::uint32_t len_ = 0;
};

static_assert(sizeof(SharedText) == 16);

}  // namespace tovel::markdown

template <>
struct std::hash<tovel::markdown::SharedText> {
  std::size_t operator()(const tovel::markdown::SharedText& t) const noexcept {
    return std::hash<std::string_view>{}(t.view());
  }
};

/*
 * Stores short texts inside the object and longer ones as counted slices of a heap buffer. Copies
 * and long slices add a reference; the last release frees the buffer. Writes go in place only when
 * no other text holds the buffer, otherwise into a new one. A parser's slicer takes its references
 * in bulk and settles the count when destroyed.
 */
#include "components/markdown/shared_text.hpp"

#include <cstddef>
#include <limits>
#include <new>
#include <ostream>
#include <stdexcept>

namespace tovel::markdown {

namespace {
void check_length(std::size_t n) {
  if (n > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("a text of 4 GiB or more");
}
}  // namespace

// The caller owns the one initial reference. Capacity is limited to 32 bits because off_ and len_
// are that wide.
SharedText::Rep* SharedText::new_rep(std::size_t capacity) {
  check_length(capacity);
  void* p = ::operator new(offsetof(Rep, bytes) + capacity);
  auto* r = static_cast<Rep*>(p);
  new (&r->refs) std::atomic<std::size_t>(1);
  r->capacity = capacity;
  return r;
}

void SharedText::free_rep(Rep* r) noexcept {
  r->refs.~atomic();
  ::operator delete(static_cast<void*>(r));
}

// Overwrites the object without releasing a buffer, so the text must not hold one, and s must not
// point into the object's own bytes.
void SharedText::set_inline(std::string_view s) noexcept {
  word_ = (static_cast<std::uintptr_t>(s.size()) << 1) | 1;
  off_ = 0;
  len_ = 0;
  if (!s.empty()) std::memcpy(reinterpret_cast<char*>(this) + 1, s.data(), s.size());
}

void SharedText::assign_copy(std::string_view s) {
  if (s.size() <= kInlineMax) {
    set_inline(s);
    return;
  }
  Rep* r = new_rep(s.size());
  std::memcpy(r->bytes, s.data(), s.size());
  word_ = reinterpret_cast<std::uintptr_t>(r);
  off_ = 0;
  len_ = static_cast<std::uint32_t>(s.size());
}

SharedText SharedText::slice(std::size_t pos, std::size_t n) const {
  const std::string_view part = view().substr(pos, n);
  if (is_inline() || part.size() <= kInlineMax) return SharedText(part);
  SharedText out;
  // The reference is taken on this text's buffer and passes to out, whose destructor gives it
  // back.
  retain();
  out.word_ = word_;
  out.off_ = static_cast<std::uint32_t>(off_ + pos);
  out.len_ = static_cast<std::uint32_t>(part.size());
  return out;
}

SharedText& SharedText::append(std::string_view s) {
  if (s.empty()) return *this;
  const std::size_t old = size();
  const std::size_t total = old + s.size();
  check_length(total);
  if (total <= kInlineMax) {
    // Built aside first, since set_inline clears the word that holds the old bytes and s may view
    // them too.
    char bytes[kInlineMax];
    std::memcpy(bytes, data(), old);
    std::memcpy(bytes + old, s.data(), s.size());
    set_inline(std::string_view(bytes, total));
    return *this;
  }
  // Grown in place when this text alone holds a buffer it ends, so repeated appends stay linear.
  if (!is_inline() && rep()->refs.load(std::memory_order_acquire) == 1 && off_ + len_ + s.size() <= rep()->capacity &&
      !(s.data() >= rep()->bytes && s.data() < rep()->bytes + rep()->capacity)) {
    // As the sole holder, this text may overwrite what follows its slice.
    std::memcpy(rep()->bytes + off_ + len_, s.data(), s.size());
    len_ = static_cast<std::uint32_t>(total);
    return *this;
  }
  // Half as much again is reserved: a total of 20 gets 64 bytes, 100 gets 150.
  const std::size_t capacity = total < 64 ? 64 : total + total / 2;
  Rep* r = new_rep(capacity > std::numeric_limits<std::uint32_t>::max() ? total : capacity);
  std::memcpy(r->bytes, data(), old);
  std::memcpy(r->bytes + old, s.data(), s.size());
  // Released only after both copies, as s may lie in the old buffer.
  release();
  word_ = reinterpret_cast<std::uintptr_t>(r);
  off_ = 0;
  len_ = static_cast<std::uint32_t>(total);
  return *this;
}

SharedText& SharedText::replace(std::size_t pos, std::size_t n, std::string_view s) {
  const std::string_view v = view();
  if (pos > v.size()) throw std::out_of_range("SharedText::replace");
  const std::size_t cut = std::min(n, v.size() - pos);
  // Assembled separately because s may be a view of this very text.
  std::string out;
  out.reserve(v.size() - cut + s.size());
  out.append(v.substr(0, pos)).append(s).append(v.substr(pos + cut));
  *this = SharedText(out);
  return *this;
}

std::string SharedText::concat(std::string_view a, std::string_view b) {
  std::string out;
  out.reserve(a.size() + b.size());
  out.append(a).append(b);
  return out;
}

std::ostream& operator<<(std::ostream& out, const SharedText& t) { return out << t.view(); }

SharedText::Slicer::Slicer(const SharedText& whole) : bytes_(whole.data()), size_(whole.size()), off_(whole.off_) {
  if (whole.is_inline()) return;
  rep_ = whole.rep();
  rep_->refs.fetch_add(kReserve, std::memory_order_relaxed);
}

SharedText::Slicer::~Slicer() {
  // Returns the unused part of the reserve: after three slices it subtracts kReserve - 3, leaving
  // one reference for each. If that was all that remained, every other holder is gone and the
  // buffer is freed here.
  if (rep_ != nullptr && rep_->refs.fetch_sub(kReserve - handed_, std::memory_order_acq_rel) == kReserve - handed_) {
    free_rep(rep_);
  }
}

// The range must lie within the whole; it is not checked.
SharedText SharedText::Slicer::slice(std::size_t pos, std::size_t n) {
  SharedText out;
  if (n <= kInlineMax || rep_ == nullptr) {
    if (pos + kInlineMax <= size_) {
      // A fixed-size copy, with the bytes past the text left as they come: a block's prefix and
      // line ending are short, and a copy of a size known only at run time is a library call.
      std::memcpy(reinterpret_cast<char*>(&out) + 1, bytes_ + pos, kInlineMax);
      // Sets only the low byte, keeping the copied text above it: n = 3 gives 7.
      out.word_ = (out.word_ & ~std::uintptr_t{0xff}) | (static_cast<std::uintptr_t>(n) << 1) | 1;
    } else {
      out.set_inline(std::string_view(bytes_ + pos, n));
    }
    return out;
  }
  out.word_ = reinterpret_cast<std::uintptr_t>(rep_);
  out.off_ = static_cast<std::uint32_t>(off_ + pos);
  out.len_ = static_cast<std::uint32_t>(n);
  ++handed_;
  return out;
}

}  // namespace tovel::markdown

#pragma once

#include <utility>

namespace tovel {

// An owned, deep-copied value behind a pointer, for members that nest the type that holds them. Only the
// constructor from a value needs T complete; copying and destroying work through the functions it stored.
template <class T>
class Box {
 public:
  Box() = default;
  Box(T value) : ptr_(new T(std::move(value))), ops_(ops()) {}  // NOLINT: implicit on purpose
  Box(const Box& other) : ptr_(other.ptr_ ? other.ops_->clone(other.ptr_) : nullptr), ops_(other.ops_) {}
  Box(Box&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)), ops_(other.ops_) {}
  Box& operator=(Box other) noexcept {
    std::swap(ptr_, other.ptr_);
    std::swap(ops_, other.ops_);
    return *this;
  }
  ~Box() {
    if (ptr_) ops_->destroy(ptr_);
  }

  const T& operator*() const { return *ptr_; }
  T& operator*() { return *ptr_; }
  const T* operator->() const { return ptr_; }
  T* operator->() { return ptr_; }
  const T* get() const { return ptr_; }
  explicit operator bool() const { return ptr_ != nullptr; }

  friend bool operator==(const Box& a, const Box& b) {
    if (!a.ptr_ || !b.ptr_) return a.ptr_ == b.ptr_;
    return *a.ptr_ == *b.ptr_;
  }

 private:
  struct Ops {
    T* (*clone)(const T*);
    void (*destroy)(T*);
  };
  static T* clone_value(const T* p) { return new T(*p); }
  static void destroy_value(T* p) { delete p; }
  // Instantiated only by the constructor from a value, where T is complete.
  static const Ops* ops() {
    static constexpr Ops kOps{&clone_value, &destroy_value};
    return &kOps;
  }

  T* ptr_ = nullptr;
  const Ops* ops_ = nullptr;
};

}  // namespace tovel

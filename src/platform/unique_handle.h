#pragma once
// One move-only owner for Win32 handles, sockets, GDI objects and COM pointers.
// A traits type gives the empty value and how to close.
#include <utility>

template <typename Traits>
class UniqueHandle {
 public:
  using Value = typename Traits::Value;

  UniqueHandle() noexcept : value_(Traits::Empty()) {}
  explicit UniqueHandle(Value value) noexcept : value_(value) {}
  ~UniqueHandle() { reset(); }
  UniqueHandle(UniqueHandle&& other) noexcept : value_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;

  Value get() const noexcept { return value_; }
  explicit operator bool() const noexcept { return value_ != Traits::Empty(); }
  Value release() noexcept { return std::exchange(value_, Traits::Empty()); }
  void reset(Value value = Traits::Empty()) noexcept {
    Value old = std::exchange(value_, value);
    if (old != Traits::Empty()) Traits::Close(old);
  }
  // For out-parameters of APIs that create the object.
  Value* put() noexcept {
    reset();
    return &value_;
  }

 private:
  Value value_;
};

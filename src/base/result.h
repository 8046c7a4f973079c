// The result of a synchronous step that can fail: either a value or a short error text.
// Errors are values here; nothing that can fail in the normal course of things throws.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace qd {

// A failure: the short message that is the only information handed on ("screen capture failed").
struct Error {
  std::string message;
};

// Holds a T or an Error. value() and operator* on a failed result are a programming error
// (std::bad_variant_access); check ok() first.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The error text; empty when the result holds a value.
  const std::string& error() const noexcept {
    static const std::string none;
    return ok() ? none : std::get<1>(v_).message;
  }

 private:
  std::variant<T, Error> v_;
};

}  // namespace qd

/*
 * Callers return either a T or fail(...), since both convert implicitly to Result. ok() then
 * decides which accessor may be used: value() and error() each CHECK the state first. Result<void>
 * has no value to hold and keeps a flag and a string in place of the variant.
 */
#pragma once
// An operation that can fail returns its value or one user-facing message text.
#include <string>
#include <utility>
#include <variant>

#include "platform/check.h"

namespace brelmanto {

struct Error {
  std::string message;
};

inline Error fail(std::string message) { return Error{std::move(message)}; }

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    CHECK(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    CHECK(ok());
    return std::get<0>(v_);
  }
  // On an rvalue Result the value can be moved out, which also serves move-only types.
  T&& value() && {
    CHECK(ok());
    return std::get<0>(std::move(v_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const std::string& error() const {
    CHECK(!ok());
    return std::get<1>(v_).message;
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  // Default construction means success, so `return {};` ends a Status function that did not fail.
  Result() = default;
  Result(Error error) : ok_(false), message_(std::move(error.message)) {}
  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const std::string& error() const {
    CHECK(!ok_);
    return message_;
  }

 private:
  bool ok_ = true;
  std::string message_;
};

using Status = Result<void>;

}  // namespace brelmanto

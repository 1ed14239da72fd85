// Errors are values: a Result holds either a value or one English message.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace vell {

// A type of its own for the message keeps failure text apart from a string value in
// Result<std::string>; a function can return either a plain value or fail(...), since both convert
// implicitly.
struct Error {
  std::string message;
};

inline Error fail(std::string message) { return Error{std::move(message)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Check ok() first: on a failed result std::get throws std::bad_variant_access, as error() does
  // on a successful one.
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  // Refers into the expiring result, so move it into an object before that result is gone.
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const std::string& error() const { return std::get<1>(v_).message; }
  // Moves the error out; the result is spent afterwards.
  Error take_error() { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error.message)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  // Unlike the general template, gives an empty string on success instead of throwing.
  const std::string& error() const { return error_; }
  Error take_error() { return Error{std::move(error_)}; }

 private:
  std::string error_;
  // Decides ok() alone, so fail("") still counts as failure, also after take_error().
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace vell

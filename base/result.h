// Layer base/, the bottom: the result type, the JSON alias, UUID texts, the
// Unicode text helpers and the version. It includes no other folder.
//
// Result<T>: a value or a plain, user-readable error text.
//
// Failures cross module edges as values, never as exceptions: every command
// answers either a JSON value or one error text, and the helpers it is built
// from do the same. Result is a plain value type; it has no thread-safety
// concerns of its own.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace lumivex {

template <typename T>
class Result {
 public:
  // A successful result holding `value`.
  static Result ok(T value) { return Result(std::move(value), std::string()); }
  // A failed result carrying the error text `message`.
  static Result fail(std::string message) { return Result(std::nullopt, std::move(message)); }

  // Implicit conversion from a value keeps call sites short: `return value;`.
  Result(T value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)

  bool has_value() const { return value_.has_value(); }
  explicit operator bool() const { return has_value(); }

  // The value; only valid when has_value().
  const T& value() const& { return *value_; }
  T& value() & { return *value_; }
  T&& value() && { return std::move(*value_); }
  const T& operator*() const& { return *value_; }
  T& operator*() & { return *value_; }
  const T* operator->() const { return &*value_; }
  T* operator->() { return &*value_; }

  // The error text; empty when has_value().
  const std::string& error() const { return error_; }

 private:
  Result(std::optional<T> value, std::string error) : value_(std::move(value)), error_(std::move(error)) {}
  std::optional<T> value_;
  std::string error_;
};

// Shorthand for a failed result whose value type is deduced at the return site.
struct Failure {
  std::string message;
  template <typename T>
  operator Result<T>() const& { return Result<T>::fail(message); }  // NOLINT(google-explicit-constructor)
  template <typename T>
  operator Result<T>() && { return Result<T>::fail(std::move(message)); }  // NOLINT(google-explicit-constructor)
};
inline Failure fail(std::string message) { return Failure{std::move(message)}; }

// Success with no value, for operations that only succeed or fail.
struct Done {};
using Status = Result<Done>;
inline Status ok_status() { return Status::ok(Done{}); }

}  // namespace lumivex

// Layer base/, the bottom: the result type, the JSON alias, UUID texts, the
// Unicode text helpers and the version. It includes no other folder.
//
// Result<T>: a value or an Error (base/error.h): a kind and a user-readable
// text.
//
// Failures cross module edges as values, never as exceptions: every command
// answers either a JSON value or one Error, and the helpers it is built from
// do the same. A helper that passes a failure on returns `x.failure()`, which
// keeps its kind. Result is a plain value type; it has no thread-safety
// concerns of its own.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "base/error.h"

namespace lumivex {

template <typename T>
class Result {
 public:
  // A successful result holding `value`.
  static Result ok(T value) { return Result(std::move(value), Error()); }
  // A failed result carrying `error`.
  static Result fail(Error error) { return Result(std::nullopt, std::move(error)); }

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
  const std::string& error() const { return error_.message; }
  // The whole error: its kind, text and field; only meaningful when
  // !has_value().
  const Error& failure() const { return error_; }
  ErrorCode code() const { return error_.code; }

 private:
  Result(std::optional<T> value, Error error) : value_(std::move(value)), error_(std::move(error)) {}
  std::optional<T> value_;
  Error error_;
};

// Success with no value, for operations that only succeed or fail.
struct Done {};
using Status = Result<Done>;
inline Status ok_status() { return Status::ok(Done{}); }

}  // namespace lumivex

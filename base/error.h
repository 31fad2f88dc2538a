// Error: why an operation failed, as a kind the caller can act on and a text
// for the user.
//
// Every command that fails answers one Error; the page receives it as
// {code, message, field?} and decides on `code` and `field`, never on the
// wording of `message`, which is only shown. The codes are few on purpose:
// each is a different thing the page (or a caller) can do about the failure.
#pragma once

#include <string>
#include <string_view>

namespace lumivex {

enum class ErrorCode {
  Failed,            // "failed": the operation ran and did not succeed; the message says why
  UnknownCommand,    // "unknown_command": no command has that name
  InvalidArguments,  // "invalid_arguments": the call's arguments do not fit the command
  InvalidField,      // "invalid_field": a value the user entered is refused; `field` names it
  NotFound,          // "not_found": the server, container or file named does not exist
  NotConfigured,     // "not_configured": a setting the operation needs is empty
  NoDocker,          // "no_docker": the server has no docker command
  DockerRefused,     // "docker_refused": Docker answered with an error
  SshFailed,         // "ssh_failed": the SSH connection could not be made or broke off
  TimedOut,          // "timed_out": the run passed its time limit and was stopped
  Busy,              // "busy": what the operation would change is in use; stop it first
};

// The code's name as the page sees it ("invalid_field", ...).
std::string_view error_code_name(ErrorCode code);

template <typename T>
class Result;

struct Error {
  ErrorCode code = ErrorCode::Failed;
  std::string message;
  // Where the refused value is, as a JSON Pointer into the command's
  // arguments ("/settings/servers/1/hostname"); empty when no one value is.
  std::string field = {};

  // A failed Result of any value type, so that `return fail(...);` and
  // `return other.error_info();` work in any function returning a Result.
  template <typename T>
  operator Result<T>() const& { return Result<T>::fail(*this); }  // NOLINT(google-explicit-constructor)
  template <typename T>
  operator Result<T>() && { return Result<T>::fail(std::move(*this)); }  // NOLINT(google-explicit-constructor)
};

// A failure of the general kind, or of the kind `code`.
inline Error fail(std::string message) { return Error{ErrorCode::Failed, std::move(message)}; }
inline Error fail(ErrorCode code, std::string message, std::string field = {}) {
  return Error{code, std::move(message), std::move(field)};
}

}  // namespace lumivex

// The kind of failure a finished run stands for, so that a command's error
// says whether the connection, the time limit or the program on the server
// failed, without anyone reading the output's wording.
//
// Thread-safety: pure functions.
#pragma once

#include <string>

#include "base/error.h"
#include "exec/runner.h"

namespace lumivex {

// The kind of failure of a run that did not exit with status 0: TimedOut
// when it passed its limit; SshFailed when it exited with status 255, ssh's
// own status when it cannot connect or the connection breaks (a local shell
// script never ends with it unless it says so itself); `exited` when the
// script exited with another status (a refusing docker command passes
// DockerRefused); Failed when it could not start, was killed, or printed too
// much.
ErrorCode run_error_code(const ScriptOutput& run, ErrorCode exited = ErrorCode::Failed);

// The error `message` of the kind run_error_code gives.
inline Error run_error(const ScriptOutput& run, std::string message, ErrorCode exited = ErrorCode::Failed) {
  return fail(run_error_code(run, exited), std::move(message));
}

}  // namespace lumivex

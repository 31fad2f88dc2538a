#include "exec/run_error.h"

namespace lumivex {

namespace {
constexpr int kSshFailureStatus = 255;
}  // namespace

ErrorCode run_error_code(const ScriptOutput& run, ErrorCode exited) {
  switch (run.end) {
    case RunEnd::TimedOut: return ErrorCode::TimedOut;
    case RunEnd::Exited: return run.code == kSshFailureStatus ? ErrorCode::SshFailed : exited;
    case RunEnd::Signalled:
    case RunEnd::FailedToStart:
    case RunEnd::IoError:
    case RunEnd::OutputTooLarge: return ErrorCode::Failed;
  }
  return ErrorCode::Failed;
}

}  // namespace lumivex

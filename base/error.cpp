#include "base/error.h"

namespace lumivex {

std::string_view error_code_name(ErrorCode code) {
  switch (code) {
    case ErrorCode::Failed: return "failed";
    case ErrorCode::UnknownCommand: return "unknown_command";
    case ErrorCode::InvalidArguments: return "invalid_arguments";
    case ErrorCode::InvalidField: return "invalid_field";
    case ErrorCode::NotFound: return "not_found";
    case ErrorCode::NotConfigured: return "not_configured";
    case ErrorCode::NoDocker: return "no_docker";
    case ErrorCode::DockerRefused: return "docker_refused";
    case ErrorCode::SshFailed: return "ssh_failed";
    case ErrorCode::TimedOut: return "timed_out";
    case ErrorCode::Busy: return "busy";
  }
  return "failed";
}

}  // namespace lumivex

// The download commands as the page calls them: their arguments checked and
// decoded, then handed to commands/downloads.h.
#include <optional>
#include <string>

#include "base/text.h"
#include "commands/command_table.h"
#include "commands/downloads.h"
#include "commands/hub_api.h"
#include "commands/hub_token.h"
#include "commands/model_target.h"

namespace lumivex {

namespace {

// The optional text argument `key`: absent or null gives "".
Result<std::string> optional_text(const Json& args, const char* key, const char* command) {
  const auto found = args.find(key);
  if (found == args.end() || found->is_null()) return std::string();
  if (!found->is_string()) return fail(ErrorCode::InvalidArguments, std::string(command) + ": " + key + " must be a text.");
  return found->get<std::string>();
}

Result<DownloadRequest> download_request(const Json& args, const char* command, bool with_name) {
  DownloadRequest request;
  request.serverId = args.at("serverId").get<std::string>();
  request.repo = trim_whitespace(args.at("repo").get<std::string>());
  if (!is_valid_repo_id(request.repo)) {
    return fail(ErrorCode::InvalidField,
                "Enter a Hugging Face repository as owner/name, for example Qwen/Qwen2.5-0.5B-Instruct.", "/repo");
  }
  Result<std::string> revision = optional_text(args, "revision", command);
  if (!revision) return revision.failure();
  if (!trim_whitespace(*revision).empty()) request.revision = trim_whitespace(*revision);
  if (!is_valid_revision(request.revision)) return fail(ErrorCode::InvalidField, "The revision is not a valid branch, tag or commit.", "/revision");
  request.name = repo_name(request.repo);
  if (with_name) {
    Result<std::string> name = optional_text(args, "name", command);
    if (!name) return name.failure();
    if (!trim_whitespace(*name).empty()) request.name = trim_whitespace(*name);
  }
  if (!is_valid_model_name(request.name) || request.name.front() == '.' || request.name.size() > 255 ||
      !is_valid_utf8(request.name) || request.name.find_first_of(std::string("\r\t", 2)) != std::string::npos) {
    return fail(ErrorCode::InvalidField, "The folder name must not be empty, start with a dot or hold a slash.", "/name");
  }
  return request;
}

}  // namespace

CommandList download_commands() {
  return {
      {"hub_preview", {{"serverId", ArgType::Text}, {"repo", ArgType::Text}}, Runs::Task,
       [](AppState& state, const Json& args) -> CommandResult {
         Result<DownloadRequest> request = download_request(args, "hub_preview", false);
         if (!request) return request.failure();
         Result<std::optional<std::string>> token = hub_token_for_download(state, false);
         if (!token) return token.failure();
         return hub_preview(state, *request, *token);
       }},
      {"start_download", {{"serverId", ArgType::Text}, {"repo", ArgType::Text}}, Runs::Task,
       [](AppState& state, const Json& args) -> CommandResult {
         Result<DownloadRequest> request = download_request(args, "start_download", true);
         if (!request) return request.failure();
         Result<std::optional<std::string>> token = hub_token_for_download(state, true);
         if (!token) return token.failure();
         return start_download(state, *request, *token);
       },
       always_changes("a download start")},
      {"list_downloads", {{"serverId", ArgType::Text}}, Runs::Task,
       [](AppState& state, const Json& args) -> CommandResult {
         return list_downloads(state, args.at("serverId").get<std::string>());
       }},
      {"cancel_download", {{"serverId", ArgType::Text}, {"id", ArgType::Text}}, Runs::Task,
       [](AppState& state, const Json& args) -> CommandResult {
         Result<std::string> done =
             cancel_download(state, args.at("serverId").get<std::string>(), args.at("id").get<std::string>());
         if (!done) return done.failure();
         return Json(*done);
       },
       always_changes("a download's cancel")},
  };
}

}  // namespace lumivex

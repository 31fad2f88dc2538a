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

// The request of a preview (`with_name` false: the folder is named after the
// repository) or a download, from arguments the table has checked.
Result<DownloadRequest> download_request(const Json& args, bool with_name) {
  DownloadRequest request;
  request.serverId = text_arg(args, "serverId");
  request.repo = trim_whitespace(text_arg(args, "repo"));
  if (!is_valid_repo_id(request.repo)) {
    return fail(ErrorCode::InvalidField,
                "Enter a Hugging Face repository as owner/name, for example Qwen/Qwen2.5-0.5B-Instruct.", "/repo");
  }
  if (const std::string revision = trim_whitespace(optional_text_arg(args, "revision")); !revision.empty()) {
    request.revision = revision;
  }
  if (!is_valid_revision(request.revision)) return fail(ErrorCode::InvalidField, "The revision is not a valid branch, tag or commit.", "/revision");
  request.name = repo_name(request.repo);
  if (with_name) {
    if (const std::string name = trim_whitespace(optional_text_arg(args, "name")); !name.empty()) request.name = name;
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
      {"hub_preview", {{"serverId", ArgType::Text}, {"repo", ArgType::Text}, {"revision", ArgType::OptionalText}},
       Runs::Task,
       [](AppState& state, const Json& args) -> CommandResult {
         Result<DownloadRequest> request = download_request(args, false);
         if (!request) return request.failure();
         Result<std::optional<std::string>> token = hub_token_for_download(state, false);
         if (!token) return token.failure();
         return hub_preview(state, *request, *token);
       }},
      {"start_download",
       {{"serverId", ArgType::Text}, {"repo", ArgType::Text}, {"revision", ArgType::OptionalText},
        {"name", ArgType::OptionalText}},
       Runs::Task,
       [](AppState& state, const Json& args) -> CommandResult {
         Result<DownloadRequest> request = download_request(args, true);
         if (!request) return request.failure();
         Result<std::optional<std::string>> token = hub_token_for_download(state, true);
         if (!token) return token.failure();
         return start_download(state, *request, *token);
       },
       always_changes("a download start")},
      {"list_downloads", {{"serverId", ArgType::Text}}, Runs::Task,
       [](AppState& state, const Json& args) -> CommandResult {
         return list_downloads(state, text_arg(args, "serverId"));
       }},
      {"cancel_download", {{"serverId", ArgType::Text}, {"id", ArgType::Text}}, Runs::Task,
       [](AppState& state, const Json& args) {
         return answer(cancel_download(state, text_arg(args, "serverId"), text_arg(args, "id")));
       },
       always_changes("a download's cancel")},
  };
}

}  // namespace lumivex

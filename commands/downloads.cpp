#include "commands/downloads.h"

#include <chrono>
#include <map>
#include <mutex>

#include "base/text.h"
#include "commands/command_table.h"
#include "commands/discovery.h"
#include "commands/download_job_script.h"
#include "commands/download_progress.h"
#include "commands/download_shell.h"
#include "commands/model_target.h"
#include "commands/hub_api.h"
#include "commands/hub_fit.h"
#include "commands/hub_token.h"
#include "exec/run_error.h"
#include "exec/runner.h"
#include "settings/settings_json.h"

namespace lumivex {

namespace {

constexpr uint64_t kAskSeconds = 180;
constexpr int kMaxTreePages = 2000;

// The first line of a run's input: the token, or an empty line.
std::string input_for(const std::optional<std::string>& token) { return (token ? *token : std::string()) + "\n"; }

std::string curl_failure(const HubResponse& response, const std::string& endpoint) {
  std::string why = trim_whitespace(cut_utf8(decode_utf8_lossy(response.curlError), 300));
  if (why.empty()) why = "curl exit status " + std::to_string(response.curlExit);
  return "The server could not reach the Hub at " + endpoint + ": " + why;
}

// What the Hub and the server say about a repository before a download.
struct Listing {
  HubRevision revision;
  std::vector<HubFile> files;
  uint64_t totalBytes = 0;
  std::optional<uint64_t> freeBytes;
  bool exists = false;
};

Result<std::string> models_dir_word(const Server& server) { return shell_dir(server.modelsDirectory); }

// Asks the Hub about `request` from `server`, all pages of the tree, and the
// model directory about its free room and the folder `name`.
Result<Listing> read_listing(AppState& state, const Server& server, const DownloadRequest& request,
                             const std::optional<std::string>& token) {
  const std::string endpoint = hub_endpoint(state.settings());
  const std::string origin = url_origin(endpoint);
  Result<std::string> dir = models_dir_word(server);
  if (!dir) return dir.failure();

  std::string script = std::string(kAskPreamble) + "origin=" + shell_quote(origin) + "\n";
  script += "ask revision " + shell_quote(revision_url(endpoint, request.repo, request.revision)) + "\n";
  script += "ask tree " + shell_quote(tree_url(endpoint, request.repo, request.revision)) + "\n";
  script += "d=" + *dir + "\n";
  script += "if [ -d \"$d\" ]; then echo \"@@LVX-FREE $(df -Pk \"$d\" 2>/dev/null | awk 'NR == 2 { print $4 }')\"; "
            "if [ -e \"$d\"/" + shell_quote(request.name) + " ]; then echo '@@LVX-EXISTS 1'; fi; else echo '@@LVX-NODIR 1'; fi\n";

  Listing listing;
  std::string next;
  for (int page = 0; page < kMaxTreePages; ++page) {
    const ScriptOutput out = state.runner().run_with_input(server, script, input_for(token), kAskSeconds);
    if (!out.exited_ok()) return run_error(out, out.output.empty() ? "The server could not be asked." : out.output);
    std::map<std::string, std::string> facts;
    Result<std::vector<HubResponse>> responses = parse_hub_responses(out.output, facts);
    if (!responses) return responses.failure();
    if (facts.count("NOCURL")) return fail("curl is not installed on the server. Install it there and try again.");
    if (facts.count("NOTEMP")) return fail("The server could not create a temporary folder.");
    if (page == 0) {
      if (facts.count("NODIR")) {
        return fail(ErrorCode::NotFound, "The model directory " + server.modelsDirectory + " does not exist on the server.");
      }
      listing.exists = facts.count("EXISTS") != 0;
      if (const auto free = facts.find("FREE"); free != facts.end()) {
        const std::string kib = trim_whitespace(free->second);
        if (!kib.empty() && kib.find_first_not_of("0123456789") == std::string::npos && kib.size() < 16) {
          listing.freeBytes = std::stoull(kib) * 1024;
        }
      }
    }
    for (const HubResponse& response : *responses) {
      if (response.curlExit != 0 && response.status == 0) return fail(curl_failure(response, endpoint));
      if (response.status != 200) {
        HubProblem problem = HubProblem::Other;
        std::string text = hub_error_text(response.status, response.headers, request.repo, endpoint, &problem);
        const bool missing = problem == HubProblem::RepoNotFound || problem == HubProblem::RevisionNotFound ||
                             problem == HubProblem::EntryNotFound;
        return fail(missing ? ErrorCode::NotFound : ErrorCode::Failed, std::move(text));
      }
      if (response.tag == "revision") {
        Result<HubRevision> revision = parse_revision_info(response.body);
        if (!revision) return revision.failure();
        listing.revision = *revision;
      } else if (response.tag == "tree") {
        Result<bool> read = parse_tree_page(response.body, listing.files);
        if (!read) return read.failure();
        next = next_page_link(response.headers);
      }
    }
    if (next.empty()) break;
    // The next page must come from the same server: the token goes nowhere else.
    if (!next.starts_with(origin + "/")) return fail("The Hub's file list continues on another server: " + next);
    if (page + 1 == kMaxTreePages) return fail("The repository's file list has too many pages.");
    script = std::string(kAskPreamble) + "origin=" + shell_quote(origin) + "\nask tree " + shell_quote(next) + "\n";
  }
  if (listing.revision.sha.empty()) return fail("The Hub did not say which commit the revision is.");
  for (const HubFile& file : listing.files) listing.totalBytes += file.size;
  return listing;
}

// "{endpoint}/{repo}/resolve/{sha}": where the files of the commit are.
std::string resolve_base(const AppState& state, const DownloadRequest& request, const std::string& sha) {
  return hub_endpoint(state.settings()) + "/" + request.repo + "/resolve/" + sha;
}

Result<Server> server_with_models_dir(AppState& state, const std::string& server_id) {
  Result<Server> server = find_server(state, server_id);
  if (!server) return server;
  if (trim_whitespace(server->modelsDirectory).empty()) {
    return fail(ErrorCode::NotConfigured, "Model Directory is not configured. Set it in Settings.");
  }
  return server;
}

std::string manifest_line(const DownloadRequest& request, const std::string& sha, const HubFile& file) {
  (void)request, (void)sha;
  return std::to_string(file.size) + "\t" + (file.sha256.empty() ? "-" : file.sha256) + "\t" +
         url_quote(file.path, true) + "\t" + file.path + "\n";
}

std::string job_id() {
  std::string id;
  for (char c : new_uuid_v4()) {
    if (c != '-') id += c;
  }
  return id;
}

}  // namespace

std::string download_root_word() { return kRootLine; }

Result<std::string> check_hub_token(const std::string& token) {
  if (token.size() < 8 || token.size() > 1024) return fail(ErrorCode::InvalidField, "The token must be 8 to 1024 characters long.", "/token");
  for (char c : token) {
    if (c <= ' ' || c > '~') return fail(ErrorCode::InvalidField, "The token may hold only visible ASCII characters, without spaces.", "/token");
  }
  return token;
}

Result<Json> hub_preview(AppState& state, const DownloadRequest& request, const std::optional<std::string>& token) {
  Result<Server> server = server_with_models_dir(state, request.serverId);
  if (!server) return server.failure();
  Result<Listing> listing = read_listing(state, *server, request, token);
  if (!listing) return listing.failure();
  Json files = Json::array();
  for (const HubFile& file : listing->files) files.push_back(Json{{"path", file.path}, {"size", file.size}});
  return Json{{"repo", request.repo},
              {"revision", request.revision},
              {"sha", listing->revision.sha},
              {"files", std::move(files)},
              {"totalBytes", listing->totalBytes},
              {"freeBytes", json_or_null(listing->freeBytes)},
              {"gated", listing->revision.gated},
              {"fit", hub_fit(state, *server, request.name, resolve_base(state, request, listing->revision.sha),
                              listing->files, token)}};
}

Result<Json> start_download(AppState& state, const DownloadRequest& request,
                            const std::optional<std::string>& token) {
  Result<Server> server = server_with_models_dir(state, request.serverId);
  if (!server) return server.failure();
  Result<Listing> listing = read_listing(state, *server, request, token);
  if (!listing) return listing.failure();
  if (listing->exists) {
    return fail(ErrorCode::InvalidField,
                "A folder named " + request.name + " already exists in the model directory. Choose another name.", "/name");
  }
  if (listing->files.empty()) return fail(request.repo + " has no files at this revision.");
  if (listing->freeBytes && *listing->freeBytes < listing->totalBytes) {
    return fail("Not enough space: the download needs " + size_text_decimal(listing->totalBytes) +
                ", the model directory has " + size_text_decimal(*listing->freeBytes) + " free.");
  }

  const std::string endpoint = hub_endpoint(state.settings());
  const std::string id = job_id();
  std::vector<std::string> chunks(1);
  const size_t room = kMaxSpawnInput - input_for(token).size() - 1;
  for (const HubFile& file : listing->files) {
    const std::string line = manifest_line(request, listing->revision.sha, file);
    if (chunks.back().size() + line.size() > (chunks.size() == 1 ? room : kMaxSpawnInput - 1)) chunks.emplace_back();
    chunks.back() += line;
  }
  Result<std::string> dir = models_dir_word(*server);
  if (!dir) return dir.failure();

  const std::string job = std::string(kRootLine) + "j=$root/" + id + "\n";
  std::string create = "umask 077\n" + job +
                       "mkdir -p \"$root\" && mkdir \"$j\" || { echo '@@LVX-NOJOB 1'; exit 0; }\n"
                       "IFS= read -r token || true\n"
                       "if [ -n \"$token\" ]; then printf 'Authorization: Bearer %s\\n' \"$token\" >\"$j/token\"; fi\n"
                       "token=\ncat >>\"$j/manifest\"\n";
  const std::string append = "umask 077\n" + job + "[ -d \"$j\" ] && cat >>\"$j/manifest\"\n";
  auto value = [](const std::string& key, const std::string& text) { return shell_quote(key + "=" + text); };
  std::string launch = std::string(kLaunchFunction) + "umask 077\n" + job +
                       "[ \"$(($(wc -l <\"$j/manifest\")))\" -eq " + std::to_string(listing->files.size()) +
                       " ] || { rm -rf \"$j\"; echo '@@LVX-CUT 1'; exit 0; }\n"
                       "d=" + *dir + "\n"
                       "[ -d \"$d\" ] || { rm -rf \"$j\"; echo '@@LVX-NODIR 1'; exit 0; }\n"
                       "d=$(cd \"$d\" && pwd -P)\n"
                       "[ -e \"$d\"/" + shell_quote(request.name) +
                       " ] && { rm -rf \"$j\"; echo '@@LVX-EXISTS 1'; exit 0; }\n"
                       "printf '%s\\n' \"$d\" >\"$j/dir\"\n"
                       "printf '%s\\n' " +
                       shell_quote("id=" + shell_quote(id)) + " " + shell_quote("origin=" + shell_quote(url_origin(endpoint))) +
                       " " + shell_quote("resolve=" + shell_quote(resolve_base(state, request, listing->revision.sha))) +
                       " " + shell_quote("repo=" + shell_quote(request.repo)) + " " +
                       shell_quote("sha=" + shell_quote(listing->revision.sha)) + " " +
                       shell_quote("name=" + shell_quote(request.name)) + " >\"$j/params\"\n"
                       "printf '%s\\n' " +
                       value("repo", request.repo) + " " + value("revision", request.revision) + " " +
                       value("sha", listing->revision.sha) + " " + value("name", request.name) + " " +
                       value("total", std::to_string(listing->totalBytes)) + " " + value("endpoint", endpoint) +
                       " \"started=$(date +%s)\" >\"$j/info\"\n"
                       "cat >\"$j/run.sh\" <<'LVX_JOB_SCRIPT_END'\n#!/bin/sh\n" +
                       kLockFunction + kDownloadJobScript +
                       "LVX_JOB_SCRIPT_END\n"
                       "printf 'running\\n' >\"$j/state\"\n"
                       "launch \"$j\"\n"
                       "echo '@@LVX-STARTED 1'\n";

  std::vector<std::pair<std::string, std::string>> runs;  // script, input
  if (chunks.size() == 1) {
    runs.push_back({create + launch, input_for(token) + chunks[0]});
  } else {
    runs.push_back({create, input_for(token) + chunks[0]});
    for (size_t i = 1; i < chunks.size(); ++i) runs.push_back({append, chunks[i]});
    runs.push_back({launch, std::string()});
  }
  std::map<std::string, std::string> facts;
  std::string said;
  for (const auto& [script, input] : runs) {
    const ScriptOutput out = input.empty() ? state.runner().run(*server, script, kJobSeconds)
                                           : state.runner().run_with_input(*server, script, input, kJobSeconds);
    if (!out.exited_ok()) {
      // A job folder left half-made would keep the token: remove it.
      state.runner().run(*server, job + "[ -f \"$j/info\" ] || rm -rf \"$j\"\n", kJobSeconds);
      return run_error(out, out.output.empty() ? "The download could not be started." : out.output);
    }
    for (const std::string& line : text_lines(out.output)) {
      if (line.starts_with("@@LVX-")) {
        facts[line.substr(6, line.find(' ') - 6)] = "1";
      } else if (!is_blank(line)) {
        said = line;
      }
    }
    if (facts.count("NOJOB")) return fail("The server could not create the download's job folder in its cache.");
  }
  if (facts.count("NODIR")) {
    return fail(ErrorCode::NotFound, "The model directory " + server->modelsDirectory + " does not exist on the server.");
  }
  if (facts.count("EXISTS")) {
    return fail(ErrorCode::InvalidField,
                "A folder named " + request.name + " already exists in the model directory. Choose another name.", "/name");
  }
  if (facts.count("CUT")) return fail("The list of files did not reach the server whole; try again.");
  if (!facts.count("STARTED")) {
    return fail("The download could not be started on the server" +
                (said.empty() ? std::string(".") : ": " + cut_utf8(said, 300)));
  }
  return Json{{"id", id}};
}

}  // namespace lumivex

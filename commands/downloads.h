// Model downloads from the Hugging Face Hub onto a server.
//
// hub_preview asks the Hub, from the server, what a repository holds (the
// revision's commit, whether it is gated, the file tree through every page)
// and how much room the server's model directory has. start_download asks
// again, refuses what cannot work (no curl, the folder exists, too little
// room, an unreadable repository), and starts a job on the server that runs
// detached from Lumivex (see download_job_script.h): in a job folder under
// the server user's cache ("${XDG_CACHE_HOME:-~/.cache}/lumivex/downloads/ID"),
// with its files first in hidden folders of the model directory, so that the
// model folder appears whole or not at all. list_downloads reads every job
// folder in one run (and starts again a job whose process is gone while its
// state still says running, as after a reboot; ended jobs are listed for 30
// days, then removed); cancel_download stops a job
// and removes its hidden folders and nothing else.
//
// The Hub token reaches the server only on the standard input of a run, into
// a file of mode 0600 in the job folder that the job removes when it ends;
// curl reads the header from that file, so it is on no command line, and it
// is sent only to the Hub's own address, never to a host a redirect names.
//
// Thread-safety: the functions may be called from any thread at once; the
// speed samples are behind a lock of their own.
#pragma once

#include <optional>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "commands/app_state.h"
#include "commands/command_table.h"

namespace lumivex {

// The arguments the download commands take besides their required ones.
struct DownloadRequest {
  std::string serverId;
  std::string repo;
  std::string revision = "main";
  std::string name;  // the model folder; the repository's name when empty
};

// {repo, revision, sha, files: [{path, size}], totalBytes, freeBytes, gated, fit}
Result<Json> hub_preview(AppState& state, const DownloadRequest& request, const std::optional<std::string>& token);

// {id} of the job started.
Result<Json> start_download(AppState& state, const DownloadRequest& request, const std::optional<std::string>& token);

// [{id, repo, revision, name, state, bytesDone, bytesTotal, bytesPerSecond, file, error}]
Result<Json> list_downloads(AppState& state, const std::string& server_id);

// Stops the job `id` and removes its partial files; "Cancelled." when it ran.
Result<std::string> cancel_download(AppState& state, const std::string& server_id, const std::string& id);

// Whether `token` looks like a Hugging Face token: 8 to 1024 visible ASCII
// characters. Error text says what is wrong without repeating it.
Result<std::string> check_hub_token(const std::string& token);

// The shell word of the folder that holds the job folders of a server.
std::string download_root_word();

// hub_preview, start_download, list_downloads and cancel_download.
CommandList download_commands();

}  // namespace lumivex

// The Hugging Face Hub's download API as the download commands use it: the
// addresses of a repository's revision, tree and files, and the readers of
// what the Hub answers (revision info, tree pages, error headers). Everything
// the Hub sends is outside input: every reader here is bounded and refuses
// what it does not understand instead of guessing.
//
// The routes and headers are those of the public Hub and its client library:
//   GET  {endpoint}/api/models/{repo}/revision/{rev}           -> {sha, gated, ...}
//   GET  {endpoint}/api/models/{repo}/tree/{rev}?recursive=true -> [{type, path, size, lfs: {oid}}]
//        (more pages through a `Link: <...>; rel="next"` header)
//   HEAD/GET {endpoint}/{repo}/resolve/{rev}/{path}             -> the file, or a redirect
// Errors carry `X-Error-Code` (RepoNotFound, RevisionNotFound, EntryNotFound,
// GatedRepo) and `X-Error-Message`.
//
// Thread-safety: pure functions; call them from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace lumivex {

// Whether `repo` is a Hub repository id: "name" or "owner/name", each part
// of letters, digits, '-', '_' and '.', starting with a letter or digit, at
// most 96 characters, without "--" or "..".
bool is_valid_repo_id(const std::string& repo);

// Whether `revision` can be asked for: 1 to 255 bytes of valid UTF-8 without
// control characters.
bool is_valid_revision(const std::string& revision);

// The last part of a repository id ("Qwen2.5-0.5B" for "Qwen/Qwen2.5-0.5B").
std::string repo_name(const std::string& repo);

// `text` percent-encoded byte by byte, keeping only A-Z a-z 0-9 - . _ ~ and,
// when `keep_slash`, '/'.
std::string url_quote(const std::string& text, bool keep_slash);

// "scheme://host[:port]" of an endpoint, the part a URL must begin with to be
// the same server.
std::string url_origin(const std::string& endpoint);

// The API and file addresses for `repo` at `revision` on `endpoint`.
std::string revision_url(const std::string& endpoint, const std::string& repo, const std::string& revision);
std::string tree_url(const std::string& endpoint, const std::string& repo, const std::string& revision);
std::string resolve_url(const std::string& endpoint, const std::string& repo, const std::string& revision,
                        const std::string& path);

// Whether a path from a tree is safe to create below a folder: relative, no
// empty, "." or ".." component, no backslash, valid UTF-8 without control
// characters, at most 1024 bytes.
bool is_safe_repo_path(const std::string& path);

// One file of a repository's tree.
struct HubFile {
  std::string path;
  uint64_t size = 0;
  std::string sha256;  // lower-case hex, for files stored with LFS; "" otherwise
};

// What the revision route tells.
struct HubRevision {
  std::string sha;  // the commit, 40 hex digits
  bool gated = false;
  bool privateRepo = false;
};

// Reads the revision route's answer. Error: a text that says the answer is
// not what the Hub sends.
Result<HubRevision> parse_revision_info(const std::string& body);

// Appends the files of one tree page to `files` (folders are skipped).
// Error when the page is not a list of entries, a path is unsafe, or a
// size or LFS id is malformed.
Result<bool> parse_tree_page(const std::string& body, std::vector<HubFile>& files);

// The `rel="next"` target of the Link headers among `headers` (a raw HTTP
// header block), or "" when there is none.
std::string next_page_link(const std::string& headers);

// The value of the first header `name` (case-insensitive) in a raw header
// block, trimmed; "" when absent. Of a block with several responses (after
// redirects) the last response counts.
std::string header_value(const std::string& headers, const std::string& name);

// The kinds of failure the Hub reports, for the page to tell apart.
enum class HubProblem { None, RepoNotFound, RevisionNotFound, EntryNotFound, Gated, TokenRefused, Other };

// The user's text for an HTTP failure of a Hub request for `repo`: chosen by
// `X-Error-Code` and the status, never by the message; `endpoint` gives the
// page where gated terms are accepted. `problem` receives the kind.
std::string hub_error_text(int status, const std::string& headers, const std::string& repo,
                           const std::string& endpoint, HubProblem* problem = nullptr);

// One response of a script that asks the Hub: its tag, HTTP status, curl's
// exit status, the header block, the body and curl's error text.
struct HubResponse {
  std::string tag;
  int status = 0;
  int curlExit = 0;
  std::string headers;
  std::string body;
  std::string curlError;
};

// Reads the output of a script that prints responses as
//   "@@LVX TAG STATUS CURLEXIT HEADERLEN BODYLEN ERRLEN\n" + the three blocks
// and other lines "@@LVX-KEY VALUE" (returned in `facts`). Error when a
// record is cut or malformed (the output is outside input).
Result<std::vector<HubResponse>> parse_hub_responses(const std::string& output,
                                                     std::map<std::string, std::string>& facts);

// "1.5 GB" style size for messages (decimal units, as the Hub shows them).
std::string size_text_decimal(uint64_t bytes);

}  // namespace lumivex

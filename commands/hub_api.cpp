/*
 * Helpers for Hugging Face Hub requests made by curl on the server: checks on repository ids,
 * revisions and file paths, URL building with percent-encoding, parsing of the revision JSON and
 * the paged tree JSON, reading of HTTP header blocks (error codes, Link pagination), and splitting
 * a script's output into tagged responses. Nothing here sends a request; parse_hub_responses turns
 * the shell's marker lines back into HubResponse records, whose headers and bodies the other
 * functions then read.
 */
#include "commands/hub_api.h"

#include <cctype>
#include <charconv>
#include <string_view>

#include "base/json.h"
#include "base/text.h"

namespace lumivex {

namespace {

bool repo_part_ok(std::string_view part) {
  // A part must start with a letter or digit and hold only letters, digits, '-', '_' and '.'.
  if (part.empty() || !std::isalnum(static_cast<unsigned char>(part.front()))) return false;
  for (char c : part) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') return false;
  }
  return true;
}

bool has_control(std::string_view text) {
  for (char c : text) {
    // Bytes of 0x80 and above pass, so UTF-8 text is not flagged; only C0 control characters and
    // DEL count.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  }
  return false;
}

bool is_lower_hex(std::string_view text, size_t length) {
  // Hex digits of either case are accepted; callers pass the text through lower() before storing
  // it.
  if (text.size() != length) return false;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::string lower(std::string text) {
  for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The header block of the last response in `headers` (redirects print one
// block each, separated by an empty line).
std::string_view last_block(std::string_view headers) {
  size_t start = 0;
  size_t pos = 0;
  while (true) {
    // Only an "HTTP/" at the start of the text or at the start of a line begins a block, and the
    // last one wins. With a 302 block followed by a 200 block, the 200 block and everything after
    // it are returned.
    const size_t http = headers.find("HTTP/", pos);
    if (http == std::string_view::npos) break;
    if (http == 0 || headers[http - 1] == '\n') start = http;
    pos = http + 5;
  }
  return headers.substr(start);
}

std::optional<uint64_t> read_count(std::string_view text) {
  uint64_t value = 0;
  if (text.empty()) return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Only a text made entirely of digits reads; "12x", an empty text or a value beyond 64 bits
  // gives nothing.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// This caps the files collected across every tree page, because the list given to parse_tree_page
// keeps growing from page to page.
constexpr size_t kMaxHubFiles = 200000;

}  // namespace

bool is_valid_repo_id(const std::string& repo) {
  // At most one slash can pass, because a second one lands in the name part, where '/' is not
  // allowed. "org/model-7b" passes; "org/a/b", "a--b" and "a..b" fail.
  if (repo.empty() || repo.size() > 96) return false;
  if (repo.find("--") != std::string::npos || repo.find("..") != std::string::npos) return false;
  const size_t slash = repo.find('/');
  if (slash == std::string::npos) return repo_part_ok(repo);
  return repo_part_ok(std::string_view(repo).substr(0, slash)) &&
         repo_part_ok(std::string_view(repo).substr(slash + 1));
}

bool is_valid_revision(const std::string& revision) {
  // Any UTF-8 text of at most 255 bytes without control characters; url_quote makes it fit into a
  // URL.
  return !revision.empty() && revision.size() <= 255 && is_valid_utf8(revision) && !has_control(revision);
}

std::string repo_name(const std::string& repo) {
  const size_t slash = repo.rfind('/');
  return slash == std::string::npos ? repo : repo.substr(slash + 1);
}

// Unreserved characters pass through; every other byte becomes %XX in upper-case hex. So "a b/c"
// gives "a%20b%2Fc", or "a%20b/c" when keep_slash is set.
std::string url_quote(const std::string& text, bool keep_slash) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || (keep_slash && c == '/')) {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string url_origin(const std::string& endpoint) {
  const size_t scheme = endpoint.find("://");
  if (scheme == std::string::npos) return endpoint;
  const size_t slash = endpoint.find('/', scheme + 3);
  return slash == std::string::npos ? endpoint : endpoint.substr(0, slash);
}

std::string revision_url(const std::string& endpoint, const std::string& repo, const std::string& revision) {
  // The repository id goes in unquoted, which relies on it having passed is_valid_repo_id, whose
  // characters need no quoting. The revision is quoted in full, so "refs/pr/1" becomes
  // "refs%2Fpr%2F1".
  return endpoint + "/api/models/" + repo + "/revision/" + url_quote(revision, false);
}

std::string tree_url(const std::string& endpoint, const std::string& repo, const std::string& revision) {
  return endpoint + "/api/models/" + repo + "/tree/" + url_quote(revision, false) + "?recursive=true&expand=false";
}

std::string resolve_url(const std::string& endpoint, const std::string& repo, const std::string& revision,
                        const std::string& path) {
  return endpoint + "/" + repo + "/resolve/" + url_quote(revision, false) + "/" + url_quote(path, true);
}

bool is_safe_repo_path(const std::string& path) {
  // Splitting on '/' also rejects empty segments, so a leading slash, a trailing slash or "a//b"
  // fails, as do "." and ".." in any position.
  if (path.empty() || path.size() > 1024 || !is_valid_utf8(path) || has_control(path)) return false;
  if (path.find('\\') != std::string::npos) return false;
  for (const std::string& part : split_on(path, '/')) {
    if (part.empty() || part == "." || part == "..") return false;
  }
  return true;
}

Result<HubRevision> parse_revision_info(const std::string& body) {
  Json json = Json::parse(body, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return fail("The Hub's answer about the revision is not JSON.");
  HubRevision info;
  const auto sha = json.find("sha");
  if (sha == json.end() || !sha->is_string() || !is_lower_hex(sha->get<std::string>(), 40)) {
    return fail("The Hub's answer about the revision has no commit.");
  }
  info.sha = lower(sha->get<std::string>());
  if (const auto gated = json.find("gated"); gated != json.end()) {
    // false, or the kind of approval: "auto" or "manual".
    info.gated = gated->is_string() ? !gated->get<std::string>().empty() : gated->is_boolean() && gated->get<bool>();
  }
  if (const auto priv = json.find("private"); priv != json.end() && priv->is_boolean()) {
    info.privateRepo = priv->get<bool>();
  }
  return info;
}

Result<bool> parse_tree_page(const std::string& body, std::vector<HubFile>& files) {
  Json json = Json::parse(body, nullptr, false);
  if (json.is_discarded() || !json.is_array()) return fail("The Hub's file list is not a JSON list.");
  for (const Json& entry : json) {
    if (!entry.is_object()) return fail("The Hub's file list holds an entry that is not an object.");
    const auto type = entry.find("type");
    const auto path = entry.find("path");
    if (type == entry.end() || !type->is_string() || path == entry.end() || !path->is_string()) {
      return fail("The Hub's file list holds an entry without type or path.");
    }
    // Directories and other non-file entries are skipped before their path is checked for safety.
    if (type->get<std::string>() != "file") continue;
    HubFile file;
    file.path = path->get<std::string>();
    if (!is_safe_repo_path(file.path)) return fail("The Hub's file list holds a path that is not safe to create.");
    const auto size = entry.find("size");
    if (size == entry.end() || !size->is_number_unsigned()) {
      return fail("The Hub's file list gives no size for " + file.path + ".");
    }
    file.size = size->get<uint64_t>();
    // An LFS entry must carry a 64-digit hex oid, which is stored as the file's SHA-256. Its own
    // size, when given as an unsigned number, replaces the entry's size.
    if (const auto lfs = entry.find("lfs"); lfs != entry.end() && !lfs->is_null()) {
      const auto oid = lfs->is_object() ? lfs->find("oid") : lfs->end();
      if (!lfs->is_object() || oid == lfs->end() || !oid->is_string() || !is_lower_hex(oid->get<std::string>(), 64)) {
        return fail("The Hub's file list gives no valid checksum for " + file.path + ".");
      }
      file.sha256 = lower(oid->get<std::string>());
      if (const auto lfs_size = lfs->find("size"); lfs_size != lfs->end() && lfs_size->is_number_unsigned()) {
        file.size = lfs_size->get<uint64_t>();
      }
    }
    if (files.size() >= kMaxHubFiles) return fail("The repository has more files than a download can take.");
    files.push_back(std::move(file));
  }
  return true;
}

std::string header_value(const std::string& headers, const std::string& name) {
  // The name is matched without regard to case, and only in the last response's block; the first
  // matching line wins, and its value is trimmed.
  const std::string wanted = lower(name) + ":";
  std::string value;
  for_each_line(last_block(headers), [&](std::string_view line) {
    if (!value.empty()) return;
    if (line.size() >= wanted.size() && lower(std::string(line.substr(0, wanted.size()))) == wanted) {
      value = trim_whitespace(line.substr(wanted.size()));
    }
  });
  return value;
}

std::string next_page_link(const std::string& headers) {
  std::string next;
  for_each_line(last_block(headers), [&](std::string_view line) {
    // Each <...> is checked in turn for a rel of next, quoted or not, in its parameters up to the
    // next comma. For example, 'Link: <A>; rel="prev", <B>; rel="next"' yields B.
    if (!next.empty() || line.size() < 5 || lower(std::string(line.substr(0, 5))) != "link:") return;
    // Link: <url>; rel="next", <url>; rel="prev"
    std::string_view rest = line.substr(5);
    while (!rest.empty()) {
      const size_t open = rest.find('<');
      const size_t close = rest.find('>', open == std::string_view::npos ? 0 : open);
      if (open == std::string_view::npos || close == std::string_view::npos) return;
      const std::string_view url = rest.substr(open + 1, close - open - 1);
      const size_t comma = rest.find(",", close);
      const std::string params = lower(std::string(rest.substr(close + 1, comma == std::string_view::npos
                                                                              ? std::string_view::npos
                                                                              : comma - close - 1)));
      if (params.find("rel=\"next\"") != std::string::npos || params.find("rel=next") != std::string::npos) {
        next = std::string(url);
        return;
      }
      if (comma == std::string_view::npos) return;
      rest = rest.substr(comma + 1);
    }
  });
  return next;
}

std::string hub_error_text(int status, const std::string& headers, const std::string& repo,
                           const std::string& endpoint, HubProblem* problem) {
  // The checks run in order, so the Hub's X-Error-Code wins over the status. A 401 with the
  // invalid-credentials message means a bad token; any other 401, a 404 or RepoNotFound means the
  // repository is missing or hidden; a 403 means the token lacks access.
  const std::string code = header_value(headers, "X-Error-Code");
  const std::string message = header_value(headers, "X-Error-Message");
  HubProblem kind = HubProblem::Other;
  std::string text;
  if (code == "RevisionNotFound") {
    kind = HubProblem::RevisionNotFound;
    text = "The revision does not exist in " + repo + " on the Hub.";
  } else if (code == "EntryNotFound") {
    kind = HubProblem::EntryNotFound;
    text = "A file of " + repo + " is no longer on the Hub at this revision.";
  } else if (code == "GatedRepo") {
    kind = HubProblem::Gated;
    text = repo + " is gated: accept its terms on " + endpoint + "/" + repo +
           " with your Hugging Face account, and set a token of that account in Lumivex.";
  } else if (status == 401 && message == "Invalid credentials in Authorization header") {
    kind = HubProblem::TokenRefused;
    text = "The Hub refused the Hugging Face token: it is not valid. Set a new token.";
  } else if (code == "RepoNotFound" || status == 401 || status == 404) {
    kind = HubProblem::RepoNotFound;
    text = "The repository " + repo +
           " was not found on the Hub. Check its name; a private repository needs a token with access to it.";
  } else if (status == 403) {
    kind = HubProblem::TokenRefused;
    text = "The Hub refused access to " + repo + " with this token (HTTP 403). Check the token's permissions.";
  } else {
    text = "The Hub answered HTTP " + std::to_string(status) + " for " + repo + ".";
  }
  if (problem) *problem = kind;
  return text;
}

Result<std::vector<HubResponse>> parse_hub_responses(const std::string& output,
                                                     std::map<std::string, std::string>& facts) {
  std::vector<HubResponse> responses;
  size_t pos = 0;
  while (pos < output.size()) {
    const size_t end = output.find('\n', pos);
    const std::string_view line(output.data() + pos, (end == std::string::npos ? output.size() : end) - pos);
    const size_t next = end == std::string::npos ? output.size() : end + 1;
    // An '@@LVX-KEY value' line stores value under KEY in facts, and a later line with the same
    // key replaces it. A line without a space stores an empty value.
    if (line.starts_with("@@LVX-")) {
      const size_t space = line.find(' ');
      const std::string key(line.substr(6, space == std::string_view::npos ? std::string_view::npos : space - 6));
      facts[key] = space == std::string_view::npos ? std::string() : std::string(line.substr(space + 1));
      pos = next;
      continue;
    }
    if (!line.starts_with("@@LVX ")) {
      pos = next;  // the shell's own messages
      continue;
    }
    // A header line reads '@@LVX TAG STATUS EXIT HLEN BLEN ELEN'. The three lengths count the raw
    // bytes of headers, body and curl's error text, which follow at once, in that order and
    // without separators. For example, '@@LVX rev 200 0 30 2 0' takes 30 bytes of headers, then 2
    // bytes of body.
    const std::vector<std::string> words = split_on(line.substr(6), ' ');
    if (words.size() != 6) return fail("The server's answer about the Hub is cut.");
    HubResponse response;
    response.tag = words[0];
    std::optional<uint64_t> status = read_count(words[1]);
    std::optional<uint64_t> exit = read_count(words[2]);
    std::optional<uint64_t> lengths[3] = {read_count(words[3]), read_count(words[4]), read_count(words[5])};
    if (!status || !exit || !lengths[0] || !lengths[1] || !lengths[2] || *status > 999 || *exit > 255) {
      return fail("The server's answer about the Hub is malformed.");
    }
    response.status = int(*status);
    response.curlExit = int(*exit);
    pos = next;
    std::string* blocks[3] = {&response.headers, &response.body, &response.curlError};
    for (int i = 0; i < 3; ++i) {
      // Each length is compared with the bytes left, so a cut-off output fails instead of reading
      // past the end.
      if (*lengths[i] > output.size() - pos) return fail("The server's answer about the Hub is cut.");
      blocks[i]->assign(output, pos, size_t(*lengths[i]));
      pos += size_t(*lengths[i]);
    }
    responses.push_back(std::move(response));
  }
  return responses;
}

std::string size_text_decimal(uint64_t bytes) {
  static const char* units[] = {"B", "kB", "MB", "GB", "TB", "PB"};
  double value = double(bytes);
  int unit = 0;
  // Decimal units of 1000, capped at PB: 1500000 gives "1.5 MB", while 999 gives "999 B", printed
  // as a whole number.
  while (value >= 1000 && unit < 5) {
    value /= 1000;
    ++unit;
  }
  char buffer[32];
  if (unit == 0) {
    std::snprintf(buffer, sizeof buffer, "%llu B", static_cast<unsigned long long>(bytes));
  } else {
    std::snprintf(buffer, sizeof buffer, "%.1f %s", value, units[unit]);
  }
  return buffer;
}

}  // namespace lumivex

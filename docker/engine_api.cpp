#include "docker/engine_api.h"

#include "base/text.h"
#include "exec/quoting.h"

namespace lumivex {

// docker_socket: the socket the docker CLI would use, only when it would use
// one (a unix:// DOCKER_HOST or none, no context chosen by DOCKER_CONTEXT or
// by the configuration's currentContext) and curl can reach it.
// docker_api: the URLs take the place of the arguments, so no path is split
// or expanded by the shell.
const char* const ENGINE_API_FUNCTIONS = R"SH(docker_socket() {
  case ${DOCKER_HOST:-unix:///var/run/docker.sock} in unix://*) ;; *) return 1 ;; esac
  sock=${DOCKER_HOST:-unix:///var/run/docker.sock}; sock=${sock#unix://}
  [ -S "$sock" ] && [ -z "${DOCKER_CONTEXT:-}" ] && command -v curl >/dev/null 2>&1 || return 1
  cfg=${DOCKER_CONFIG:-$HOME/.docker}/config.json
  if [ -f "$cfg" ] && grep -q '"currentContext"' "$cfg"; then return 1; fi
}
docker_api() {
  docker_socket || return 1
  for p; do shift; set -- "$@" "http://localhost$p"; done
  curl -s -m 15 --unix-socket "$sock" -w '\n__API__ %{http_code}\n' "$@" 2>/dev/null </dev/null
}
docker_api_do() {
  docker_socket || return 1
  code=$(curl -s -o /dev/null -w '%{http_code}' -X "$1" --unix-socket "$sock" "http://localhost$2" 2>/dev/null </dev/null) || return 1
  case $code in 2??|304) return 0 ;; *) return 1 ;; esac
}
)SH";

namespace {

constexpr std::string_view kEngineMarker = "__ENGINE__ ";
constexpr std::string_view kAnswerMarker = "__API__ ";

// Where the line after `line` (a view into `text`) starts: text.size() when
// it is the last.
size_t after_line(std::string_view text, std::string_view line) {
  const size_t at = text.find('\n', size_t(line.data() - text.data()));
  return at == std::string_view::npos ? text.size() : at + 1;
}

const char* method_word(EngineMethod method) {
  switch (method) {
    case EngineMethod::Get: return "GET";
    case EngineMethod::Post: return "POST";
    case EngineMethod::Delete: return "DELETE";
  }
  return "GET";
}

}  // namespace

std::string engine_call_script(EngineMethod method, std::string_view path, std::string_view cli) {
  return std::string(ENGINE_API_FUNCTIONS) + "docker_api_do " + method_word(method) + " " +
         shell_quote(std::string(path)) + " || " + std::string(cli);
}

std::string engine_read_script(const std::vector<std::string>& paths, std::string_view cli) {
  std::string words;
  for (const std::string& path : paths) words += " " + shell_quote(path);
  // Any status but 2xx (or no answer) sends the read to the CLI, which says
  // in Docker's words what is wrong.
  return std::string(ENGINE_API_FUNCTIONS) + "nl='\n'\nif out=$(docker_api" + words +
         ") && case \"$nl$out\" in *\"${nl}__API__ \"[!2]*) false ;; esac; then\n"
         "  echo '__ENGINE__ api'; printf '%s\\n' \"$out\"\n"
         "else\n"
         "  out=$(" + std::string(cli) + " </dev/null 2>&1); status=$?\n"
         "  echo \"__ENGINE__ cli $status\"; printf '%s\\n' \"$out\"\n"
         "fi\n";
}

std::optional<EngineAnswer> read_engine_answer(std::string_view output, size_t count) {
  std::optional<std::string_view> kind;
  std::string_view rest;
  for_each_line(output, [&](std::string_view line) {
    if (kind || !line.starts_with(kEngineMarker)) return;
    kind = trim_whitespace_view(line.substr(kEngineMarker.size()));
    rest = output.substr(after_line(output, line));
  });
  if (!kind) return std::nullopt;
  EngineAnswer answer;
  if (kind->starts_with("cli")) {
    const std::string_view status = trim_whitespace_view(kind->substr(3));
    int value = 0;
    bool digits = !status.empty() && status.size() <= 3;
    for (char c : status) {
      if (c < '0' || c > '9') digits = false;
      else value = value * 10 + (c - '0');
    }
    answer.cli_status = digits ? value : -1;
    answer.cli_output = std::string(rest);
    return answer;
  }
  if (*kind != "api") return std::nullopt;
  answer.from_api = true;
  // Each answer is the text before its "__API__ CODE" line.
  size_t start = 0;
  for_each_line(rest, [&](std::string_view line) {
    if (answer.answers.size() == count || !line.starts_with(kAnswerMarker)) return;
    const size_t at = size_t(line.data() - rest.data());
    answer.answers.push_back(parse_engine_json(rest.substr(start, at - start)));
    start = after_line(rest, line);
  });
  while (answer.answers.size() < count) answer.answers.push_back(Json(Json::value_t::discarded));
  return answer;
}

Json parse_engine_json(std::string_view text) {
  text = trim_whitespace_view(text);
  if (text.size() > kMaxEngineAnswerBytes) return Json(Json::value_t::discarded);
  return Json::parse(text, nullptr, /*allow_exceptions=*/false);
}

const Json* engine_field(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

std::string engine_text(const Json& object, const char* key) {
  const Json* value = engine_field(object, key);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

}  // namespace lumivex

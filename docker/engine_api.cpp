#include "docker/engine_api.h"

#include <algorithm>
#include <cstdint>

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
docker_api_raw() {
  docker_socket || return 1
  curl -sf -m 15 --unix-socket "$sock" "http://localhost$1" 2>/dev/null </dev/null
}
)SH";

namespace {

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

std::string engine_log_text(std::string_view raw, bool tty, size_t cap) {
  const auto keep_last = [cap](std::string& text) {
    if (text.size() > cap) text.erase(0, text.size() - cap);
  };
  std::string text;
  if (tty) {
    text.assign(raw.substr(raw.size() > cap ? raw.size() - cap : 0));
    return text;
  }
  size_t at = 0;
  while (raw.size() - at >= 8) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(raw[at + i]); };
    if (byte(0) > 3 || byte(1) != 0 || byte(2) != 0 || byte(3) != 0) break;
    const uint64_t length = (uint64_t(byte(4)) << 24) | (uint64_t(byte(5)) << 16) | (uint64_t(byte(6)) << 8) | byte(7);
    at += 8;
    const size_t take = static_cast<size_t>(std::min<uint64_t>(length, raw.size() - at));
    // Only the last `cap` bytes are kept: of a payload longer than that,
    // only its end is copied.
    const size_t skip = take > cap ? take - cap : 0;
    text.append(raw.substr(at + skip, take - skip));
    keep_last(text);
    at += take;
  }
  return text;
}

std::string bytes_of_hex_dump(std::string_view dump, size_t cap) {
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string bytes;
  size_t i = 0;
  while (bytes.size() < cap) {
    while (i < dump.size() && (dump[i] == ' ' || dump[i] == '\n' || dump[i] == '\t' || dump[i] == '\r')) ++i;
    if (i + 1 >= dump.size()) break;
    const int high = digit(dump[i]), low = digit(dump[i + 1]);
    if (high < 0 || low < 0) break;
    bytes.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return bytes;
}

}  // namespace lumivex

#include "docker/inventory.h"

#include <algorithm>
#include <array>
#include <deque>
#include <unordered_map>

#include "base/text.h"
#include "exec/quoting.h"
#include "exec/run_error.h"

namespace lumivex {

// The script lists every container with its id, state, name and status, and
// inspects only the containers whose details the caller does not hold yet
// (`known`, full ids set ahead of this text by inventory_script): a
// container's image, port bindings, mounts and command never change, so
// details read once serve for as long as the id is listed.
//
// The list comes from Docker's API (DOCKER_API_FUNCTION) when it answers,
// else from `docker ps`. The ids to inspect are picked out of the API's
// answer as text (in the shell when it is short, else with grep); a label
// that imitates an id can only add an inspect, never hide a container, since
// the list itself is read with a JSON parser. A refused API call falls back
// to the CLI, so that a refusal is reported in Docker's own words: `docker
// ps` failing means Docker itself refused, and the script exits 4 after its
// message. A failed inspect of one container (removed meanwhile) is not
// fatal. Docker's messages go to standard output in order, so that none
// lands inside the API's answer.
//
// With `with_images` set, the output ends with "__IMAGES__ STATUS" and the
// image list: the API's JSON array, or the `docker images` lines and that
// command's exit status (which runs meanwhile, its output waiting in a pipe).
//
// Output: per inspected container its id line and its JSON array, then
// "__STATUS__", then "__LISTED__ api" and the API's JSON array, or
// "__LISTED__ cli" and one "id state name|status" line per container.
#define LUMIVEX_DOCKER_API_FUNCTION                                                     \
  "docker_socket() {\n"                                                               \
  "  case ${DOCKER_HOST:-unix:///var/run/docker.sock} in unix://*) ;; *) return 1 ;; esac\n" \
  "  sock=${DOCKER_HOST:-unix:///var/run/docker.sock}; sock=${sock#unix://}\n"        \
  "  [ -S \"$sock\" ] && [ -z \"${DOCKER_CONTEXT:-}\" ] && command -v curl >/dev/null 2>&1 || return 1\n" \
  "  cfg=${DOCKER_CONFIG:-$HOME/.docker}/config.json\n"                               \
  "  if [ -f \"$cfg\" ] && grep -q '\"currentContext\"' \"$cfg\"; then return 1; fi\n" \
  "}\n"                                                                               \
  "docker_api() {\n"                                                                  \
  "  docker_socket || return 1\n"                                                     \
  "  urls=; for p in \"$@\"; do urls=\"$urls http://localhost$p\"; done\n"            \
  "  curl -sf -m 15 --unix-socket \"$sock\" -w '\\n' $urls 2>/dev/null </dev/null\n"  \
  "}\n"                                                                               \
  "docker_api_do() {\n"                                                               \
  "  docker_socket || return 1\n"                                                     \
  "  code=$(curl -s -o /dev/null -w '%{http_code}' -X \"$1\" --unix-socket \"$sock\" \"http://localhost$2\" 2>/dev/null </dev/null) || return 1\n" \
  "  case $code in 2??|304) return 0 ;; *) return 1 ;; esac\n"                         \
  "}\n"

// Reads and calls Docker's API through the engine's socket with curl: one
// light process where each docker CLI call costs tens of milliseconds of
// CPU. Only where the CLI would reach that same socket: DOCKER_HOST unset or
// a unix:// address, and no Docker context chosen.
const char* const DOCKER_API_FUNCTION = LUMIVEX_DOCKER_API_FUNCTION;

const char* const INVENTORY_SCRIPT = LUMIVEX_DOCKER_API_FUNCTION R"SH(command -v docker >/dev/null 2>&1 || { echo "__NO_DOCKER__"; exit 3; }
f='{{.Id}}
[{{json .Name}},{{json .State.Running}},{{json .Config.Image}},{{json .HostConfig.PortBindings}},[{{range $i, $m := .Mounts}}{{if $i}},{{end}}[{{json $m.Source}},{{json $m.Destination}}]{{end}}],{{json .Config.Cmd}}]'
nl='
'
set -f
inspect_new() {
  todo=
  IFS=" $nl"
  for i in $1; do
    case $i in ''|*[!0-9a-f]*) continue ;; esac
    case " ${known:-} $todo " in *" $i "*) ;; *) todo="$todo $i" ;; esac
  done
  IFS=' '
  if [ -n "$todo" ]; then docker inspect --type container --format "$f" $todo </dev/null 2>&1; fi
}
api=$(docker_api '/containers/json?all=1' ${with_images:+/images/json}) || api=
list=${api%%"$nl"*}
images=${api#*"$nl"}
images=${images#"$nl"}
images=${images%%"$nl"*}
case $list in '['*) ;; *) api= ;; esac
if [ -n "${with_images:-}" ]; then case $images in '['*) ;; *) api= ;; esac; fi
if [ -n "$api" ]; then
  # The ids: every "Id":"..." of the answer; a short answer is cut in the
  # shell, which spares two processes, a long one by grep.
  if [ ${#list} -lt 16384 ]; then
    ids=
    rest=$list
    while :; do
      case $rest in *'"Id":"'*) ;; *) break ;; esac
      rest=${rest#*'"Id":"'}
      ids="$ids ${rest%%'"'*}"
    done
  else
    ids=$(printf '%s' "$list" | grep -o '"Id":"[0-9a-f]\{64\}"' | cut -d '"' -f 4)
  fi
  inspect_new "$ids"
  echo "__STATUS__"
  echo "__LISTED__ api"
  printf '%s\n' "$list"
  if [ -n "${with_images:-}" ]; then echo "__IMAGES__ 0"; printf '%s\n' "$images"; fi
  exit 0
fi
cli() {
  list=$(docker ps -a --no-trunc --format '{{.ID}} {{.State}} {{.Names}}|{{.Status}}' </dev/null 2>&1) || { printf '%s\n' "$list"; exit 4; }
  ids=
  IFS=$nl
  for line in $list; do ids="$ids ${line%% *}"; done
  inspect_new "$ids"
  echo "__STATUS__"
  echo "__LISTED__ cli"
  [ -z "$list" ] || printf '%s\n' "$list"
  if [ -n "${with_images:-}" ]; then cat; fi
}
if [ -n "${with_images:-}" ]; then
  { out=$(docker images --format '{{.Repository}}:{{.Tag}}' </dev/null 2>&1); echo "__IMAGES__ $?"; printf '%s\n' "$out"; } | cli
else
  cli </dev/null
fi)SH";

std::string container_action_script(ContainerVerb verb, const std::string& name) {
  // Valid names are letters, digits, "_", "." and "-": safe in a URL path
  // as they are; the CLI's words are quoted all the same.
  struct Form {
    const char* method;
    const char* suffix;
    const char* cli;
  };
  static constexpr Form kForms[] = {
      {"POST", "/start", "docker start "},       {"POST", "/stop", "docker stop "},
      {"POST", "/restart", "docker restart "},   {"DELETE", "", "docker rm "},
      {"DELETE", "?force=1", "docker rm -f "},
  };
  const Form& form = kForms[static_cast<size_t>(verb)];
  return std::string(DOCKER_API_FUNCTION) + "docker_api_do " + form.method + " " +
         shell_quote("/containers/" + name + form.suffix) + " || " + form.cli + shell_quote(name);
}

bool is_container_id(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string inventory_script(const std::vector<std::string>& known_ids, bool with_images) {
  std::string known;
  size_t count = 0;
  for (const std::string& id : known_ids) {
    if (!is_container_id(id) || count == kMaxKnownIds) continue;
    ++count;
    if (!known.empty()) known += ' ';
    known += id;
  }
  std::string script = with_images ? "with_images=1\n" : "";
  if (!known.empty()) script += "known='" + known + "'\n";
  return script + INVENTORY_SCRIPT;
}

std::string inventory_script(const ContainerDetails& known, bool with_images) {
  std::vector<std::string> ids;
  ids.reserve(known.size());
  for (const auto& [id, details] : known) ids.push_back(id);
  return inventory_script(ids, with_images);
}

namespace {

constexpr std::string_view kStatusMarker = "__STATUS__";
constexpr std::string_view kNoDockerMarker = "__NO_DOCKER__";
constexpr std::string_view kServedModelOption = "--served-model-name";
constexpr std::string_view kServedModelPrefix = "--served-model-name=";

// An unsigned 16-bit decimal number with an optional leading "+".
std::optional<uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + uint32_t(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

// Where the line that reads exactly `marker` starts, or npos.
size_t find_marker_line(std::string_view text, std::string_view marker) {
  for (size_t at = text.find(marker); at != std::string_view::npos; at = text.find(marker, at + 1)) {
    const bool starts_line = at == 0 || text[at - 1] == '\n';
    size_t end = at + marker.size();
    if (end < text.size() && text[end] == '\r') ++end;
    if (starts_line && (end == text.size() || text[end] == '\n')) return at;
  }
  return std::string_view::npos;
}

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Calls `token(view)` for each run of non-white-space in `text` until it
// returns true; returns whether it did. ASCII text is cut in place; other
// text through the Unicode splitter.
template <typename Visit>
bool for_each_token(std::string_view text, Visit token) {
  if (!is_ascii(text)) {
    for (const std::string& piece : split_unicode_whitespace(text)) {
      if (token(std::string_view(piece))) return true;
    }
    return false;
  }
  size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && is_ascii_space(text[pos])) ++pos;
    size_t start = pos;
    while (pos < text.size() && !is_ascii_space(text[pos])) ++pos;
    if (pos > start && token(text.substr(start, pos - start))) return true;
  }
  return false;
}

// served_model_name over arguments held as views.
template <typename Args>
std::optional<std::string> served_model_name_of(const Args& args) {
  std::optional<std::string> name;
  bool value_next = false;
  auto visit = [&](std::string_view token) {
    if (value_next) {
      // The value without quote and bracket characters around it.
      size_t begin = token.find_first_not_of("]\"");
      if (begin == std::string_view::npos) {
        name = std::string();
      } else {
        size_t end = token.find_last_not_of("]\"");
        name = std::string(token.substr(begin, end - begin + 1));
      }
      return true;
    }
    if (token == kServedModelOption) {
      value_next = true;
      return false;
    }
    if (token.starts_with(kServedModelPrefix)) {
      name = std::string(token.substr(kServedModelPrefix.size()));
      return true;
    }
    return false;
  };
  for (const auto& arg : args) {
    if (for_each_token(std::string_view(arg), visit)) return name;
  }
  return std::nullopt;
}

// The container name Docker's inspect name stands for: without its leading
// slashes. Only names that start with "/" are container names.
bool take_name(std::string_view inspect_name, std::string& name) {
  if (inspect_name.empty() || inspect_name.front() != '/') return false;
  size_t first = inspect_name.find_first_not_of('/');
  name.assign(first == std::string_view::npos ? std::string_view() : inspect_name.substr(first));
  return true;
}

// A scanner for the one JSON array per container that the script prints, in
// exactly the shape Docker writes it. It reads texts as views into the line
// (decoding only those that hold escapes) and gives up on anything else,
// leaving that line to the general JSON parser.
class LineScanner {
  // The bytes a JSON text holds without a closer look.
  static constexpr std::array<bool, 256> kPlain = [] {
    std::array<bool, 256> plain{};
    for (int c = 0x20; c < 0x80; ++c) plain[size_t(c)] = c != '"' && c != '\\';
    return plain;
  }();

 public:
  // Reads `line` into `info`; false when the line is not in the expected
  // shape (then `info` is unspecified).
  bool read(std::string_view line, ContainerInfo& info) {
    s_ = line;
    pos_ = 0;
    decoded_.clear();
    args_.clear();
    std::string_view text;
    if (!eat('[') || !string(text) || !take_name(text, info.name) || !eat(',')) return false;
    if (word("true")) {
      info.running = true;
    } else if (word("false")) {
      info.running = false;
    } else {
      return false;
    }
    if (!eat(',') || !string(text) || !eat(',')) return false;
    info.image.assign(text);
    if (!port_bindings(info.hostPorts) || !eat(',') || !mounts(info.mounts) || !eat(',') || !command()) return false;
    if (!eat(']')) return false;
    skip_space();
    if (pos_ != s_.size()) return false;
    info.servedModelName = served_model_name_of(args_);
    return true;
  }

 private:
  void skip_space() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }
  bool eat(char c) {
    skip_space();
    if (pos_ >= s_.size() || s_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  bool word(std::string_view literal) {
    skip_space();
    if (s_.size() - pos_ < literal.size() || s_.compare(pos_, literal.size(), literal) != 0) return false;
    pos_ += literal.size();
    return true;
  }

  // Four hexadecimal digits at pos_.
  bool hex4(uint32_t& value) {
    if (s_.size() - pos_ < 4) return false;
    value = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[pos_++];
      value <<= 4;
      if (c >= '0' && c <= '9') {
        value |= uint32_t(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        value |= uint32_t(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        value |= uint32_t(c - 'A' + 10);
      } else {
        return false;
      }
    }
    return true;
  }

  static void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += char(cp);
    } else if (cp < 0x800) {
      out += char(0xC0 | (cp >> 6));
      out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += char(0xE0 | (cp >> 12));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    } else {
      out += char(0xF0 | (cp >> 18));
      out += char(0x80 | ((cp >> 12) & 0x3F));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    }
  }

  // A JSON text: a view into the line when it holds no escape, otherwise
  // decoded into storage that lives until the next line. Control characters
  // and ill-formed UTF-8 are refused, as the general parser refuses them.
  bool string(std::string_view& out) {
    skip_space();
    if (pos_ >= s_.size() || s_[pos_] != '"') return false;
    const size_t start = ++pos_;
    bool high = false;
    const char* const data = s_.data();
    const size_t size = s_.size();
    while (pos_ < size) {
      // Ordinary bytes in a tight loop; only quotes, escapes, control
      // characters and non-ASCII bytes need a closer look.
      while (pos_ < size && kPlain[static_cast<unsigned char>(data[pos_])]) ++pos_;
      if (pos_ >= size) break;
      const unsigned char c = static_cast<unsigned char>(data[pos_]);
      if (c == '"') {
        out = s_.substr(start, pos_ - start);
        ++pos_;
        return !high || is_valid_utf8(out);
      }
      if (c == '\\') break;
      if (c < 0x20) return false;
      high |= c >= 0x80;
      ++pos_;
    }
    if (pos_ >= s_.size()) return false;
    std::string& text = decoded_.emplace_back(s_.substr(start, pos_ - start));
    while (pos_ < s_.size()) {
      const unsigned char c = static_cast<unsigned char>(s_[pos_++]);
      if (c == '"') {
        out = text;
        return !high || is_valid_utf8(text);
      }
      if (c < 0x20) return false;
      if (c != '\\') {
        high |= c >= 0x80;
        text += char(c);
        continue;
      }
      if (pos_ >= s_.size()) return false;
      switch (s_[pos_++]) {
        case '"': text += '"'; break;
        case '\\': text += '\\'; break;
        case '/': text += '/'; break;
        case 'b': text += '\b'; break;
        case 'f': text += '\f'; break;
        case 'n': text += '\n'; break;
        case 'r': text += '\r'; break;
        case 't': text += '\t'; break;
        case 'u': {
          uint32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t low = 0;
            if (s_.substr(pos_, 2) != "\\u") return false;
            pos_ += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(text, cp);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  // null, or {"8000/tcp": [{"HostIp": "", "HostPort": "8001"}, ...], ...}:
  // every HostPort that reads as a port, in order.
  bool port_bindings(std::vector<uint16_t>& ports) {
    if (word("null")) return true;
    if (!eat('{')) return false;
    if (eat('}')) return true;
    keys_.clear();
    do {
      std::string_view key;
      if (!string(key) || !eat(':')) return false;
      // A repeated key is the general parser's to settle (the last counts).
      if (std::find(keys_.begin(), keys_.end(), key) != keys_.end()) return false;
      keys_.push_back(key);
      if (word("null")) continue;
      if (!eat('[')) return false;
      if (eat(']')) continue;
      do {
        if (!eat('{')) return false;
        if (eat('}')) continue;
        bool seen = false;
        do {
          std::string_view field, value;
          if (!string(field) || !eat(':') || !string(value)) return false;
          if (field != "HostPort") continue;
          if (seen) return false;  // repeated, as above
          seen = true;
          if (std::optional<uint16_t> port = parse_port(trim_whitespace_view(value))) ports.push_back(*port);
        } while (eat(','));
        if (!eat('}')) return false;
      } while (eat(','));
      if (!eat(']')) return false;
    } while (eat(','));
    return eat('}');
  }

  // [[source, destination], ...]
  bool mounts(std::vector<std::pair<std::string, std::string>>& out) {
    if (!eat('[')) return false;
    if (eat(']')) return true;
    out.reserve(2);  // a model container has its folder and often a cache
    do {
      std::string_view source, destination;
      if (!eat('[') || !string(source) || !eat(',') || !string(destination) || !eat(']')) return false;
      out.emplace_back(source, destination);
    } while (eat(','));
    return eat(']');
  }

  // null, or an array of texts (kept as views in args_).
  bool command() {
    if (word("null")) return true;
    if (!eat('[')) return false;
    if (eat(']')) return true;
    do {
      std::string_view arg;
      if (!string(arg)) return false;
      args_.push_back(arg);
    } while (eat(','));
    return eat(']');
  }

  std::string_view s_;
  size_t pos_ = 0;
  std::deque<std::string> decoded_;  // stable addresses for views of decoded texts
  std::vector<std::string_view> args_;
  std::vector<std::string_view> keys_;
};

// The general reading of one line, for lines the scanner gives up on: any
// JSON array of at least six elements whose first is a name starting with
// "/". The running flag is true only for JSON true; an image that is not a
// text reads as ""; unreadable port bindings and mounts are passed over; a
// command holding anything but texts counts as no command.
std::optional<ContainerInfo> read_line_generally(std::string_view line) {
  Json value = Json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_array() || value.size() < 6 || !value[0].is_string()) return std::nullopt;
  ContainerInfo info;
  if (!take_name(value[0].get_ref<const std::string&>(), info.name)) return std::nullopt;
  info.running = value[1].is_boolean() && value[1].get<bool>();
  if (value[2].is_string()) info.image = value[2].get<std::string>();
  if (value[3].is_object()) {
    for (const auto& [key, bindings] : value[3].items()) {
      if (!bindings.is_array()) continue;
      for (const Json& binding : bindings) {
        if (!binding.is_object()) continue;
        auto port = binding.find("HostPort");
        if (port == binding.end() || !port->is_string()) continue;
        if (auto number = parse_port(trim_whitespace_view(port->get_ref<const std::string&>()))) {
          info.hostPorts.push_back(*number);
        }
      }
    }
  }
  if (value[4].is_array()) {
    for (const Json& mount : value[4]) {
      if (mount.is_array() && mount.size() >= 2 && mount[0].is_string() && mount[1].is_string()) {
        info.mounts.emplace_back(mount[0].get<std::string>(), mount[1].get<std::string>());
      }
    }
  }
  std::vector<std::string> args;
  if (value[5].is_array()) {
    for (const Json& arg : value[5]) {
      if (!arg.is_string()) {
        args.clear();
        break;
      }
      args.push_back(arg.get<std::string>());
    }
  }
  info.servedModelName = served_model_name(args);
  return info;
}

}  // namespace

Json to_json(const ContainerInfo& container) {
  Json mounts = Json::array();
  for (const auto& [source, destination] : container.mounts) mounts.push_back(Json::array({source, destination}));
  Json json = Json::object();
  json["name"] = container.name;
  json["running"] = container.running;
  json["status"] = container.status;
  json["image"] = container.image;
  json["hostPorts"] = container.hostPorts;
  json["mounts"] = std::move(mounts);
  json["servedModelName"] = container.servedModelName ? Json(*container.servedModelName) : Json(nullptr);
  return json;
}

namespace {

constexpr std::string_view kListedMarker = "__LISTED__";
constexpr std::string_view kImagesMarker = "__IMAGES__ ";

// Where the first line that starts with "__IMAGES__ " starts, or npos.
size_t images_line(std::string_view text) {
  size_t found = std::string_view::npos;
  for_each_line(text, [&](std::string_view line) {
    if (found == std::string_view::npos && line.starts_with(kImagesMarker)) found = size_t(line.data() - text.data());
  });
  return found;
}

// One container as the list names it.
struct Listed {
  std::string id;
  std::string state;
  std::string name;
  std::string status;
};

// The "id state name|status" lines of `docker ps`.
std::vector<Listed> listed_from_lines(std::string_view text) {
  std::vector<Listed> listed;
  for_each_line(text, [&](std::string_view line) {
    const size_t first = line.find(' ');
    const size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    const size_t bar = second == std::string_view::npos ? second : line.find('|', second + 1);
    if (bar == std::string_view::npos || !is_container_id(line.substr(0, first))) return;
    listed.push_back({std::string(line.substr(0, first)), std::string(line.substr(first + 1, second - first - 1)),
                      std::string(line.substr(second + 1, bar - second - 1)),
                      std::string(trim_whitespace_view(line.substr(bar + 1)))});
  });
  return listed;
}

// The API's list of containers: a JSON array of objects with Id, Names,
// State and Status. Anything else in it is passed over.
std::vector<Listed> listed_from_api(std::string_view text) {
  std::vector<Listed> listed;
  const Json value = Json::parse(trim_whitespace_view(text), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_array()) return listed;
  auto text_of = [](const Json& object, const char* key) {
    auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
  };
  for (const Json& entry : value) {
    if (!entry.is_object()) continue;
    Listed item{text_of(entry, "Id"), text_of(entry, "State"), std::string(), text_of(entry, "Status")};
    auto names = entry.find("Names");
    if (!is_container_id(item.id) || names == entry.end() || !names->is_array() || names->empty() ||
        !(*names)[0].is_string() || !take_name((*names)[0].get_ref<const std::string&>(), item.name)) {
      continue;
    }
    listed.push_back(std::move(item));
  }
  return listed;
}

// Docker's running flag from its state word ("running", "paused" and
// "restarting" are running); without a state word, from the status text.
bool running_from(const Listed& item) {
  if (item.state.empty()) return item.status.starts_with("Up ");
  return item.state == "running" || item.state == "paused" || item.state == "restarting";
}

}  // namespace

Result<ParsedInventory> parse_inventory_with(std::string_view output, const ContainerDetails* known) {
  if (find_marker_line(output, kNoDockerMarker) != std::string_view::npos) return fail(ErrorCode::NoDocker, kNoDockerMessage);

  size_t marker = find_marker_line(output, kStatusMarker);
  std::string_view inspect = marker == std::string_view::npos ? output : output.substr(0, marker);
  std::string_view status =
      marker == std::string_view::npos ? std::string_view() : output.substr(marker + kStatusMarker.size());

  std::vector<ContainerInfo> containers;
  std::vector<std::string> ids;
  containers.reserve(size_t(std::count(inspect.begin(), inspect.end(), '\n')) + 1);
  LineScanner scanner;
  ContainerInfo info;
  std::string_view pending_id;
  for_each_line(inspect, [&](std::string_view line) {
    // An id line names the container of the next line.
    if (is_container_id(line)) {
      pending_id = line;
      return;
    }
    // Only a JSON array can be a container; Docker's warnings and errors
    // (merged into the output) are passed over without parsing.
    size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos || line[first] != '[') return;
    info = ContainerInfo();
    if (scanner.read(line, info)) {
      containers.push_back(std::move(info));
    } else if (std::optional<ContainerInfo> general = read_line_generally(line)) {
      containers.push_back(std::move(*general));
    } else {
      return;
    }
    ids.emplace_back(pending_id);
    pending_id = std::string_view();
  });

  // With a list of what exists, the list decides which containers there are
  // and their names, states and statuses; the details come from this run's
  // inspect or from `known`. A listed container with neither (removed while
  // it was inspected) is left out.
  size_t listed_at = std::string_view::npos;
  for_each_line(status, [&](std::string_view line) {
    if (listed_at == std::string_view::npos && line.starts_with(kListedMarker)) {
      listed_at = size_t(line.data() - status.data());
    }
  });
  if (listed_at != std::string_view::npos) {
    std::string_view rest = status.substr(listed_at);
    rest = rest.substr(0, images_line(rest));
    const size_t line_end = rest.find('\n');
    const std::string_view kind = trim_whitespace_view(rest.substr(kListedMarker.size(), line_end - kListedMarker.size()));
    rest = line_end == std::string_view::npos ? std::string_view() : rest.substr(line_end + 1);
    // The API's answer is one line; anything after it is not part of it.
    const std::vector<Listed> listed =
        kind == "api" ? listed_from_api(rest.substr(0, rest.find('\n'))) : listed_from_lines(rest);
    std::unordered_map<std::string_view, size_t> inspected;
    for (size_t i = 0; i < containers.size(); ++i) {
      if (!ids[i].empty()) inspected.emplace(ids[i], i);
    }
    std::vector<ContainerInfo> chosen;
    std::vector<std::string> chosen_ids;
    for (const Listed& item : listed) {
      const ContainerInfo* details = nullptr;
      if (auto found = inspected.find(item.id); found != inspected.end()) {
        details = &containers[found->second];
      } else if (known) {
        if (auto cached = known->find(item.id); cached != known->end()) details = &cached->second;
      }
      if (!details) continue;
      ContainerInfo merged = *details;
      merged.name = item.name;
      merged.running = running_from(item);
      merged.status = item.status;
      chosen.push_back(std::move(merged));
      chosen_ids.push_back(item.id);
    }
    containers = std::move(chosen);
    ids = std::move(chosen_ids);
  } else {
    // A status line names its container; only the first container of that
    // name (in inspect order) takes it. The index keeps this linear in the
    // number of containers.
    std::unordered_map<std::string_view, size_t> by_name;
    by_name.reserve(containers.size());
    for (size_t i = 0; i < containers.size(); ++i) by_name.emplace(containers[i].name, i);
    for_each_line(status, [&](std::string_view line) {
      size_t bar = line.find('|');
      if (bar == std::string_view::npos) return;
      auto match = by_name.find(trim_whitespace_view(line.substr(0, bar)));
      if (match != by_name.end()) containers[match->second].status.assign(trim_whitespace_view(line.substr(bar + 1)));
    });
  }

  // Running containers first, then by name; equal keys keep list order.
  // Indices are sorted, and each record moved once into its place.
  std::vector<uint32_t> order(containers.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    if (containers[a].running != containers[b].running) return containers[a].running;
    return containers[a].name < containers[b].name;
  });
  ParsedInventory parsed;
  parsed.containers.reserve(containers.size());
  parsed.ids.reserve(containers.size());
  for (uint32_t i : order) {
    parsed.containers.push_back(std::move(containers[i]));
    parsed.ids.push_back(std::move(ids[i]));
  }
  return parsed;
}

std::optional<std::string> images_of(const ScriptOutput& run) {
  const std::string_view output = run.output;
  const size_t marker = find_marker_line(output, kStatusMarker);
  if (run.end != RunEnd::Exited || marker == std::string_view::npos) return std::nullopt;
  const std::string_view after = output.substr(marker);
  const size_t at = images_line(after);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = after.substr(at + kImagesMarker.size());
  const size_t line_end = rest.find('\n');
  if (trim_whitespace_view(rest.substr(0, line_end)) != "0") return std::nullopt;
  return std::string(line_end == std::string_view::npos ? std::string_view() : rest.substr(line_end + 1));
}

Result<std::vector<ContainerInfo>> parse_inventory(std::string_view output) {
  Result<ParsedInventory> parsed = parse_inventory_with(output, nullptr);
  if (!parsed) return parsed.failure();
  return std::move(parsed->containers);
}

std::optional<std::string> served_model_name(const std::vector<std::string>& args) {
  return served_model_name_of(args);
}

std::string InventoryFailure::message() const {
  if (no_docker) return kNoDockerMessage;
  return "Failed to discover containers: " + reason;
}

Inventory inventory_from_run(const ScriptOutput& run, const ContainerDetails* known) {
  Inventory inventory;
  if (find_marker_line(run.output, kNoDockerMarker) != std::string_view::npos) {
    inventory.failure = InventoryFailure{true, kNoDockerMessage, ErrorCode::NoDocker};
    return inventory;
  }
  if (run.exited_ok() && find_marker_line(run.output, kStatusMarker) != std::string_view::npos) {
    Result<ParsedInventory> parsed = parse_inventory_with(run.output, known);
    if (parsed) {
      inventory.containers = std::move(parsed->containers);
      inventory.ids = std::move(parsed->ids);
      return inventory;
    }
  }
  // Docker's message, or the shell's, ssh's or the runner's; without any, the
  // way the run ended. When the listing failed after the marker, its message
  // is what follows the marker.
  std::string_view said = run.output;
  if (size_t marker = find_marker_line(said, kStatusMarker); marker != std::string_view::npos) {
    std::string_view after = said.substr(marker + kStatusMarker.size());
    if (!trim_whitespace_view(after).empty()) said = after;
  }
  std::string reason = trim_whitespace(said);
  if (reason.empty()) {
    switch (run.end) {
      case RunEnd::Exited: reason = "the inventory script ended with exit status " + std::to_string(run.code); break;
      case RunEnd::Signalled: reason = "the inventory script was killed"; break;
      case RunEnd::TimedOut: reason = "the inventory script timed out"; break;
      case RunEnd::FailedToStart: reason = "the inventory script could not be started"; break;
      case RunEnd::IoError: reason = "the inventory script's output could not be read"; break;
      case RunEnd::OutputTooLarge: reason = "the inventory script printed too much"; break;
    }
  }
  // Output that exited 0 and did not read is not Docker refusing.
  const ErrorCode code = run.exited_ok() ? ErrorCode::Failed : run_error_code(run, ErrorCode::DockerRefused);
  inventory.failure = InventoryFailure{false, std::move(reason), code};
  return inventory;
}

ContainerDetails KnownContainers::details(const std::string& server_id) const {
  std::lock_guard lock(mutex_);
  auto found = known_.find(server_id);
  return found == known_.end() ? ContainerDetails() : found->second;
}

void KnownContainers::remember(const std::string& server_id, const Inventory& inventory) {
  if (!inventory) return;
  ContainerDetails details;
  for (size_t i = 0; i < inventory.containers.size() && i < inventory.ids.size(); ++i) {
    if (details.size() == kMaxKnownIds) break;
    if (is_container_id(inventory.ids[i])) details.emplace(inventory.ids[i], inventory.containers[i]);
  }
  std::lock_guard lock(mutex_);
  known_[server_id] = std::move(details);
}

HeldInventory::HeldInventory(KnownContainers& known, std::string server_id, bool with_images)
    : known_(known), server_id_(std::move(server_id)), details_(known.details(server_id_)),
      script_(inventory_script(details_, with_images)) {}

Inventory HeldInventory::read(const ScriptOutput& run) {
  Inventory inventory = inventory_from_run(run, &details_);
  known_.remember(server_id_, inventory);
  return inventory;
}

Inventory read_inventory(Runner& runner, const Server& server, KnownContainers* known) {
  if (!known) return inventory_from_run(runner.run(server, INVENTORY_SCRIPT, kInventoryLimitSeconds));
  HeldInventory held(*known, server.id);
  return held.read(runner.run(server, held.script(), kInventoryLimitSeconds));
}

}  // namespace lumivex

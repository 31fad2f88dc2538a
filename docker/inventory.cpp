#include "docker/inventory.h"

#include <algorithm>
#include <array>
#include <deque>
#include <unordered_map>

#include "base/text.h"

namespace lumivex {

// One `docker ps` gives both the ids to inspect and the status lines (an id
// is hex and a container name holds no space, so the first space splits
// them; the shell splits them itself, which spares a process per step). It
// failing means Docker itself refused (its message reaches the output through
// standard error), and the script exits 4; a failed inspect of one container
// (removed meanwhile) is not fatal.
//
// Each container's inspect line follows a line with its full id. When the
// caller names containers it has seen before (`known`, set ahead of this
// text by inventory_script), their inspect runs while `docker ps` lists,
// its output waiting in a pipe; afterwards only the listed containers whose
// id that inspect did not print are inspected. The result is the same
// whatever `known` holds: it only decides what can start early.
const char* const INVENTORY_SCRIPT =
    "command -v docker >/dev/null 2>&1 || { echo \"__NO_DOCKER__\"; exit 3; }\n"
    "f='{{.Id}}\n[{{json .Name}},{{json .State.Running}},"
    "{{json .Config.Image}},{{json .HostConfig.PortBindings}},"
    "[{{range $i, $m := .Mounts}}{{if $i}},{{end}}[{{json $m.Source}},{{json $m.Destination}}]{{end}}],"
    "{{json .Config.Cmd}}]'\n"
    "nl='\n'\n"
    "read_all() {\n"
    "  list=$(docker ps -a --no-trunc --format '{{.ID}} {{.Names}}|{{.Status}}' </dev/null) || exit 4\n"
    "  got=\n"
    "  if [ -n \"${known:-}\" ]; then got=$(cat); [ -z \"$got\" ] || printf '%s\\n' \"$got\"; fi\n"
    "  set -f; IFS=$nl; todo=\n"
    "  for line in $list; do\n"
    "    case \"$nl$got$nl\" in *\"$nl${line%% *}$nl\"*) ;; *) todo=\"$todo ${line%% *}\" ;; esac\n"
    "  done\n"
    "  IFS=' '\n"
    "  if [ -n \"$todo\" ]; then docker inspect --type container --format \"$f\" $todo; fi\n"
    "  echo \"__STATUS__\"\n"
    "  IFS=$nl; for line in $list; do printf '%s\\n' \"${line#* }\"; done\n"
    "}\n"
    "if [ -n \"${known:-}\" ]; then\n"
    "  docker inspect --type container --format \"$f\" $known 2>/dev/null | read_all\n"
    "else\n"
    "  read_all </dev/null\n"
    "fi";

bool is_container_id(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string inventory_script(const std::vector<std::string>& known_ids) {
  std::string known;
  size_t count = 0;
  for (const std::string& id : known_ids) {
    if (!is_container_id(id) || count == kMaxKnownIds) continue;
    ++count;
    if (!known.empty()) known += ' ';
    known += id;
  }
  if (known.empty()) return INVENTORY_SCRIPT;
  return "known='" + known + "'\n" + INVENTORY_SCRIPT;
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

Result<std::vector<ContainerInfo>> parse_inventory(std::string_view output) {
  if (find_marker_line(output, kNoDockerMarker) != std::string_view::npos) return fail(kNoDockerMessage);

  size_t marker = find_marker_line(output, kStatusMarker);
  std::string_view inspect = marker == std::string_view::npos ? output : output.substr(0, marker);
  std::string_view status =
      marker == std::string_view::npos ? std::string_view() : output.substr(marker + kStatusMarker.size());

  std::vector<ContainerInfo> containers;
  containers.reserve(size_t(std::count(inspect.begin(), inspect.end(), '\n')) + 1);
  LineScanner scanner;
  ContainerInfo info;
  for_each_line(inspect, [&](std::string_view line) {
    // Only a JSON array can be a container; Docker's warnings and errors
    // (merged into the output) are passed over without parsing.
    size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos || line[first] != '[') return;
    info = ContainerInfo();
    if (scanner.read(line, info)) {
      containers.push_back(std::move(info));
    } else if (std::optional<ContainerInfo> general = read_line_generally(line)) {
      containers.push_back(std::move(*general));
    }
  });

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

  // Running containers first, then by name; equal keys keep inspect order.
  // Indices are sorted, and each record moved once into its place.
  std::vector<uint32_t> order(containers.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    if (containers[a].running != containers[b].running) return containers[a].running;
    return containers[a].name < containers[b].name;
  });
  std::vector<ContainerInfo> sorted;
  sorted.reserve(containers.size());
  for (uint32_t i : order) sorted.push_back(std::move(containers[i]));
  return sorted;
}

std::optional<std::string> served_model_name(const std::vector<std::string>& args) {
  return served_model_name_of(args);
}

std::string InventoryFailure::message() const {
  if (no_docker) return kNoDockerMessage;
  return "Failed to discover containers: " + reason;
}

Inventory inventory_from_run(const ScriptOutput& run) {
  Inventory inventory;
  if (find_marker_line(run.output, kNoDockerMarker) != std::string_view::npos) {
    inventory.failure = InventoryFailure{true, kNoDockerMessage};
    return inventory;
  }
  if (run.exited_ok() && find_marker_line(run.output, kStatusMarker) != std::string_view::npos) {
    Result<std::vector<ContainerInfo>> parsed = parse_inventory(run.output);
    if (parsed) {
      inventory.containers = std::move(*parsed);
      const std::string_view output = run.output;
      for_each_line(output.substr(0, find_marker_line(output, kStatusMarker)), [&](std::string_view line) {
        if (is_container_id(line)) inventory.ids.emplace_back(line);
      });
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
  inventory.failure = InventoryFailure{false, std::move(reason)};
  return inventory;
}

std::vector<std::string> KnownContainers::get(const std::string& server_id) const {
  std::lock_guard lock(mutex_);
  auto found = ids_.find(server_id);
  return found == ids_.end() ? std::vector<std::string>() : found->second;
}

void KnownContainers::remember(const std::string& server_id, const Inventory& inventory) {
  if (!inventory) return;
  std::vector<std::string> ids(inventory.ids.begin(),
                               inventory.ids.begin() + std::ptrdiff_t(std::min(inventory.ids.size(), kMaxKnownIds)));
  std::lock_guard lock(mutex_);
  ids_[server_id] = std::move(ids);
}

Inventory read_inventory(Runner& runner, const Server& server, KnownContainers* known) {
  if (!known) return inventory_from_run(runner.run(server, INVENTORY_SCRIPT, kInventoryLimitSeconds));
  Inventory inventory =
      inventory_from_run(runner.run(server, inventory_script(known->get(server.id)), kInventoryLimitSeconds));
  known->remember(server.id, inventory);
  return inventory;
}

}  // namespace lumivex

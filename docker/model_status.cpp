#include "docker/model_status.h"

#include <cctype>
#include <random>

#include "base/text.h"
#include "docker/container_info.h"
#include "docker/engine_api.h"
#include "docker/inventory.h"
#include "docker/vllm_log.h"
#include "exec/quoting.h"

namespace lumivex {
namespace {

// The CLI's inspect template: the keys of the API's answer that the reader
// and the script use, in the API's order.
constexpr const char* kInspectFormat =
    "{\"Name\":{{json .Name}},\"State\":{{json .State}},\"RestartCount\":{{json .RestartCount}},"
    "\"Config\":{\"Tty\":{{json .Config.Tty}},\"Cmd\":{{json .Config.Cmd}}},"
    "\"NetworkSettings\":{\"Ports\":{{json .NetworkSettings.Ports}},\"Networks\":{{json .NetworkSettings.Networks}}}}";

// The script's reading of an inspect answer for itself, one line: running,
// restarting, restart count, the API's host port and the first network
// address ("-" for none), and 1 when the container stopped with nothing for
// the log to tell (created, or a stop's exit status without an error). Each
// value is taken where only Docker's own key can be: a key of the State
// object or RestartCount at its first place (nothing before them holds
// outside keys), a boolean or number value (outside maps hold texts), the
// last port list of 8000/tcp (NetworkSettings comes last), an address of
// digits and dots. The reader of the section reads the answer itself with a
// JSON parser; this only steers the probe and the log.
constexpr const char* kFieldsAwk = R"AWK({ s = s $0 }
END {
  r = s; port = "-"
  while (match(r, /"8000\/tcp":\[\{"HostIp":"[^"]*","HostPort":"[0-9]+"/)) {
    m = substr(r, RSTART, RLENGTH); r = substr(r, RSTART + RLENGTH)
    sub(/.*"HostPort":"/, "", m); port = substr(m, 1, length(m) - 1)
  }
  addr = "-"
  if (match(s, /"Networks":\{.*/)) { r = substr(s, RSTART); if (match(r, /"IPAddress":"[0-9.]+"/)) addr = substr(r, RSTART + 13, RLENGTH - 14) }
  restarts = 0
  if (match(s, /"RestartCount":[0-9]+/)) restarts = substr(s, RSTART + 15, RLENGTH - 15)
  running = match(s, /"Running":true/) ? "true" : "false"
  restarting = match(s, /"Restarting":true/) ? "true" : "false"
  quiet = 0
  if (running == "false" && restarting == "false" && !match(s, /"OOMKilled":true/)) {
    code = ""
    if (match(s, /"ExitCode":-?[0-9]+/)) code = substr(s, RSTART + 11, RLENGTH - 11)
    error = 0
    if (match(s, /"Error":"/)) error = substr(s, RSTART + RLENGTH, 1) != "\""
    created = 0
    if (match(s, /"Status":"[a-z]*"/)) created = substr(s, RSTART, RLENGTH) == "\"Status\":\"created\""
    if (!error && (created || code == "0" || code == "130" || code == "137" || code == "143")) quiet = 1
  }
  print running, restarting, restarts, port, addr, quiet
})AWK";

// At most this many bytes of a log are read through the API (before its
// frames are taken apart), and this many of its text are kept.
constexpr size_t kLogApiBytes = 65536;
constexpr size_t kLogTextBytes = 16384;

// Exit statuses of a process ended by docker stop (SIGTERM, or SIGKILL after
// the grace period) or by an interrupt: the user stopped it.
bool is_stop_status(int code) { return code == 0 || code == 130 || code == 137 || code == 143; }

std::string duration_text(int64_t seconds) {
  if (seconds < 60) return std::to_string(seconds) + " s";
  if (seconds < 3600) return std::to_string(seconds / 60) + " min " + std::to_string(seconds % 60) + " s";
  return std::to_string(seconds / 3600) + " h " + std::to_string(seconds % 3600 / 60) + " min";
}

std::optional<int64_t> parse_int(std::string_view text) {
  text = std::string_view(text).substr(0, 20);
  bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  if (text.empty() || text.size() > 18) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

// What the script printed for one container.
struct Section {
  std::string name;
  bool gone = false;
  std::string info;
  std::optional<int64_t> now;
  std::optional<std::string> probe;
  bool has_log = false;
  bool log_hex = false;  // the log is the API's body as a hex dump
  std::string log;
};

// Docker's state of one container, from its inspect answer.
struct DockerState {
  bool running = false;
  bool restarting = false;
  int64_t restarts = 0;
  std::vector<std::pair<std::string, std::string>> bindings;  // the API port's [address, port], in order
  std::string status;  // "running", "exited", "created"...
  std::optional<int64_t> exit_code;
  bool oom_killed = false;
  std::string started;
  std::string error;
  bool tty = false;
  std::optional<std::string> served;
};

bool json_true(const Json* value) { return value && value->is_boolean() && value->get<bool>(); }

std::optional<int64_t> json_int(const Json* value) {
  if (!value || !value->is_number_integer()) return std::nullopt;
  return value->get<int64_t>();
}

// The state from the inspect answer `answer` (the API's, or the CLI
// template's with the same keys); nothing when it is not an object.
std::optional<DockerState> read_docker_state(const Json& answer) {
  if (!answer.is_object()) return std::nullopt;
  DockerState docker;
  static const Json kNone;
  const Json* state = engine_field(answer, "State");
  const Json& st = state ? *state : kNone;
  docker.running = json_true(engine_field(st, "Running"));
  docker.restarting = json_true(engine_field(st, "Restarting"));
  docker.oom_killed = json_true(engine_field(st, "OOMKilled"));
  docker.status = engine_text(st, "Status");
  docker.exit_code = json_int(engine_field(st, "ExitCode"));
  docker.started = engine_text(st, "StartedAt");
  docker.error = trim_whitespace(engine_text(st, "Error"));
  docker.restarts = json_int(engine_field(answer, "RestartCount")).value_or(0);
  const Json* config = engine_field(answer, "Config");
  docker.tty = config && json_true(engine_field(*config, "Tty"));
  if (auto inspected = container_from_inspect(answer)) docker.served = inspected->second.servedModelName;
  const Json* network = engine_field(answer, "NetworkSettings");
  const Json* ports = network ? engine_field(*network, "Ports") : nullptr;
  const Json* api = ports ? engine_field(*ports, "8000/tcp") : nullptr;
  if (api && api->is_array()) {
    for (const Json& binding : *api) docker.bindings.emplace_back(engine_text(binding, "HostIp"), engine_text(binding, "HostPort"));
  }
  return docker;
}

// The hint, cause and fix of `diagnosis` on `status`.
void take_diagnosis(ModelStatus& status, const LogDiagnosis& diagnosis) {
  status.hint = diagnosis.hint;
  status.cause = diagnosis.kind;
  status.fix = diagnosis.fix;
}

ModelStatus read_section(const Section& section) {
  ModelStatus status;
  status.name = section.name;
  const std::optional<DockerState> docker = read_docker_state(parse_engine_json(section.info));
  if (!docker) {
    status.state = ModelState::Failed;
    status.detail = "Docker's answer could not be read: " + trim_whitespace(section.info.substr(0, 300));
    return status;
  }
  status.served = docker->served;
  const std::string& error = docker->error;
  const bool running = docker->running;
  const bool restarting = docker->restarting;
  const int64_t restarts = docker->restarts;
  // The API's address is the first binding's port; only bindings all on
  // loopback make it reachable from the server alone.
  bool every_loopback = true;
  for (size_t i = 0; i < docker->bindings.size(); ++i) {
    const auto& [address, port_text] = docker->bindings[i];
    every_loopback = every_loopback && is_loopback_address(address);
    if (i != 0) continue;
    if (std::optional<int64_t> port = parse_int(port_text); port && *port > 0 && *port <= 65535) {
      status.port = static_cast<uint16_t>(*port);
    }
  }
  status.loopback = status.port && every_loopback;
  const std::string& docker_state = docker->status;
  const std::optional<int64_t> exit_code = docker->exit_code;
  const bool oom_killed = docker->oom_killed;
  const std::optional<int64_t> started = parse_docker_time(docker->started);
  const std::string log =
      section.log_hex ? engine_log_text(bytes_of_hex_dump(section.log, kLogApiBytes), docker->tty, kLogTextBytes)
                      : section.log;

  LogDiagnosis diagnosis = diagnose_vllm_log(log + "\n" + error);
  const std::string restarts_text = std::to_string(restarts) + (restarts == 1 ? " time" : " times");

  if (running && !restarting) {
    if (started && section.now) status.seconds = std::max<int64_t>(0, *section.now - *started);
    const std::string probe = section.probe.value_or("");
    if (probe == "refused") {
      status.state = ModelState::Refused;
      status.detail = "Key refused: the API answers" +
                      (status.port ? " on port " + std::to_string(*status.port) : std::string()) +
                      " but refuses the key Lumivex holds for it.";
      status.hint = "Rotate the model's key to give it a new one, or start it again.";
      return status;
    }
    if (probe == "200" || probe == "401") {
      status.state = ModelState::Ready;
      status.detail = status.port ? "The API answers on port " + std::to_string(*status.port) + "."
                                  : "The API answers inside the server; no host port is published for it.";
      return status;
    }
    status.state = ModelState::Loading;
    status.detail = status.seconds ? "Loading for " + duration_text(*status.seconds) + "; " : "Loading; ";
    status.detail += "the API does not answer yet.";
    if (restarts > 0) {
      status.detail += " Restarted " + restarts_text + ".";
      take_diagnosis(status, diagnosis);
    }
    if (!diagnosis.cause.empty()) status.detail += " Last log line: " + diagnosis.cause;
    return status;
  }

  if (exit_code) status.exitCode = static_cast<int>(*exit_code);
  const std::string code_text = exit_code ? std::to_string(*exit_code) : "unknown";
  const std::string cause = diagnosis.cause.empty() ? "" : ": " + diagnosis.cause;
  if (restarting) {
    status.state = ModelState::Failed;
    status.detail = "Keeps restarting (restarted " + restarts_text + ", last exit status " + code_text + ")" + cause;
    take_diagnosis(status, diagnosis);
    return status;
  }
  if (!error.empty()) {
    // Docker could not start it (a port taken, a missing GPU runtime...).
    status.state = ModelState::Failed;
    diagnosis = diagnose_vllm_log(error);
    status.detail = "Docker could not start the container: " + diagnosis.cause;
    take_diagnosis(status, diagnosis);
    return status;
  }
  if (docker_state == "created" || !started) {
    status.state = ModelState::Stopped;
    status.detail = "Created, never started.";
    return status;
  }
  if (oom_killed) {
    status.state = ModelState::Failed;
    status.detail = "Killed for lack of memory (exit status " + code_text + ")" + cause;
    take_diagnosis(status, diagnosis);
    if (diagnosis.kind.empty()) {
      status.hint = "The container ran out of host memory: close other programs on the server or use a smaller model.";
    }
    return status;
  }
  if (exit_code && is_stop_status(static_cast<int>(*exit_code))) {
    status.state = ModelState::Stopped;
    status.detail = "Stopped (exit status " + code_text + ").";
    return status;
  }
  status.state = ModelState::Failed;
  status.detail = "Exited with status " + code_text + cause;
  take_diagnosis(status, diagnosis);
  return status;
}

}  // namespace

const char* to_text(ModelState state) {
  switch (state) {
    case ModelState::Loading: return "loading";
    case ModelState::Ready: return "ready";
    case ModelState::Failed: return "failed";
    case ModelState::Stopped: return "stopped";
    case ModelState::Refused: return "refused";
  }
  return "stopped";
}

std::string model_status_marker() {
  std::random_device random;
  static const char digits[] = "0123456789abcdef";
  std::string marker = "__MS";
  for (int i = 0; i < 16; ++i) marker += digits[random() % 16];
  return marker + "__";
}

std::string model_status_fields_function() {
  return "fields() { printf '%s\\n' \"$1\" | awk '" + std::string(kFieldsAwk) + "'; }\n";
}

std::string model_status_script(const std::vector<std::string>& names, const std::string& marker,
                                const std::set<std::string>& loading) {
  std::string script =
      "command -v docker >/dev/null 2>&1 || { echo \"__NO_DOCKER__\"; exit 3; }\n" + std::string(ENGINE_API_FUNCTIONS) +
      "M=" + marker + "\n"
      "nl='\n'\n"
      "export no_proxy=127.0.0.1 NO_PROXY=127.0.0.1\n"
      // probe_curl BASE KEY [ARGS...]: the HTTP statuses of GET BASE/health
      // and of GET BASE/v1/models on the server itself, apart by a space
      // ("000" when nothing answers): one curl for both, KEY as a bearer
      // token given to curl as its configuration on standard input (printf
      // is the shell's own), so the key appears on no command line; ARGS go
      // on curl's line after them. probe BASE KEY: the same, and without
      // curl, wget and no key ("" when neither is there).
      "probe_curl() {\n"
      "  probe_base=$1 probe_key=$2; shift 2\n"
      "  { [ -z \"$probe_key\" ] || printf 'header = \"Authorization: Bearer %s\"\\n' \"$probe_key\"; } |\n"
      "    curl -s -o /dev/null -o /dev/null -w '%{http_code} ' --max-time 3 -K - \"$probe_base/health\" \\\n"
      "      \"$probe_base/v1/models\" \"$@\" 2>/dev/null\n"
      "}\n"
      "probe() {\n"
      "  if command -v curl >/dev/null 2>&1; then probe_curl \"$1\" \"$2\"\n"
      "  elif command -v wget >/dev/null 2>&1; then\n"
      "    for p in health v1/models; do wget -q -O /dev/null -T 3 \"$1/$p\" >/dev/null 2>&1 && printf '200 ' || printf '000 '; done\n"
      "  fi\n"
      "}\n"
      // The probe's two statuses as code and api_code: the API's "refused"
      // for a key it refuses, else /health's status when it is 200, else
      // that of /v1/models.
      "verdict() {\n"
      "  case \"$api_code\" in 401|403) code=refused ;; *) [ \"$code\" = 200 ] || code=$api_code ;; esac\n"
      "}\n"
      // probe_log BASE KEY NAME LINES: probe's two statuses, each three
      // digits and a space (curl writes 000 when nothing answers), then the
      // body of the container's log through the API, all in a hex dump of
      // at most 8 bytes more than the log's own bound. The key goes only to
      // the probe's part: curl's options after --next start afresh.
      "probe_log() {\n"
      "  probe_curl \"$1\" \"$2\" --next -sf -m 15 --unix-socket \"$sock\" \\\n"
      "      \"http://localhost/containers/$3/logs?stdout=1&stderr=1&tail=$4\" |\n"
      "    head -c " + std::to_string(kLogApiBytes + 8) + " | od -An -v -tx1\n"
      "}\n"
      // digits A B C: the three bytes A B C of a hex dump as the digits
      // they are, in d ("" when one is not a digit).
      "digits() {\n"
      "  case $1$2$3 in 3[0-9]3[0-9]3[0-9]) d=${1#3}${2#3}${3#3} ;; *) d= ;; esac\n"
      "}\n"
      + model_status_fields_function() +
      "now=$(date -u +%s)\n"
      // Docker's answer through the API when it can be called: a container
      // it does not know is gone in its words; any other refusal, or no API,
      // asks the CLI, which then says why in its own.
      "status() {\n"
      "  info= api=\n"
      "  if out=$(docker_api \"/containers/$1/json\"); then\n"
      "    case ${out##*__API__ } in\n"
      "      200) info=${out%\"$nl\"__API__ *}; api=1 ;;\n"
      "      404) echo \"$M gone $1\"; printf '%s\\n' \"${out%\"$nl\"__API__ *}\"; return ;;\n"
      "    esac\n"
      "  fi\n"
      "  if [ -z \"$api\" ]; then\n"
      "    info=$(docker inspect --type container --format '" + std::string(kInspectFormat) + "' \"$1\" 2>&1) || {\n"
      "      echo \"$M gone $1\"; printf '%s\\n' \"$info\" | tail -c 2000; return; }\n"
      "  fi\n"
      "  info=${info%\"$nl\"}\n"
      "  [ ${#info} -le 4194304 ] || info='\"too large\"'\n"
      "  echo \"$M state $1\"; printf '%s\\n' \"$info\"\n"
      "  echo \"$M now $now\"\n"
      "  IFS=' ' read -r running restarting restarts port address quiet <<EOF\n"
      "$(fields \"$info\")\n"
      "EOF\n"
      "  [ \"$port\" = - ] && port=; [ \"$address\" = - ] && address=; lines=40\n"
      "  if [ \"$running\" = true ] && [ \"$restarting\" != true ]; then\n"
      "    code=\n"
      "    if [ -n \"$port\" ]; then base=\"http://127.0.0.1:$port\"\n"
      "    elif [ -n \"$address\" ]; then base=\"http://$address:8000\"\n"
      "    else base=\n"
      "    fi\n"
      "    [ \"$restarts\" = 0 ] && lines=3\n"
      // A container that was loading at the last reading: its probe and its
      // log's last lines in one curl (see probe_log), the log left unread
      // when the API now answers.
      "    if [ -n \"$base\" ] && [ -n \"$api\" ] && [ \"$3\" = 1 ] && docker_socket; then\n"
      "      probe_log \"$base\" \"$2\" \"$1\" \"$lines\" | {\n"
      "        IFS=' ' read -r b1 b2 b3 b4 b5 b6 b7 b8 rest\n"
      "        digits \"$b1\" \"$b2\" \"$b3\"; code=$d\n"
      "        digits \"$b5\" \"$b6\" \"$b7\"; api_code=$d\n"
      "        verdict\n"
      "        echo \"$M probe $code\"\n"
      "        case \"$code\" in 200|refused) exit 0 ;; esac\n"
      "        echo \"$M logx\"\n"
      "        [ -z \"$rest\" ] || printf ' %s\\n' \"$rest\"\n"
      "        cat\n"
      "      }\n"
      "      return\n"
      "    fi\n"
      "    if [ -n \"$base\" ]; then\n"
      "      read -r code api_code <<EOF\n"
      "$(probe \"$base\" \"$2\")\n"
      "EOF\n"
      "      verdict\n"
      "    fi\n"
      "    echo \"$M probe $code\"\n"
      "    case \"$code\" in 200|refused) return ;; esac\n"
      "  elif [ \"$quiet\" = 1 ]; then return\n"
      "  fi\n"
      // The log's last lines: through the API as its binary body in a hex
      // dump (the reader takes its frames apart), else the CLI's text.
      "  if [ -n \"$api\" ]; then\n"
      "    echo \"$M logx\"\n"
      "    docker_api_raw \"/containers/$1/logs?stdout=1&stderr=1&tail=$lines\" | head -c " +
      std::to_string(kLogApiBytes) + " | od -An -v -tx1\n"
      "  else\n"
      "    echo \"$M log\"\n"
      "    docker logs --tail \"$lines\" \"$1\" 2>&1 | tail -c " + std::to_string(kLogTextBytes) + "\n"
      "    echo\n"
      "  fi\n"
      "}\n";
  // Every key is read before any docker command could read standard input.
  for (size_t i = 0; i < names.size(); ++i) {
    script += "IFS= read -r k" + std::to_string(i) + " || k" + std::to_string(i) + "=\n";
  }
  script += "exec </dev/null\n";
  for (size_t i = 0; i < names.size(); ++i) {
    script += "status " + shell_quote(names[i]) + " \"$k" + std::to_string(i) + "\"" +
              (loading.count(names[i]) ? " 1" : "") + "\n";
  }
  return script;
}

std::string model_status_input(const std::vector<std::string>& keys) {
  std::string input;
  for (const std::string& key : keys) {
    bool plain = key.size() >= 16 && key.size() <= 256;
    for (char c : key) plain = plain && (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_');
    input += (plain ? key : std::string()) + "\n";
  }
  return input;
}

Result<std::vector<ModelStatus>> parse_model_status(const std::string& output, const std::string& marker) {
  std::vector<Section> sections;
  std::string outside;  // what the script printed before any section
  const std::string lead = marker + " ";
  bool in_log = false;
  for_each_line(output, [&](std::string_view line) {
    if (line.starts_with(lead)) {
      std::string_view rest = line.substr(lead.size());
      in_log = false;
      if (rest.starts_with("state ") || rest.starts_with("gone ")) {
        Section section;
        section.gone = rest.starts_with("gone ");
        section.name = std::string(rest.substr(section.gone ? 5 : 6));
        sections.push_back(std::move(section));
      } else if (sections.empty()) {
        return;
      } else if (rest.starts_with("now ")) {
        sections.back().now = parse_int(trim_whitespace(rest.substr(4)));
      } else if (rest.starts_with("probe")) {
        sections.back().probe = trim_whitespace(rest.substr(5));
      } else if (rest == "log" || rest == "logx") {
        sections.back().has_log = true;
        sections.back().log_hex = rest == "logx";
        in_log = true;
      }
      return;
    }
    if (sections.empty()) {
      if (outside.size() < 4000) outside += std::string(line.substr(0, 4000)) + "\n";
      return;
    }
    Section& section = sections.back();
    if (in_log || section.gone) {
      section.log += line;
      section.log += '\n';
    } else if (section.info.empty()) {
      section.info = std::string(line);
    }
  });
  if (contains(output, "__NO_DOCKER__") && sections.empty()) return fail(ErrorCode::NoDocker, kNoDockerMessage);
  if (sections.empty()) {
    const std::string text = trim_whitespace(outside);
    return fail("Failed to read the container state" + (text.empty() ? std::string(".") : ": " + text));
  }
  std::vector<ModelStatus> statuses;
  for (const Section& section : sections) {
    if (section.gone) {
      if (contains(section.log, "No such")) continue;
      return fail("Failed to read the container state: " + trim_whitespace(section.log));
    }
    statuses.push_back(read_section(section));
  }
  return statuses;
}

std::optional<int64_t> parse_docker_time(const std::string& text) {
  // YYYY-MM-DDTHH:MM:SS, then an optional fraction and "Z" (Docker prints UTC).
  if (text.size() < 19 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':')
    return std::nullopt;
  auto number = [&](size_t at, size_t length) { return parse_int(std::string_view(text).substr(at, length)); };
  std::optional<int64_t> year = number(0, 4), month = number(5, 2), day = number(8, 2), hour = number(11, 2),
                         minute = number(14, 2), second = number(17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (*year <= 1 || *month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 ||
      *second > 60)
    return std::nullopt;
  // Days from the civil date (Howard Hinnant's algorithm).
  const int64_t y = *year - (*month <= 2 ? 1 : 0);
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t mp = (*month + 9) % 12;
  const int64_t doy = (153 * mp + 2) / 5 + *day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const int64_t days = era * 146097 + doe - 719468;
  return days * 86400 + *hour * 3600 + *minute * 60 + *second;
}

}  // namespace lumivex

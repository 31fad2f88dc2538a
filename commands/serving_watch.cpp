#include "commands/serving_watch.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "commands/gpu_monitor.h"
#include "commands/model_status.h"
#include "docker/container_plan.h"
#include "docker/metrics_probe.h"
#include "docker/prometheus_text.h"
#include "exec/run_error.h"
#include "exec/script_batch.h"

namespace lumivex {
namespace {

// At most this many containers are read in one watch run.
constexpr size_t kMostWatched = 16;

Json error_json(const Error& error) {
  Json json = Json::object();
  json["code"] = std::string(error_code_name(error.code));
  json["message"] = error.message;
  return Json{{"error", json}};
}

double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// One container's figures from a run of its probe script.
Result<VllmFigures> take_metrics(const AppState& state, const Server& server, const std::string& name,
                                 const ScriptOutput& run, const std::string& marker) {
  Result<MetricsProbe> probe = parse_metrics_probe(run.output, name, marker);
  if (!probe) {
    state.serving.forget_port(server.id, name);
    if (run.end != RunEnd::Exited) return run_error(run, probe.error());
    return probe.failure();
  }
  return state.serving.add(server.id, name, probe->port, read_vllm_metrics(read_prometheus_text(probe->page)),
                           monotonic_seconds());
}

// The names of `names` that are container names, each once, at most kMostWatched.
std::vector<std::string> valid_names(const std::vector<std::string>& names) {
  std::vector<std::string> valid;
  for (const std::string& name : names) {
    if (valid.size() == kMostWatched) break;
    if (is_valid_container_name(name) && std::find(valid.begin(), valid.end(), name) == valid.end()) {
      valid.push_back(name);
    }
  }
  return valid;
}

std::vector<std::string> list_arg(const Json& args, const char* key) {
  std::vector<std::string> list;
  if (!args.is_object() || !args.contains(key) || !args.at(key).is_array()) return list;
  for (const Json& item : args.at(key)) list.push_back(item.get<std::string>());
  return list;
}

}  // namespace

Json to_json(const VllmFigures& figures) {
  Json json = Json::object();
  json["requestsRunning"] = json_or_null(figures.requests_running);
  json["requestsWaiting"] = json_or_null(figures.requests_waiting);
  json["kvCacheUsage"] = json_or_null(figures.kv_cache_usage);
  json["promptTokensPerSecond"] = json_or_null(figures.prompt_tokens_per_second);
  json["generationTokensPerSecond"] = json_or_null(figures.generation_tokens_per_second);
  json["ttftP50"] = json_or_null(figures.ttft_p50);
  json["ttftP95"] = json_or_null(figures.ttft_p95);
  return json;
}

Result<Json> model_metrics(const AppState& state, const std::string& server_id, const std::string& name) {
  Result<Server> server = find_server(state, server_id);
  if (!server) return server.failure();
  if (!is_valid_container_name(name)) return fail(ErrorCode::InvalidArguments, "No container selected.");
  // The port of the last reading first: one curl on the server. When the
  // container no longer answers there, Docker is asked again.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const std::optional<uint16_t> port = state.serving.port(server->id, name);
    if (attempt > 0 && port) break;
    const std::string marker = model_status_marker();
    ScriptOutput run = state.runner().run(*server, metrics_probe_script(name, port, marker), kMetricsProbeLimitSeconds);
    Result<VllmFigures> figures = take_metrics(state, *server, name, run, marker);
    if (figures) return to_json(*figures);
    if (!port) return figures.failure();
  }
  return fail("The model's figures could not be read.");
}

namespace {

// The pause between two readings of a watched server.
constexpr uint64_t kWatchPeriodSeconds = 2;
// The same when only container states are watched (models loading, which
// takes minutes): each reading of a loading model's state starts two curls
// on the server (Docker's answer; the API's probe with the log's last lines),
// about 30 ms of CPU there, so they come no more often than the longest step
// of the loading badge's former back-off.
constexpr uint64_t kStatesPeriodSeconds = 15;

// What one reading of a server asks, and how its parts are read back.
struct WatchRead {
  std::vector<std::string> status_names;
  std::vector<std::string> check_names;  // the model check's containers
  std::vector<std::string> read_names;   // the states read: status_names, then the rest of check_names
  std::vector<std::string> metrics_names;
  std::vector<std::string> markers;
  std::optional<StatusRun> status_read;
  bool gpu = false;
  ScriptBatch batch;
  std::string input;
  std::string key;       // the names, the known ports, the GPUs and the input
  std::string end_line;  // closes each reading
  // Figures alone of one container whose port is known: one curl on the
  // server reads them at each period (metrics_stream_script), and each
  // reading is that part's output, without the batch around it.
  bool stream = false;
  std::string script;  // what the session repeats
};

uint64_t period_seconds(const WatchRead& plan) {
  return plan.metrics_names.empty() && !plan.gpu ? kStatesPeriodSeconds : kWatchPeriodSeconds;
}

WatchRead plan_read(const AppState& state, const Server& server, const std::vector<std::string>& status,
                    const std::vector<std::string>& metrics, bool gpu, const std::vector<std::string>& check) {
  WatchRead plan;
  plan.status_names = valid_names(status);
  plan.check_names = valid_names(check);
  plan.metrics_names = valid_names(metrics);
  plan.gpu = gpu;
  plan.read_names = plan.status_names;
  for (const std::string& name : plan.check_names) {
    if (std::find(plan.read_names.begin(), plan.read_names.end(), name) == plan.read_names.end()) {
      plan.read_names.push_back(name);
    }
  }
  for (const std::string& name : plan.status_names) plan.key += "s " + name + "\n";
  for (const std::string& name : plan.check_names) plan.key += "c " + name + "\n";
  // A container loading at its last reading has its probe and log read
  // together; the session starts afresh when that changes.
  std::set<std::string> loading;
  for (const std::string& name : plan.read_names) {
    if (state.serving.was_loading(server.id, name)) {
      loading.insert(name);
      plan.key += "l " + name + "\n";
    }
  }
  if (!plan.read_names.empty()) {
    plan.status_read = status_run(state, server, plan.read_names, {}, loading);
    plan.batch.add(plan.status_read->script, kModelStatusLimitSeconds);
    plan.input = plan.status_read->input;
  }
  for (const std::string& name : plan.metrics_names) {
    const std::optional<uint16_t> port = state.serving.port(server.id, name);
    plan.key += "m " + name + " " + (port ? std::to_string(*port) : "-") + "\n";
    plan.markers.push_back(model_status_marker());
    plan.batch.add(metrics_probe_script(name, port, plan.markers.back()), kMetricsProbeLimitSeconds);
  }
  if (gpu) {
    const auto [script, limit] = gpu_metrics_script(state, server);
    plan.batch.add(script, limit);
    plan.key += "gpu\n";
  }
  plan.key += "input " + std::to_string(std::hash<std::string>{}(plan.input));
  plan.end_line = "__LVX_" + plan.batch.token() + "_READ__";
  const std::optional<uint16_t> port =
      plan.metrics_names.size() == 1 ? state.serving.port(server.id, plan.metrics_names[0]) : std::nullopt;
  plan.stream = plan.read_names.empty() && !gpu && port.has_value();
  plan.script = plan.stream ? metrics_stream_script(plan.metrics_names[0], *port, plan.markers[0], plan.end_line,
                                                    period_seconds(plan))
                            : plan.batch.script();
  return plan;
}

// An answer with nothing read.
Json empty_answer() {
  return Json{{"status", Json::object()}, {"metrics", Json::object()}, {"gpu", nullptr}, {"check", nullptr}};
}

// The answer from the output of each part of one reading.
Json read_answer(const AppState& state, const Server& server, const WatchRead& plan,
                 const std::vector<ScriptOutput>& outputs) {
  Json answer = empty_answer();
  size_t part = 0;
  if (plan.status_read) {
    const ScriptOutput& run = outputs[part++];
    Result<std::vector<ModelStatus>> read = plan.status_read->read(run.output);
    if (!read && !run.exited_ok()) read = run_error(run, read.error());
    if (read) {
      for (const ModelStatus& one : *read) state.serving.note_loading(server.id, one.name, one.state == ModelState::Loading);
    }
    if (!plan.check_names.empty()) {
      // As check_model answers: a failed reading is a failed check.
      std::vector<ModelStatus> checked;
      for (const ModelStatus& one : read ? *read : std::vector<ModelStatus>{}) {
        if (std::find(plan.check_names.begin(), plan.check_names.end(), one.name) != plan.check_names.end()) {
          checked.push_back(one);
        }
      }
      answer["check"] = to_json(read ? container_check_result(std::move(checked)) : CheckResult{false, read.error()});
    }
    for (const std::string& name : plan.status_names) {
      Json entry = error_json(Error{ErrorCode::NotFound, "No container named " + name + "."});
      if (!read) entry = error_json(read.failure());
      for (const ModelStatus& one : read ? *read : std::vector<ModelStatus>{}) {
        if (one.name == name) entry = to_json(state, server, one);
      }
      answer["status"][name] = entry;
    }
  }
  for (size_t i = 0; i < plan.metrics_names.size(); ++i) {
    const std::string& name = plan.metrics_names[i];
    Result<VllmFigures> figures = take_metrics(state, server, name, outputs[part++], plan.markers[i]);
    answer["metrics"][name] = figures ? to_json(*figures) : error_json(figures.failure());
  }
  if (plan.gpu) {
    Result<GpuMetrics> readings = read_gpu_run(state, server, outputs[part++]);
    answer["gpu"] = readings ? to_json(*readings) : error_json(readings.failure());
  }
  return answer;
}

}  // namespace

Result<Json> watch_server(const AppState& state, const std::string& server_id, const std::vector<std::string>& status,
                          const std::vector<std::string>& metrics, bool gpu, std::optional<uint64_t> after,
                          const std::vector<std::string>& check) {
  Result<Server> server = find_server(state, server_id);
  if (!server) return server.failure();
  auto plan = std::make_shared<const WatchRead>(plan_read(state, *server, status, metrics, gpu, check));
  if (plan->batch.size() == 0) {
    state.watch_sessions.close(server->id);
    return empty_answer();
  }
  WatchSessions::Plan session;
  session.key = plan->key;
  session.repeat.script = plan->script;
  session.repeat.input = plan->input;
  session.repeat.period_seconds = period_seconds(*plan);
  session.repeat.limit_seconds = plan->batch.limit_seconds();
  session.repeat.end_line = plan->end_line;
  if (plan->stream) session.repeat.setup = metrics_stream_setup();
  session.stall_seconds = plan->batch.limit_seconds() + session.repeat.period_seconds;
  session.read = [&state, server = *server, plan](const Result<std::string>& reading) {
    const ScriptOutput run = reading ? ScriptOutput{*reading, 0, RunEnd::Exited}
                                     : ScriptOutput{reading.error(), -1, RunEnd::IoError};
    return read_answer(state, server, *plan,
                       plan->stream ? std::vector<ScriptOutput>{run}
                                    : plan->batch.split(run, reading ? std::string() : reading.error()));
  };
  WatchSessions::Answer answer = state.watch_sessions.answer(state.runner(), *server, std::move(session), after);
  answer.json["reading"] = answer.number;
  return answer.json;
}

CommandList watch_commands() {
  return {
      {"model_metrics", {{"serverId", ArgType::Text}, {"name", ArgType::Text}}, Runs::Task,
       [](AppState& state, const Json& args) {
         return answer(model_metrics(state, text_arg(args, "serverId"), text_arg(args, "name")));
       }},
      {"watch_server",
       {{"serverId", ArgType::Text},
        {"status", ArgType::OptionalTextList},
        {"metrics", ArgType::OptionalTextList},
        {"gpu", ArgType::OptionalBool},
        {"check", ArgType::OptionalTextList},
        {"after", ArgType::OptionalUInt32}},
       Runs::Task,
       [](AppState& state, const Json& args) {
         const bool gpu = args.contains("gpu") && args.at("gpu").is_boolean() && args.at("gpu").get<bool>();
         std::optional<uint64_t> after;
         if (args.contains("after") && args.at("after").is_number_unsigned()) after = args.at("after").get<uint64_t>();
         return answer(watch_server(state, text_arg(args, "serverId"), list_arg(args, "status"),
                                    list_arg(args, "metrics"), gpu, after, list_arg(args, "check")));
       }},
      {"watch_stop", {}, Runs::Task,
       [](AppState& state, const Json&) {
         state.watch_sessions.close_all();
         return answer(Result<Json>(Json(nullptr)));
       }},
  };
}

}  // namespace lumivex

#include "commands/serving_watch.h"

#include <algorithm>
#include <chrono>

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

Result<Json> watch_server(const AppState& state, const std::string& server_id, const std::vector<std::string>& status,
                          const std::vector<std::string>& metrics, bool gpu) {
  Result<Server> server = find_server(state, server_id);
  if (!server) return server.failure();
  const std::vector<std::string> status_names = valid_names(status);
  const std::vector<std::string> metrics_names = valid_names(metrics);

  ScriptBatch batch;
  std::string input;
  std::optional<StatusRun> status_read;
  if (!status_names.empty()) {
    status_read = status_run(state, *server, status_names);
    batch.add(status_read->script, kModelStatusLimitSeconds);
    input = status_read->input;
  }
  std::vector<std::string> markers;
  for (const std::string& name : metrics_names) {
    markers.push_back(model_status_marker());
    batch.add(metrics_probe_script(name, state.serving.port(server->id, name), markers.back()),
              kMetricsProbeLimitSeconds);
  }
  if (gpu) {
    const auto [script, limit] = gpu_metrics_script(state, *server);
    batch.add(script, limit);
  }

  Json answer = {{"status", Json::object()}, {"metrics", Json::object()}, {"gpu", nullptr}};
  if (batch.size() == 0) return answer;
  const std::vector<ScriptOutput> outputs = run_batch(state.runner(), *server, batch, input);
  size_t part = 0;
  if (status_read) {
    const ScriptOutput& run = outputs[part++];
    Result<std::vector<ModelStatus>> read = status_read->read(run.output);
    if (!read && !run.exited_ok()) read = run_error(run, read.error());
    for (const std::string& name : status_names) {
      Json entry = error_json(Error{ErrorCode::NotFound, "No container named " + name + "."});
      if (!read) entry = error_json(read.failure());
      for (const ModelStatus& one : read ? *read : std::vector<ModelStatus>{}) {
        if (one.name == name) entry = to_json(state, *server, one);
      }
      answer["status"][name] = entry;
    }
  }
  for (size_t i = 0; i < metrics_names.size(); ++i) {
    const std::string& name = metrics_names[i];
    Result<VllmFigures> figures = take_metrics(state, *server, name, outputs[part++], markers[i]);
    answer["metrics"][name] = figures ? to_json(*figures) : error_json(figures.failure());
  }
  if (gpu) {
    Result<GpuMetrics> readings = read_gpu_run(state, *server, outputs[part++]);
    answer["gpu"] = readings ? to_json(*readings) : error_json(readings.failure());
  }
  return answer;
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
        {"gpu", ArgType::OptionalBool}},
       Runs::Task,
       [](AppState& state, const Json& args) {
         const bool gpu = args.contains("gpu") && args.at("gpu").is_boolean() && args.at("gpu").get<bool>();
         return answer(watch_server(state, text_arg(args, "serverId"), list_arg(args, "status"),
                                    list_arg(args, "metrics"), gpu));
       }},
  };
}

}  // namespace lumivex

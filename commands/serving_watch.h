// A served model's live figures, and the one run per server that a watching
// page makes each tick:
//   model_metrics {serverId, name} -> {requestsRunning, requestsWaiting,
//     kvCacheUsage, promptTokensPerSecond, generationTokensPerSecond,
//     ttftP50, ttftP95}: the figures of the container `name` from its
//     /metrics page, read on the server (each null when the server does not
//     publish it; the rates null on the first reading).
//   watch_server {serverId, status?: [name], metrics?: [name], gpu?: bool,
//     check?: [name], after?: number} -> {status: {name: status}, metrics:
//     {name: figures}, gpu: readings or null, check: result or null,
//     reading: number}: the states of the containers `status` (as
//     model_status answers them), the figures of the containers `metrics`,
//     when `gpu` the GPU readings (as gpu_metrics answers them) and, when
//     `check` names containers, the Dashboard's model check over those model
//     containers (as check_model answers it, from their states alone: the
//     containers a model check found, followed while one loads), all from
//     one reading of the server. The readings come from the
//     server's reading session (commands/watch_sessions.h), which prints one
//     every two seconds (every fifteen when only states are asked: models
//     loading) in one long-lived run; the call starts it, or
//     replaces it when the names, their known ports or the GPUs asked differ.
//     With `after` (the `reading` of an earlier answer) the call waits for
//     the next reading. What failed for one container, or for the GPUs, is
//     {error: {code, message}} in its place; the call itself fails only when
//     the server is not found or the arguments are wrong. Nothing asked
//     stops the server's session.
//   watch_stop {} -> null: stops every reading session (nothing is watched,
//     or the window is hidden).
//
// The figures turn into rates between readings (docker/serving_book.h,
// held in the state), so two pages or views reading the same container share
// them.
//
// Thread-safety: may run on any number of worker threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "commands/app_state.h"
#include "commands/command_table.h"
#include "docker/vllm_metrics.h"

namespace lumivex {

// The figures as the page sees them (the keys above, null when absent).
Json to_json(const VllmFigures& figures);

Result<Json> model_metrics(const AppState& state, const std::string& server_id, const std::string& name);

Result<Json> watch_server(const AppState& state, const std::string& server_id, const std::vector<std::string>& status,
                          const std::vector<std::string>& metrics, bool gpu,
                          std::optional<uint64_t> after = std::nullopt, const std::vector<std::string>& check = {});

// The commands above, for the command table.
CommandList watch_commands();

}  // namespace lumivex

/*
 * Runs at most one recorded local MLX server under AppState::mlx, guarded by mlx_mutex. A start
 * checks the interpreter and model paths, then under the lock stops the recorded child, spawns the
 * new one and records it, keeping the generation number it gets back. It then polls the model list
 * outside the lock. After each probe it checks again under the lock that its generation is still
 * the recorded one before trusting the answer. stop_local_model ends whichever child is recorded.
 */
#include "commands/mlx_server.h"

#include <sys/stat.h>

#include <thread>

#include "commands/diagnostics.h"
#include "commands/endpoint.h"
#include "exec/runner.h"

namespace lumivex {

namespace {

// True when the file system can report on `path` (a directory passes too).
bool path_exists(const std::string& path) {
  struct stat info;
  // stat succeeds for any existing entry, so a directory given as pythonPath passes here and fails
  // later at spawn.
  return ::stat(path.c_str(), &info) == 0;
}

std::string join_path(const std::string& directory, const std::string& name) {
  // E.g. ("/m", "qwen") and ("/m/", "qwen") both give "/m/qwen"; an empty directory gives just
  // "qwen".
  if (directory.empty()) return name;
  if (directory.back() == '/') return directory + name;
  return directory + "/" + name;
}

}  // namespace

Result<std::string> start_mlx_server(AppState& state, const Server& server, const std::string& model,
                                     MlxReadinessWait wait) {
  const MlxSettings mlx = state.settings().mlx;
  const std::string python = expand_key_path(mlx.pythonPath);
  // Both path checks run before the lock is taken, so a refused start leaves any running server
  // untouched.
  if (python.empty() || !path_exists(python)) return fail(ErrorCode::NotFound, "MLX runtime was not found at: " + python);
  const std::string model_path = join_path(expand_key_path(server.modelsDirectory), model);
  if (!path_exists(model_path)) return fail(ErrorCode::NotFound, "Local model was not found at: " + model_path);

  const std::string port = std::to_string(mlx.port);
  uint64_t mine = 0;
  {
    std::lock_guard lock(state.mlx_mutex);
    // The old child is stopped before the spawn, so a failed spawn leaves no server recorded at
    // all.
    state.mlx.stop_child();
    Result<ChildProcess> child = ChildProcess::spawn(
        python, {"-m", "mlx_lm", "server", "--model", model_path, "--host", kLocalApiHost, "--port", port});
    if (!child) return fail("Unable to start MLX server: " + child.error());
    mine = state.mlx.record(std::move(*child), model, mlx.port);
  }

  // The port answers for whichever server holds it; this start speaks only
  // for the process it spawned, while that process is still the recorded one.
  for (int attempt = 0; attempt < wait.attempts; ++attempt) {
    std::this_thread::sleep_for(wait.interval);
    // The probe runs before the lock is taken, so a slow probe never stalls a concurrent start or
    // stop.
    const bool answered = probe_local_models(state, server, mlx.port).ok;
    std::lock_guard lock(state.mlx_mutex);
    // Generation is checked first: once a newer start owns the record, this start must not read
    // that child's exit or answer as its own.
    if (state.mlx.generation != mine) return fail("MLX server start for " + model + " was replaced by a later start.");
    if (!state.mlx.child) return fail("MLX server for " + model + " was stopped before it became ready.");
    if (std::optional<std::string> status = state.mlx.child->exit_status()) {
      // An exited child is dropped from the record, so it no longer counts as serving its folder.
      state.mlx.child.reset();
      return fail("MLX server exited (" + *status + ").");
    }
    if (answered) return "MLX server ready at " + model_endpoint(state, server, mlx.port);
  }
  return fail(ErrorCode::TimedOut, "MLX server did not become ready on port " + port);
}

std::string stop_local_model(AppState& state) {
  std::lock_guard lock(state.mlx_mutex);
  if (!state.mlx.stop_child()) return "No local model running.";
  return "Stopped " + state.mlx.model;
}

}  // namespace lumivex

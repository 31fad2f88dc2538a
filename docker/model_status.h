// The state of model containers: one script run on the server reads, for
// each named container, Docker's inspect answer (through the Engine API on
// the engine's socket where it can be called, else `docker inspect` with a
// template printing the same keys), whether the API answers on its published
// port on the server itself (GET /health, else /v1/models, with curl or
// wget, whichever the server has), and the end of the log only while the
// state needs it: loading, or stopped by a failure. The reader turns that
// into one ModelStatus per container.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "docker/vllm_log.h"

namespace lumivex {

// Where a model container stands.
enum class ModelState {
  Loading,  // running, the API does not answer yet
  Ready,    // running and the API answers
  Failed,   // exited with an error, did not start, or keeps restarting
  Stopped,  // exited normally or by docker stop, or created and never started
  Refused,  // running and the API answers, but refuses the key sent (or its absence)
};

const char* to_text(ModelState state);

// One container's state as the page sees it.
struct ModelStatus {
  std::string name;
  ModelState state = ModelState::Stopped;
  std::string detail;                  // one or two sentences for the user
  std::optional<std::string> hint;     // what to change, or to read the log, for a failure
  std::string cause;                   // the known cause ("kv-cache", "docker-gpus"...), "" when none
  std::optional<LogFix> fix;           // the one-argument remedy of that cause, when it has one
  std::optional<uint16_t> port;        // the published host port of the API
  bool loopback = false;               // that port is bound to the server's loopback address only
  std::optional<int64_t> seconds;      // for how long it has been running (running containers)
  std::optional<int> exitCode;         // the exit status of a container that is not running
  std::optional<std::string> served;   // the model name it serves (--served-model-name), when it names one

  bool operator==(const ModelStatus&) const = default;
};

// The script for `names` (each must have passed is_valid_container_name);
// `marker` separates its sections and must not be guessable from a log (a
// fresh random word per run). Run it with kModelStatusLimitSeconds. It reads
// one line per name from its standard input: that container's API key, or an
// empty line; with no input at all it sends no key. Once the API answers it
// asks /v1/models with the key (through curl's configuration on its standard
// input, never a command line), so a refused key is told apart from loading.
std::string model_status_script(const std::vector<std::string>& names, const std::string& marker);

// The shell function `fields` of model_status_script: `fields "$info"`
// prints its own reading of an inspect answer, which steers the probe and
// the log: "RUNNING RESTARTING RESTARTS PORT ADDRESS QUIET" (PORT and
// ADDRESS "-" when none; QUIET 1 for a container stopped with nothing for
// its log to tell).
std::string model_status_fields_function();

// The standard input of model_status_script for `keys` (one per name, "" for
// none); a key that is not an API key's text (letters, digits, '-', '_', 16
// to 256 of them) is left out.
std::string model_status_input(const std::vector<std::string>& keys);

// A random word for model_status_script.
std::string model_status_marker();

inline constexpr uint64_t kModelStatusLimitSeconds = 30;

// The statuses read from the script's output, in the order of `names`. A
// container Docker does not know is left out. Fails with the "no docker"
// message when the server has no docker command, and with the output itself
// when the script printed no section at all (a failed run).
Result<std::vector<ModelStatus>> parse_model_status(const std::string& output, const std::string& marker);

// Docker's time stamp ("2026-12-17T02:30:33.123456789Z") as seconds since
// 1970, or nothing for Docker's zero time and anything unreadable.
std::optional<int64_t> parse_docker_time(const std::string& text);

}  // namespace lumivex

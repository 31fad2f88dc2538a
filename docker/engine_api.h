// Docker's Engine API on a server, for scripts that run there: shell
// functions that call the API through the engine's socket with curl (one
// light process where each docker CLI call costs tens of milliseconds of
// CPU), the script of one call with the docker CLI as its fallback, and the
// bounded reading of the API's JSON answers.
//
// The API is called only where the docker CLI would reach that same engine:
// DOCKER_HOST unset or a unix:// address, no DOCKER_CONTEXT, and no current
// context chosen in the Docker configuration. Everywhere else, and where the
// engine refuses, the docker CLI runs instead, so that a refusal is told in
// Docker's own words.
//
// Pure functions of their input; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/json.h"

namespace lumivex {

// Shell functions for the start of a script:
//   docker_socket       succeeds, with the socket's path in $sock, when the
//                       API can be called (see above) and curl is there
//   docker_api PATH...  prints the answer to a GET of each PATH
//                       ("/containers/json?all=1"), each followed by a line
//                       "__API__ CODE" with its HTTP status (000 when no
//                       answer came); fails when the API cannot be called
//   docker_api_do METHOD PATH
//                       sends one request; succeeds when Docker answers 2xx
//                       or 304
//   docker_api_raw PATH prints the body of a GET of PATH as it comes (a
//                       log's frames are binary); fails, printing nothing,
//                       when the API cannot be called or answers an error
extern const char* const ENGINE_API_FUNCTIONS;

// The HTTP methods the scripts send.
enum class EngineMethod { Get, Post, Delete };

// A script that sends `method path` to the server's engine and, where the
// API cannot be called or the engine refuses, runs `cli` (a docker command
// line, its words already quoted), which then does it or says why. Exits 0
// when either succeeded; otherwise with the CLI's status after its message.
std::string engine_call_script(EngineMethod method, std::string_view path, std::string_view cli);

// At most this many bytes of one answer are read; a longer one counts as
// unreadable.
inline constexpr size_t kMaxEngineAnswerBytes = size_t(16) << 20;

// One JSON answer of Docker's (or any JSON text a Docker command printed),
// read with the JSON library: a discarded value when `text` is not JSON or is
// longer than kMaxEngineAnswerBytes. White space around it is ignored.
Json parse_engine_json(std::string_view text);

// The value at `key` of `object` when `object` is an object that holds it,
// else nullptr: for walking answers whose shape is not guaranteed.
const Json* engine_field(const Json& object, const char* key);

// The text at `key` of `object`, or "" when there is none or it is not text.
std::string engine_text(const Json& object, const char* key);

// The text of a container's log as the API's GET /containers/{id}/logs
// sends it. Without a TTY (`tty` false) the body is frames: an 8-byte header
// (the stream: 0 stdin, 1 stdout, 2 stderr, 3 the engine's own; three zero
// bytes; the payload's length as a big-endian uint32), then the payload; the
// payloads are joined in order. A frame cut short by the end of `raw` gives
// what arrived of it, and a header that is not one ends the reading there.
// With a TTY the body is the text itself. At most the last `cap` bytes are
// kept.
std::string engine_log_text(std::string_view raw, bool tty, size_t cap);

// The bytes of a dump that `od -An -v -tx1` printed: pairs of hexadecimal
// digits apart by white space. Reading ends at anything else, or after
// `cap` bytes.
std::string bytes_of_hex_dump(std::string_view dump, size_t cap);

}  // namespace lumivex

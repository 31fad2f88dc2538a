#include "commands/chat.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "commands/chat_connection.h"
#include "commands/chat_pieces.h"
#include "commands/model_access.h"
#include "commands/model_target.h"
#include "docker/chat_stream.h"

namespace lumivex {

namespace {

// How long the server may stay silent: a long prompt's prefill on a busy
// server comes before the first byte.
constexpr int kSilenceMs = 300000;
constexpr size_t kMaxKeptText = size_t(8) << 20;  // the answer's text handed back at the end

using Clock = ChatPieces::Clock;

double epoch_ms() {
  using namespace std::chrono;
  return double(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count()) / 1000.0;
}

const Json* field(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

// Where the folder's model answers: its address and whether it needs the
// key, from model_access (which gives the forwarded address where there is
// one).
struct ModelReach {
  Server server;
  std::string endpoint;
  bool keyed = false;
  std::string served_model;
};

Result<ModelReach> reach_model(AppState& state, const std::string& server_id, const std::string& model) {
  Result<ModelTarget> target = resolve_model_target(state, server_id, model);
  if (!target) return target.failure();
  Result<Json> access = model_access(state, server_id, model);
  if (!access) return access.failure();
  const Json* endpoint = field(*access, "endpoint");
  if (!endpoint || !endpoint->is_string()) {
    return fail(ErrorCode::NotFound, model + " is not published on this server; start it first.");
  }
  ModelReach reach;
  reach.server = target->server;
  reach.endpoint = endpoint->get<std::string>();
  const Json* kind = field(*access, "access");
  reach.keyed = kind && *kind == "key";
  // Lumivex serves a folder under its own name; the MLX server takes the
  // request's model as a path to load, so it is left out there.
  reach.served_model = state.mlx_mode(reach.server) ? "" : model;
  return reach;
}

}  // namespace

Result<Json> chat_send(AppState& state, const std::string& server_id, const std::string& model,
                       const std::string& stream_id, const Json& request_json) {
  if (stream_id.empty() || stream_id.size() > 128) return fail(ErrorCode::InvalidArguments, "Invalid stream id.");
  // Registered first, so that a Stop pressed at once is seen.
  ChatStreams& streams = chat_streams();
  std::shared_ptr<ChatCancel> cancel = streams.open(stream_id);
  struct Unregister {
    ChatStreams& streams;
    const std::string& id;
    const std::shared_ptr<ChatCancel>& cancel;
    ~Unregister() { streams.close(id, cancel); }
  } unregister{streams, stream_id, cancel};

  Result<ChatRequest> request = read_chat_request(request_json);
  if (!request) return request.failure();
  Result<ModelReach> reach = reach_model(state, server_id, model);
  if (!reach) return reach.failure();
  std::optional<HttpAddress> address = http_address(reach->endpoint);
  if (!address) return fail("The model's address " + reach->endpoint + " cannot be used for a request.");
  std::string key;
  if (reach->keyed) {
    SecretOutcome problem;
    std::optional<ModelKey> held = state.model_keys.find(reach->server.id, model, &problem);
    if (!held) {
      if (!problem.ok()) return fail("The API key of " + model + " could not be read: " + problem.message);
      return fail(model + " needs an API key and none is held for it. Rotate the key to make a new one.");
    }
    key = held->key;
  }

  Json answer = Json::object();
  answer["outcome"] = "done";
  answer["status"] = nullptr;
  answer["message"] = nullptr;
  answer["finishReason"] = nullptr;
  answer["promptTokens"] = nullptr;
  answer["completionTokens"] = nullptr;
  answer["ttftMs"] = nullptr;
  answer["tokensPerSecond"] = nullptr;
  answer["text"] = "";
  answer["reasoning"] = "";
  auto ended = [&](const char* outcome, const std::string& message) {
    answer["outcome"] = outcome;
    if (!message.empty()) answer["message"] = message;
    return answer;
  };

  ChatSocket socket(*cancel);
  std::string why;
  Reach reached = socket.connect(*address, why);
  if (reached == Reach::Stopped) return ended("stopped", "");
  if (reached == Reach::Failed) return ended("unreachable", why);
  const std::string body = chat_body(*request, reach->served_model).dump(-1, ' ', false, Json::error_handler_t::replace);
  reached = socket.send_all(chat_http_request(*address, body, key), why);
  key.assign(key.size(), '\0');
  if (reached == Reach::Stopped) return ended("stopped", "");
  if (reached == Reach::Failed) return ended("unreachable", why);

  const Clock::time_point sent = Clock::now();
  std::optional<Clock::time_point> first_token;
  Clock::time_point last_token;
  uint64_t token_chunks = 0;
  std::string text;
  std::string reasoning;
  std::optional<std::string> stream_error;
  ChatAnswerReader reader;
  std::vector<ChatChunk> chunks;
  char buffer[65536];
  bool timed_out = false;
  bool any_bytes = false;
  ChatPieces pieces([&](Json event) {
    if (!state.push_event) return;
    event["streamId"] = stream_id;
    state.push_event("chat", event);
  });
  Clock::time_point heard = sent;  // when the server last sent something
  while (!reader.finished()) {
    const Clock::time_point before = Clock::now();
    const auto silent = std::chrono::duration_cast<std::chrono::milliseconds>(before - heard).count();
    const int silence_left = silent >= kSilenceMs ? 0 : int(kSilenceMs - silent);
    const int due = pieces.due_in(before);
    const int ready = socket.wait_readable(due >= 0 ? std::min(due, silence_left) : silence_left);
    if (ready < 0) break;
    if (ready == 0) {
      const Clock::time_point now = Clock::now();
      if (pieces.due_in(now) == 0) {
        pieces.send(now);
        continue;
      }
      if (now - heard < std::chrono::milliseconds(kSilenceMs)) continue;
      timed_out = true;
      break;
    }
    const ssize_t n = ::recv(socket.fd(), buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) {
      reader.close();
      break;
    }
    any_bytes = true;
    const double at = epoch_ms();
    const Clock::time_point now = Clock::now();
    heard = now;
    chunks.clear();
    reader.feed(std::string_view(buffer, size_t(n)), chunks);
    std::string content;
    std::string thought;
    for (ChatChunk& chunk : chunks) {
      if (!chunk.content.empty() || !chunk.reasoning.empty()) {
        if (!first_token) first_token = now;
        last_token = now;
        ++token_chunks;
      }
      content += chunk.content;
      thought += chunk.reasoning;
      if (chunk.finish_reason) answer["finishReason"] = *chunk.finish_reason;
      if (chunk.prompt_tokens) answer["promptTokens"] = *chunk.prompt_tokens;
      if (chunk.completion_tokens) answer["completionTokens"] = *chunk.completion_tokens;
      if (chunk.error) stream_error = *chunk.error;
    }
    if (text.size() < kMaxKeptText) text += content;
    if (reasoning.size() < kMaxKeptText) reasoning += thought;
    pieces.add(content, thought, at, now);
  }
  // What is held goes out before the answer, so the events carry all of it.
  pieces.send(Clock::now());

  answer["text"] = text;
  answer["reasoning"] = reasoning;
  if (reader.has_head()) answer["status"] = reader.status();
  if (first_token) {
    answer["ttftMs"] = std::chrono::duration<double, std::milli>(*first_token - sent).count();
    // The rate of generation after the first token: the tokens the usage
    // counts (or the chunks, one token each, without it) over the time they
    // took to arrive.
    const Json& counted = answer["completionTokens"];
    const uint64_t tokens = counted.is_number_unsigned() ? counted.get<uint64_t>() : token_chunks;
    const double seconds = std::chrono::duration<double>(last_token - *first_token).count();
    if (tokens > 1 && seconds > 0) answer["tokensPerSecond"] = double(tokens - 1) / seconds;
  }
  if (cancel->stopped()) return ended("stopped", "");
  if (timed_out) return ended("cut", "The server sent nothing for " + std::to_string(kSilenceMs / 1000) + " s.");
  // A port that takes the connection and closes it at once: Docker's proxy
  // in front of a server that does not listen yet (vLLM still loading).
  if (!any_bytes) {
    return ended("unreachable", "The connection to " + address->host + ":" + std::to_string(address->port) +
                                    " was closed without an answer: the model's server is not answering yet.");
  }
  switch (reader.stage()) {
    case ChatAnswerReader::Stage::Failed:
      return ended("broken", reader.failure());
    case ChatAnswerReader::Stage::Refused:
      return ended("refused", reader.failure());
    case ChatAnswerReader::Stage::Head:
    case ChatAnswerReader::Stage::Streaming:
      return ended("cut", "The connection ended before the answer.");
    case ChatAnswerReader::Stage::Done:
      break;
  }
  if (stream_error) return ended("error", *stream_error);
  if (reader.cut()) return ended("cut", "The connection ended before the answer did.");
  return answer;
}

Json chat_stop(const std::string& stream_id) {
  Json answer = Json::object();
  answer["stopped"] = chat_streams().stop(stream_id);
  return answer;
}

Result<Json> copy_chat_curl(AppState& state, const std::string& server_id, const std::string& model,
                            const Json& request_json) {
  Result<ChatRequest> request = read_chat_request(request_json);
  if (!request) return request.failure();
  Result<ModelReach> reach = reach_model(state, server_id, model);
  if (!reach) return reach.failure();
  const std::string command = chat_curl_command(reach->endpoint, chat_body(*request, reach->served_model), reach->keyed);
  if (!state.put_on_clipboard) return fail("There is no clipboard to copy the command to.");
  state.put_on_clipboard(command);
  Json answer = Json::object();
  answer["command"] = command;
  answer["keyVariable"] = reach->keyed ? Json(kApiKeyVariable) : Json(nullptr);
  return answer;
}

CommandList chat_commands() {
  CommandList commands;
  commands.push_back({"chat_send",
                      {{"serverId", ArgType::Text},
                       {"model", ArgType::Text},
                       {"streamId", ArgType::Text},
                       {"request", ArgType::Object}},
                      Runs::Task, [](AppState& state, const Json& args) -> CommandResult {
                        return chat_send(state, text_arg(args, "serverId"), text_arg(args, "model"),
                                         text_arg(args, "streamId"), args.at("request"));
                      }});
  commands.push_back({"chat_stop", {{"streamId", ArgType::Text}}, Runs::Sync,
                      [](AppState&, const Json& args) -> CommandResult { return chat_stop(text_arg(args, "streamId")); }});
  commands.push_back({"copy_chat_curl",
                      {{"serverId", ArgType::Text}, {"model", ArgType::Text}, {"request", ArgType::Object}},
                      Runs::Task, [](AppState& state, const Json& args) -> CommandResult {
                        return copy_chat_curl(state, text_arg(args, "serverId"), text_arg(args, "model"),
                                              args.at("request"));
                      }});
  return commands;
}

}  // namespace lumivex

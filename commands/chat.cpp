#include "commands/chat.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "commands/model_access.h"
#include "commands/model_target.h"
#include "docker/chat_stream.h"
#include "exec/quoting.h"

namespace lumivex {

namespace {

constexpr size_t kMaxRequestText = size_t(4) << 20;  // the messages' text together
constexpr size_t kMaxMessages = 10000;
constexpr uint32_t kMostTokens = 1000000;
constexpr int kConnectMs = 10000;
constexpr int kWriteMs = 30000;
// How long the server may stay silent: a long prompt's prefill on a busy
// server comes before the first byte.
constexpr int kSilenceMs = 300000;
constexpr size_t kMaxKeptText = size_t(8) << 20;  // the answer's text handed back at the end

// A request's way to be stopped from another thread: a flag and a pipe
// whose read end the request's poll watches.
struct ChatCancel {
  int read_fd = -1;
  int write_fd = -1;
  std::atomic<bool> stopped{false};
  ChatCancel() {
    int fds[2];
    if (pipe(fds) == 0) {
      read_fd = fds[0];
      write_fd = fds[1];
      for (int fd : fds) {
        fcntl(fd, F_SETFD, FD_CLOEXEC);
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
      }
    }
  }
  ~ChatCancel() {
    if (read_fd >= 0) ::close(read_fd);
    if (write_fd >= 0) ::close(write_fd);
  }
  void stop() {
    stopped = true;
    if (write_fd >= 0) (void)!::write(write_fd, "x", 1);
  }
};

// The requests running, by the page's stream id, and the ids stopped before
// their request started (a Stop pressed at once), kept for the start to see.
class ChatStreams {
 public:
  std::shared_ptr<ChatCancel> open(const std::string& id) {
    auto cancel = std::make_shared<ChatCancel>();
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_early_.erase(id)) cancel->stop();
    running_[id] = cancel;
    return cancel;
  }
  void close(const std::string& id, const std::shared_ptr<ChatCancel>& cancel) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = running_.find(id);
    if (it != running_.end() && it->second == cancel) running_.erase(it);
  }
  bool stop(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = running_.find(id);
    if (it != running_.end()) {
      it->second->stop();
      return true;
    }
    stopped_early_.insert(id);
    early_order_.push_back(id);
    while (early_order_.size() > 64) {
      stopped_early_.erase(early_order_.front());
      early_order_.pop_front();
    }
    return false;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<ChatCancel>> running_;
  std::set<std::string> stopped_early_;
  std::deque<std::string> early_order_;
};

ChatStreams& chat_streams() {
  static ChatStreams streams;
  return streams;
}

// A socket closed when it goes out of scope.
struct Socket {
  int fd = -1;
  Socket() = default;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

// Waits until `fd` is ready for `events` or the request is stopped: 1 ready,
// 0 timed out, -1 stopped.
int wait_for(int fd, short events, const ChatCancel& cancel, int timeout_ms) {
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {cancel.read_fd, POLLIN, 0}};
    if (cancel.stopped) return -1;
    const int n = poll(fds, cancel.read_fd >= 0 ? 2 : 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    if (cancel.stopped || (fds[1].revents & POLLIN)) return -1;
    if (n <= 0) return 0;
    return 1;
  }
}

enum class Reach { Connected, Stopped, Failed };

// Connects to the address, trying each of the host's addresses in turn.
Reach connect_to(const HttpAddress& address, const ChatCancel& cancel, Socket& socket_out, std::string& why) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(address.port);
  const int lookup = getaddrinfo(address.host.c_str(), port.c_str(), &hints, &found);
  if (lookup != 0) {
    why = "Cannot find the host " + address.host + ": " + gai_strerror(lookup) + ".";
    return Reach::Failed;
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(found, freeaddrinfo);
  why = "Cannot reach " + address.host + ":" + port + ".";
  for (addrinfo* a = found; a; a = a->ai_next) {
    Socket s;
    s.fd = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (s.fd < 0) continue;
    fcntl(s.fd, F_SETFD, FD_CLOEXEC);
    fcntl(s.fd, F_SETFL, fcntl(s.fd, F_GETFL) | O_NONBLOCK);
#ifdef SO_NOSIGPIPE
    int on = 1;
    setsockopt(s.fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
    int error = 0;
    if (::connect(s.fd, a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        error = errno;
      } else {
        const int ready = wait_for(s.fd, POLLOUT, cancel, kConnectMs);
        if (ready < 0) return Reach::Stopped;
        if (ready == 0) {
          why = "No answer from " + address.host + ":" + port + " within " + std::to_string(kConnectMs / 1000) + " s.";
          continue;
        }
        socklen_t size = sizeof error;
        getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &error, &size);
      }
    }
    if (error != 0) {
      why = error == ECONNREFUSED
                ? "Connection refused by " + address.host + ":" + port +
                      ": nothing listens there (the model's server is not running, or not answering yet)."
                : "Cannot connect to " + address.host + ":" + port + ": " + std::strerror(error) + ".";
      continue;
    }
    socket_out.fd = s.fd;
    s.fd = -1;
    return Reach::Connected;
  }
  return Reach::Failed;
}

// Writes all of `bytes`; Failed with `why` when the connection breaks.
Reach send_all(int fd, const std::string& bytes, const ChatCancel& cancel, std::string& why) {
  size_t at = 0;
  while (at < bytes.size()) {
#ifdef MSG_NOSIGNAL
    const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
#else
    const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, 0);
#endif
    if (n > 0) {
      at += size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const int ready = wait_for(fd, POLLOUT, cancel, kWriteMs);
      if (ready < 0) return Reach::Stopped;
      if (ready == 0) {
        why = "The server took no more of the request for " + std::to_string(kWriteMs / 1000) + " s.";
        return Reach::Failed;
      }
      continue;
    }
    why = std::string("The connection broke while sending the request: ") + std::strerror(errno) + ".";
    return Reach::Failed;
  }
  return Reach::Connected;
}

double epoch_ms() {
  using namespace std::chrono;
  return double(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count()) / 1000.0;
}

const Json* field(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

Error bad_field(const std::string& pointer, std::string message) {
  Error error = fail(ErrorCode::InvalidField, std::move(message));
  error.field = pointer;
  return error;
}

// The HTTP request's bytes.
std::string http_request(const HttpAddress& address, const std::string& body, const std::string& key) {
  const bool v6 = address.host.find(':') != std::string::npos;
  std::string request = "POST " + address.path + "/chat/completions HTTP/1.1\r\n";
  request += "Host: " + (v6 ? "[" + address.host + "]" : address.host) + ":" + std::to_string(address.port) + "\r\n";
  request += "User-Agent: Lumivex\r\nAccept: text/event-stream\r\nContent-Type: application/json\r\n";
  if (!key.empty()) request += "Authorization: Bearer " + key + "\r\n";
  request += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  return request + body;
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

std::optional<HttpAddress> http_address(const std::string& endpoint) {
  const std::string scheme = "http://";
  if (endpoint.rfind(scheme, 0) != 0) return std::nullopt;
  std::string rest = endpoint.substr(scheme.size());
  const size_t slash = rest.find('/');
  HttpAddress address;
  address.path = slash == std::string::npos ? "" : rest.substr(slash);
  while (!address.path.empty() && address.path.back() == '/') address.path.pop_back();
  std::string authority = rest.substr(0, slash);
  std::string port_text;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    address.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return std::nullopt;
      port_text = authority.substr(close + 2);
    }
  } else {
    const size_t colon = authority.rfind(':');
    address.host = authority.substr(0, colon);
    if (colon != std::string::npos) port_text = authority.substr(colon + 1);
  }
  if (address.host.empty() || address.host.find_first_of(" \t\r\n/@") != std::string::npos) return std::nullopt;
  if (port_text.empty()) {
    address.port = 80;
  } else {
    if (port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    const unsigned long port = std::stoul(port_text);
    if (port == 0 || port > 65535) return std::nullopt;
    address.port = uint16_t(port);
  }
  if (address.path.find_first_of(" \t\r\n?#") != std::string::npos) return std::nullopt;
  return address;
}

Result<ChatRequest> read_chat_request(const Json& request) {
  ChatRequest out;
  size_t text = 0;
  if (const Json* system = field(request, "system")) {
    if (!system->is_string()) return bad_field("/request/system", "The system prompt must be text.");
    out.system = system->get<std::string>();
    text += out.system.size();
  }
  const Json* messages = field(request, "messages");
  if (!messages || !messages->is_array() || messages->empty()) {
    return bad_field("/request/messages", "Write a message first.");
  }
  if (messages->size() > kMaxMessages) return bad_field("/request/messages", "The conversation has too many messages.");
  for (size_t i = 0; i < messages->size(); ++i) {
    const Json& m = (*messages)[i];
    const std::string at = "/request/messages/" + std::to_string(i);
    if (!m.is_object()) return bad_field(at, "A message must be an object with a role and a content.");
    const Json* role = field(m, "role");
    if (!role || !role->is_string() || (*role != "user" && *role != "assistant")) {
      return bad_field(at + "/role", "A message's role must be user or assistant.");
    }
    const Json* content = field(m, "content");
    if (!content || !content->is_string()) return bad_field(at + "/content", "A message's content must be text.");
    text += content->get_ref<const std::string&>().size();
    out.messages.emplace_back(role->get<std::string>(), content->get<std::string>());
  }
  if (out.messages.back().first != "user") {
    return bad_field("/request/messages", "The last message must be the user's.");
  }
  if (text > kMaxRequestText) {
    return bad_field("/request/messages", "The conversation is longer than 4 MiB of text.");
  }
  if (const Json* t = field(request, "temperature")) {
    if (!t->is_number() || !std::isfinite(t->get<double>()) || t->get<double>() < 0 || t->get<double>() > 2) {
      return bad_field("/request/temperature", "Temperature must be a number from 0 to 2.");
    }
    out.temperature = t->get<double>();
  }
  if (const Json* m = field(request, "maxTokens")) {
    if (!m->is_number_integer() || m->get<int64_t>() < 1 || m->get<int64_t>() > int64_t(kMostTokens)) {
      return bad_field("/request/maxTokens", "Max tokens must be a whole number from 1 to 1,000,000.");
    }
    out.max_tokens = uint32_t(m->get<int64_t>());
  }
  return out;
}

Json chat_body(const ChatRequest& request, const std::string& served_model) {
  Json body = Json::object();
  if (!served_model.empty()) body["model"] = served_model;
  Json messages = Json::array();
  if (!request.system.empty()) messages.push_back({{"role", "system"}, {"content", request.system}});
  for (const auto& [role, content] : request.messages) messages.push_back({{"role", role}, {"content", content}});
  body["messages"] = std::move(messages);
  body["stream"] = true;
  body["stream_options"] = {{"include_usage", true}};
  if (request.temperature) body["temperature"] = *request.temperature;
  if (request.max_tokens) body["max_tokens"] = *request.max_tokens;
  return body;
}

std::string chat_curl_command(const std::string& endpoint, const Json& body, bool keyed) {
  std::string command = "curl -N " + shell_quote(endpoint + "/chat/completions") + " \\\n";
  command += "  -H 'Content-Type: application/json' \\\n";
  if (keyed) command += "  -H \"Authorization: Bearer $VLLM_API_KEY\" \\\n";
  command += "  -d " + shell_quote(body.dump(-1, ' ', false, Json::error_handler_t::replace));
  return command;
}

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

  Socket socket;
  std::string why;
  Reach reached = connect_to(*address, *cancel, socket, why);
  if (reached == Reach::Stopped) return ended("stopped", "");
  if (reached == Reach::Failed) return ended("unreachable", why);
  const std::string body = chat_body(*request, reach->served_model).dump(-1, ' ', false, Json::error_handler_t::replace);
  reached = send_all(socket.fd, http_request(*address, body, key), *cancel, why);
  key.assign(key.size(), '\0');
  if (reached == Reach::Stopped) return ended("stopped", "");
  if (reached == Reach::Failed) return ended("unreachable", why);

  using Clock = std::chrono::steady_clock;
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
  while (!reader.finished()) {
    const int ready = wait_for(socket.fd, POLLIN, *cancel, kSilenceMs);
    if (ready < 0) break;
    if (ready == 0) {
      timed_out = true;
      break;
    }
    const ssize_t n = ::recv(socket.fd, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) {
      reader.close();
      break;
    }
    any_bytes = true;
    const double at = epoch_ms();
    const Clock::time_point now = Clock::now();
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
    if (!content.empty() || !thought.empty()) {
      if (state.push_event) {
        Json event = Json::object();
        event["streamId"] = stream_id;
        event["content"] = content;
        event["reasoning"] = thought;
        event["at"] = at;
        state.push_event("chat", event);
      }
      if (text.size() < kMaxKeptText) text += content;
      if (reasoning.size() < kMaxKeptText) reasoning += thought;
    }
  }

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
  if (cancel->stopped) return ended("stopped", "");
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
  answer["keyVariable"] = reach->keyed ? Json("VLLM_API_KEY") : Json(nullptr);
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

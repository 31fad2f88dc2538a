#include "commands/chat_request.h"

#include <cmath>

#include "exec/quoting.h"

namespace lumivex {

namespace {

constexpr size_t kMaxRequestText = size_t(4) << 20;  // the messages' text together
constexpr size_t kMaxMessages = 10000;
constexpr uint32_t kMostTokens = 1000000;

const Json* field(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

Error bad_field(const std::string& pointer, std::string message) {
  Error error = fail(ErrorCode::InvalidField, std::move(message));
  error.field = pointer;
  return error;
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
  if (keyed) command += "  -H \"Authorization: Bearer $" + std::string(kApiKeyVariable) + "\" \\\n";
  command += "  -d " + shell_quote(body.dump(-1, ' ', false, Json::error_handler_t::replace));
  return command;
}

std::string chat_http_request(const HttpAddress& address, const std::string& body, const std::string& key) {
  const bool v6 = address.host.find(':') != std::string::npos;
  std::string request = "POST " + address.path + "/chat/completions HTTP/1.1\r\n";
  request += "Host: " + (v6 ? "[" + address.host + "]" : address.host) + ":" + std::to_string(address.port) + "\r\n";
  request += "User-Agent: Lumivex\r\nAccept: text/event-stream\r\nContent-Type: application/json\r\n";
  if (!key.empty()) request += "Authorization: Bearer " + key + "\r\n";
  request += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  return request + body;
}

}  // namespace lumivex

// What a chat request to a served model is made of: the page's request
// checked, the body the model's server is sent, the HTTP request's bytes,
// the API address it goes to, and the same request as a curl command.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace lumivex {

// The environment variable a copied command reads a model's API key from;
// the access card's client snippets (ui/js/access.js) name the same one.
inline constexpr const char* kApiKeyVariable = "LUMIVEX_API_KEY";

// What the page asks: the checked form of chat_send's `request`.
struct ChatRequest {
  std::string system;
  std::vector<std::pair<std::string, std::string>> messages;  // role, content
  std::optional<double> temperature;
  std::optional<uint32_t> max_tokens;
};

// Checks the page's request. Errors (invalid_field, with the field): no
// message, a role other than user or assistant, the last message not the
// user's, a text that is not a string, temperature outside 0–2, maxTokens
// outside 1–1,000,000, more than 4 MiB of text in all.
Result<ChatRequest> read_chat_request(const Json& request);

// The body the server is sent: the messages (system first when given),
// streaming with the usage chunk, and the sampling values given.
// `served_model` empty: no "model" key (the server's only model).
Json chat_body(const ChatRequest& request, const std::string& served_model);

// The curl command of that request to `endpoint` (".../v1"), reading the key
// from $LUMIVEX_API_KEY when `keyed`.
std::string chat_curl_command(const std::string& endpoint, const Json& body, bool keyed);

// Where a request to `endpoint` ("http://HOST:PORT/v1", an IPv6 host in
// brackets) connects, and the path prefix ("/v1"). Nothing for another form.
struct HttpAddress {
  std::string host;
  uint16_t port = 0;
  std::string path;
};
std::optional<HttpAddress> http_address(const std::string& endpoint);

// The bytes of the POST of `body` to the address's chat completions, with
// `key` as "Authorization: Bearer" when it is not empty.
std::string chat_http_request(const HttpAddress& address, const std::string& body, const std::string& key);

}  // namespace lumivex

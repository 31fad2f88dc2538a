// Trying a served model: a chat request sent from this computer to the
// model's API (never from the page), its answer streamed to the page as it
// is generated, and the same request as a curl command.
//
//   chat_send {serverId, model, streamId, request} -> the outcome below.
//     `request` is {system?, messages: [{role: "user"|"assistant",
//     content}], temperature?, maxTokens?}. The request goes to the address
//     model_access gives the folder (its published port, or the forwarded
//     port on this computer), with the folder's API key from the keychain as
//     "Authorization: Bearer" when its access is "key". While the answer
//     arrives, the page hears events "chat" {streamId, content, reasoning,
//     at} (what one read of the connection brought; `at` is when it was read,
//     in ms since the epoch). The answer: {outcome, status, message,
//     finishReason, promptTokens, completionTokens, ttftMs, tokensPerSecond,
//     text, reasoning}, outcome one of "done" (the answer ended), "stopped"
//     (chat_stop), "cut" (the connection ended early), "refused" (the server
//     answered another status than 200: status and its message, such as
//     vLLM's "This model's maximum context length is …" for 400, 401 for a
//     wrong key, 503 while it loads), "unreachable" (no connection: message
//     says why, e.g. connection refused), "broken" (the answer broke the
//     protocol or a bound). Rejected only for what is wrong before sending:
//     the arguments, the server or folder, the key that cannot be read.
//   chat_stop {streamId} -> {stopped}: ends that request at once (also
//     before it connected); false when none runs under that id.
//   copy_chat_curl {serverId, model, request} -> {command}: puts the same
//     request as a curl command on the clipboard (native side); the key is
//     read from $VLLM_API_KEY there, never written into it.
//
// Thread-safety: any number of requests may run at once, each on its own
// worker; chat_stop may come from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "commands/app_state.h"
#include "commands/command_table.h"

namespace lumivex {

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

// The body vLLM is sent: the messages (system first when given), streaming
// with the usage chunk, and the sampling values given. `served_model`
// empty: no "model" key (the server's only model).
Json chat_body(const ChatRequest& request, const std::string& served_model);

// The curl command of that request to `endpoint` (".../v1"), reading the key
// from $VLLM_API_KEY when `keyed`.
std::string chat_curl_command(const std::string& endpoint, const Json& body, bool keyed);

// Where a request to `endpoint` ("http://HOST:PORT/v1", an IPv6 host in
// brackets) connects, and the path prefix ("/v1"). Nothing for another form.
struct HttpAddress {
  std::string host;
  uint16_t port = 0;
  std::string path;
};
std::optional<HttpAddress> http_address(const std::string& endpoint);

Result<Json> chat_send(AppState& state, const std::string& server_id, const std::string& model,
                       const std::string& stream_id, const Json& request);
Json chat_stop(const std::string& stream_id);
Result<Json> copy_chat_curl(AppState& state, const std::string& server_id, const std::string& model,
                            const Json& request);

// The three commands above, for the command table.
CommandList chat_commands();

}  // namespace lumivex

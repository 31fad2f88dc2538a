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
//     at}: the pieces that came since the last event, the first at once and
//     then at most one event each 25 ms; `at` is when the first of them was
//     read, in ms since the epoch. The answer: {outcome, status, message,
//     finishReason, promptTokens, completionTokens, ttftMs, tokensPerSecond,
//     text, reasoning}, outcome one of "done" (the answer ended), "stopped"
//     (chat_stop), "cut" (the connection ended early), "refused" (the server
//     answered another status than 200: status and its message, such as
//     vLLM's "This model's maximum context length is …" for 400, 401 for a
//     wrong key, 503 while it loads), "unreachable" (no connection: message
//     says why, e.g. connection refused), "broken" (the answer broke the
//     protocol or a bound), "error" (the server sent an error in the
//     stream). Rejected only for what is wrong before sending:
//     the arguments, the server or folder, the key that cannot be read.
//   chat_stop {streamId} -> {stopped}: ends that request at once (also
//     before it connected); false when none runs under that id.
//   copy_chat_curl {serverId, model, request} -> {command, keyVariable}:
//     puts the same request as a curl command on the clipboard (native
//     side); the key is read from $LUMIVEX_API_KEY there, never written into
//     it. keyVariable names that variable (null when no key is needed).
//
// Thread-safety: any number of requests may run at once, each on its own
// worker; chat_stop may come from any thread.
#pragma once

#include <string>

#include "base/json.h"
#include "base/result.h"
#include "commands/app_state.h"
#include "commands/chat_request.h"
#include "commands/command_table.h"

namespace lumivex {

Result<Json> chat_send(AppState& state, const std::string& server_id, const std::string& model,
                       const std::string& stream_id, const Json& request);
Json chat_stop(const std::string& stream_id);
Result<Json> copy_chat_curl(AppState& state, const std::string& server_id, const std::string& model,
                            const Json& request);

// The three commands above, for the command table.
CommandList chat_commands();

}  // namespace lumivex

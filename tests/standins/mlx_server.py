#!/usr/bin/env python3
"""Stand-in for the MLX server: accepts `-m mlx_lm server --model P --host H
--port N` and answers as mlx_lm.server (ml-explore/mlx-lm, mlx_lm/server.py)
does: GET /v1/models with the model path as the one id, GET /health, and
POST /v1/chat/completions.

A chat completion answers with the last user message's words in turn, one
word a token, 20 tokens a second, at most max_tokens (512 unless given, the
server's default --max-tokens). Streamed (`stream: true`), it is what
mlx_lm.server writes: an HTTP/1.0 answer with "Content-type:
text/event-stream" whose body runs to the close, a ": keepalive N/N" comment
from the prompt's processing, one "data:" chunk a token
(chat.completion.chunk, the delta's role and content), a last chunk with the
finish reason, the usage chunk when stream_options.include_usage asks for
it, and "data: [DONE]". Its chunks name the model as the request does
("default_model" when it names none).

The variant is chosen by the model folder's name, so one program serves
every test: a folder whose name contains "exit-early" makes it exit with
status 3 at once; "never-ready" makes it run without listening; "slow" makes
it listen only after two seconds. Every run appends its argument list as one
JSON line to $LUMIVEX_STANDIN_LOG when that is set.
"""
import http.server
import json
import os
import sys
import time
import uuid

TOKENS_PER_SECOND = 20
DEFAULT_MAX_TOKENS = 512
# mlx_lm.server's get_system_fingerprint(): version, mlx version, platform
# and GPU architecture.
FINGERPRINT = "0.28.3-0.29.2-macOS-15.6.1-arm64-arm-64bit-applegpu_g15s"


def main():
    args = sys.argv[1:]
    log = os.environ.get("LUMIVEX_STANDIN_LOG")
    if log:
        with open(log, "a") as f:
            f.write(json.dumps({"pid": os.getpid(), "args": args}) + "\n")
    if args[:3] != ["-m", "mlx_lm", "server"]:
        sys.exit(64)
    opts = dict(zip(args[3::2], args[4::2]))
    model, host, port = opts["--model"], opts["--host"], int(opts["--port"])
    name = os.path.basename(model)
    if "exit-early" in name:
        sys.exit(3)
    if "never-ready" in name:
        while True:
            time.sleep(60)
    if "slow" in name:
        time.sleep(2)

    class Handler(http.server.BaseHTTPRequestHandler):
        def _cors(self):
            self.send_header("Access-Control-Allow-Origin", "*")
            self.send_header("Access-Control-Allow-Methods", "*")
            self.send_header("Access-Control-Allow-Headers", "*")

        def _json(self, status, value):
            self.send_response(status)
            self.send_header("Content-type", "application/json")
            self._cors()
            self.end_headers()
            self.wfile.write(json.dumps(value).encode())

        def do_GET(self):
            if self.path.startswith("/v1/models"):
                self._json(200, {"object": "list", "data": [{"id": model, "object": "model",
                                                             "created": int(time.time())}]})
            elif self.path == "/health":
                self._json(200, {"status": "ok"})
            else:
                self.send_response(404)
                self.send_header("Content-type", "application/json")
                self._cors()
                self.end_headers()
                self.wfile.write(b"Not Found")

        def do_POST(self):
            if self.path not in ("/v1/chat/completions", "/chat/completions"):
                self.send_response(404)
                self.send_header("Content-type", "application/json")
                self._cors()
                self.end_headers()
                self.wfile.write(b"Not Found")
                return
            length = self.headers.get("Content-Length")
            if length is None:
                self._json(411, {"error": "Content-Length header is required"})
                return
            try:
                body = json.loads(self.rfile.read(int(length)).decode())
            except json.JSONDecodeError as e:
                self._json(400, {"error": f"Invalid JSON in request body: {e}"})
                return
            requested = body.get("model", "default_model")
            messages = body.get("messages", [])
            users = [m.get("content") or "" for m in messages if m.get("role") == "user"]
            words = (users[-1] if users else "").split() or ["Hello"]
            prompt_tokens = sum(len(str(m.get("content") or "").split()) for m in messages)
            max_tokens = body.get("max_completion_tokens") or body.get("max_tokens", DEFAULT_MAX_TOKENS)
            stream = body.get("stream", False)
            options = body.get("stream_options")
            request_id = f"chatcmpl-{uuid.uuid4()}"
            created = int(time.time())

            def response(text, finish_reason):
                choice = {"index": 0, "finish_reason": finish_reason}
                if stream:
                    choice["delta"] = {"role": "assistant"}
                    if text:
                        choice["delta"]["content"] = text
                else:
                    choice["message"] = {"role": "assistant", "content": text or None}
                return {"id": request_id, "system_fingerprint": FINGERPRINT,
                        "object": "chat.completion.chunk" if stream else "chat.completion",
                        "model": requested, "created": created, "choices": [choice]}

            pieces = [(" " if i else "") + words[i % len(words)] for i in range(max_tokens)]
            if not stream:
                time.sleep(len(pieces) / TOKENS_PER_SECOND)
                answer = response("".join(pieces), "length")
                answer["usage"] = {"prompt_tokens": prompt_tokens, "completion_tokens": len(pieces),
                                   "total_tokens": prompt_tokens + len(pieces)}
                self._json(200, answer)
                return
            self.send_response(200)
            self.send_header("Content-type", "text/event-stream")
            self.send_header("Cache-Control", "no-cache")
            self._cors()
            self.end_headers()
            try:
                self.wfile.write(f": keepalive {prompt_tokens}/{prompt_tokens}\n\n".encode())
                self.wfile.flush()
                for piece in pieces:
                    time.sleep(1 / TOKENS_PER_SECOND)
                    self.wfile.write(f"data: {json.dumps(response(piece, None))}\n\n".encode())
                    self.wfile.flush()
                self.wfile.write(f"data: {json.dumps(response('', 'length'))}\n\n".encode())
                if options is not None and options["include_usage"]:
                    usage = {"id": request_id, "system_fingerprint": FINGERPRINT, "object": "chat.completion",
                             "model": requested, "created": created, "choices": [],
                             "usage": {"prompt_tokens": prompt_tokens, "completion_tokens": len(pieces),
                                       "total_tokens": prompt_tokens + len(pieces)}}
                    self.wfile.write(f"data: {json.dumps(usage)}\n\n".encode())
                self.wfile.write("data: [DONE]\n\n".encode())
                self.wfile.flush()
            except (BrokenPipeError, ConnectionResetError):
                pass  # the client stopped the answer

        def log_message(self, *a):
            pass

    http.server.ThreadingHTTPServer((host, port), Handler).serve_forever()


if __name__ == "__main__":
    main()

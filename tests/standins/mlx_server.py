#!/usr/bin/env python3
"""Stand-in for the MLX server: accepts `-m mlx_lm server --model P --host H
--port N` and answers GET /v1/models with the model path as the one id.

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
        def do_GET(self):
            if self.path != "/v1/models":
                self.send_error(404)
                return
            body = json.dumps({"object": "list", "data": [{"id": model, "object": "model"}]}).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *a):
            pass

    http.server.HTTPServer((host, port), Handler).serve_forever()


if __name__ == "__main__":
    main()

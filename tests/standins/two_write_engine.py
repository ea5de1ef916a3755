#!/usr/bin/python3
"""A minimal engine whose answers go out as two writes, the head and then the body, as
Python's http.server and many small services write them, with Nagle's algorithm left on.
A client that delays its ACK of the head holds the body back until its ACK timer fires.

Takes the engine's command line (--host, --port, --api-key-file; other options are taken
and ignored; --list-devices alone lists none). With --port 0 it picks a free port. Once it
listens it prints "port=N" on standard output.

Routes: GET /health, POST /apply-template, POST /tokenize (a token per byte), POST
/v1/chat/completions (whole or streamed; the reply is "Echo: " and the last user text,
a token per word). With a key file, every route wants "Authorization: Bearer <key>".
Every answer carries "X-Connection: N", the number of the connection it went over.
"""
import itertools
import json
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

connections = itertools.count(1)


def options(argv):
    if argv == ["--list-devices"]:
        sys.exit(0)
    values = {"--host": "127.0.0.1", "--port": "0", "--api-key-file": None}
    flags = {"--jinja", "--no-webui", "--no-context-shift", "--no-mmproj-offload"}
    at = 0
    while at < len(argv):
        name = argv[at]
        if name in flags or "=" in name:
            at += 1
            continue
        if at + 1 >= len(argv):
            sys.exit("error: option " + name + " wants a value")
        values[name] = argv[at + 1]
        at += 2
    return values


def last_user_text(messages):
    for message in reversed(messages if isinstance(messages, list) else []):
        if isinstance(message, dict) and message.get("role") == "user":
            content = message.get("content")
            if isinstance(content, str):
                return content
            if isinstance(content, list):
                return "".join(p.get("text", "") for p in content if isinstance(p, dict))
    return ""


def prompt_text(body):
    parts = []
    for message in body.get("messages", []):
        content = message.get("content")
        text = content if isinstance(content, str) else json.dumps(content)
        parts.append("<|im_start|>%s\n%s<|im_end|>\n" % (message.get("role"), text))
    if body.get("add_generation_prompt", True):
        parts.append("<|im_start|>assistant\n")
    return "".join(parts)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    keys = None

    def setup(self):
        super().setup()
        self.connection_number = next(connections)

    def log_message(self, *args):
        pass

    def start(self, status, content_type, length=None):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("X-Connection", str(self.connection_number))
        if length is None:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(length))
        # One write for the head...
        self.end_headers()

    def answer(self, status, value):
        body = json.dumps(value).encode()
        self.start(status, "application/json", len(body))
        # ...and another for the body.
        self.wfile.write(body)

    def chunk(self, data):
        self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))

    def allowed(self):
        if self.keys is None:
            return True
        given = self.headers.get("Authorization", "")
        if any(given == "Bearer " + key for key in self.keys):
            return True
        self.answer(401, {"error": {"code": 401, "message": "Invalid API Key"}})
        return False

    def do_GET(self):
        if not self.allowed():
            return
        if self.path == "/health":
            self.answer(200, {"status": "ok"})
        else:
            self.answer(404, {"error": {"code": 404, "message": "File Not Found"}})

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        raw = self.rfile.read(length)
        if not self.allowed():
            return
        try:
            body = json.loads(raw) if raw else {}
        except ValueError:
            body = None
        if not isinstance(body, dict):
            self.answer(500, {"error": {"code": 500, "message": "parse error"}})
        elif self.path == "/apply-template":
            self.answer(200, {"prompt": prompt_text(body)})
        elif self.path == "/tokenize":
            content = body.get("content", "")
            self.answer(200, {"tokens": [10 + b for b in content.encode()]})
        elif self.path == "/v1/chat/completions":
            self.chat(body)
        else:
            self.answer(404, {"error": {"code": 404, "message": "File Not Found"}})

    def chat(self, body):
        words = ("Echo: " + last_user_text(body.get("messages"))).split(" ")
        words = [w if i == 0 else " " + w for i, w in enumerate(words)]
        limit = body.get("max_tokens")
        if isinstance(limit, int) and limit >= 0:
            words = words[:limit]
        base = {"id": "chatcmpl-1", "created": int(time.time()), "model": body.get("model", "")}
        if not body.get("stream"):
            message = {"role": "assistant", "content": "".join(words)}
            choice = {"index": 0, "message": message, "finish_reason": "stop"}
            usage = {"prompt_tokens": 1, "completion_tokens": len(words), "total_tokens": 1 + len(words)}
            self.answer(200, dict(base, object="chat.completion", choices=[choice], usage=usage))
            return
        self.start(200, "text/event-stream")
        deltas = [{"role": "assistant", "content": None}] + [{"content": w} for w in words]
        for delta in deltas:
            event = dict(base, object="chat.completion.chunk",
                         choices=[{"index": 0, "delta": delta, "finish_reason": None}])
            self.chunk(b"data: " + json.dumps(event).encode() + b"\n\n")
        end = dict(base, object="chat.completion.chunk",
                   choices=[{"index": 0, "delta": {}, "finish_reason": "stop"}])
        self.chunk(b"data: " + json.dumps(end).encode() + b"\n\ndata: [DONE]\n\n")
        self.wfile.write(b"0\r\n\r\n")


def main():
    given = options(sys.argv[1:])
    if given["--api-key-file"] is not None:
        with open(given["--api-key-file"]) as file:
            Handler.keys = [line.strip() for line in file if line.strip() and not line.startswith("#")]
    server = ThreadingHTTPServer((given["--host"], int(given["--port"])), Handler)
    server.daemon_threads = True
    print("port=%d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()

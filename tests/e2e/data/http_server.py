#!/usr/bin/env python3
"""A loopback HTTP server for the end-to-end tests.

Usage: http_server.py ROOT PORTFILE. Serves files below ROOT; the path
/404/... answers "404 Not Found", /500/... answers 500, and /cut/NAME sends
half of the file and closes the connection. Servers that never end a
transfer: /stall/... sends the headers of a GET and then nothing, /drip/...
one byte every 0.3 s, /silent/... never answers at all (HEAD included).
/flaky/NAME answers its first GET with 503 and the later ones as usual;
/slow/NAME waits 1 s before every answer. Each GET is counted in
ROOT/gets.log, one path a line. Writes its port into PORTFILE.
"""
import http.server
import os
import sys
import threading
import time

root, portfile = sys.argv[1], sys.argv[2]
lock = threading.Lock()
flaky_seen = set()


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self, body):
        path = self.path.split("?")[0]
        if body:
            with lock:
                with open(os.path.join(root, "gets.log"), "a") as f:
                    f.write(path + "\n")
        if path.startswith("/silent/"):
            time.sleep(3600)
            return
        if path.startswith("/slow/"):
            time.sleep(1)
        if path.startswith("/flaky/") and body:
            with lock:
                first = path not in flaky_seen
                flaky_seen.add(path)
            if first:
                self.send_error(503, "Service Unavailable")
                return
        if body and (path.startswith("/stall/") or path.startswith("/drip/")):
            self.send_response(200)
            self.send_header("Content-Length", "1000000")
            self.end_headers()
            self.wfile.flush()
            while True:
                time.sleep(0.3)
                if path.startswith("/drip/"):
                    self.wfile.write(b"x")
                    self.wfile.flush()
        if path.startswith("/404/"):
            self.send_error(404, "Not Found")
            return
        if path.startswith("/500/"):
            self.send_error(500, "Internal Server Error")
            return
        cut = path.startswith("/cut/")
        name = os.path.join(root, os.path.basename(path))
        try:
            with open(name, "rb") as f:
                data = f.read()
        except OSError:
            self.send_error(404, "Not Found")
            return
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if body:
            self.wfile.write(data[: len(data) // 2] if cut else data)
            if cut:
                self.wfile.flush()
                self.connection.shutdown(2)

    def do_HEAD(self):
        self.answer(False)

    def do_GET(self):
        self.answer(True)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(portfile + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(portfile + ".tmp", portfile)
server.serve_forever()

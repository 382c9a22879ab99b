#!/usr/bin/env python3
"""An update server for the end-to-end runs that sends bodies slowly, so that a download lasts
long enough to be paused, and that tells how many body bytes it has sent.

    paced_server.py DIR RATE COUNT_FILE [HOLD_AFTER GATE_FILE]

Serves DIR on 127.0.0.1 at a port the kernel picks, named in the first line it prints
("port N"). Every body, over every connection together, goes at RATE bytes a second, in pieces
of PIECE bytes; after each piece COUNT_FILE holds the body bytes sent so far (written whole:
a reader never sees half a number). With HOLD_AFTER, no body byte past the first HOLD_AFTER
goes until GATE_FILE exists: the driver sees the download under way for as long as it needs,
whatever the machine's load, and only then lets the rest come ("let go" on standard error
once it has seen GATE_FILE). Answers Range (one range,
"bytes=A-" or "bytes=A-B") with 206, and honours If-Range against its ETag or Last-Modified, as
a static server does. Each request is logged on standard error: method, path, Range, status.
"""
import email.utils
import http.server
import os
import socket
import sys
import threading
import time
import urllib.parse

PIECE = 8 * 1024
# Small send buffers: a client that stops reading stops the count soon after, not once the
# kernel has taken megabytes for it.
SEND_BUFFER = 16 * 1024


class Pace:
    def __init__(self, rate, count_file, hold_after, gate_file):
        self.rate, self.count_file = rate, count_file
        self.hold_after, self.gate_file = hold_after, gate_file
        self.lock = threading.Lock()
        self.next = time.monotonic()
        self.sent = 0
        self.write_count()
        self.gone = threading.Event()
        if hold_after is None:
            self.gone.set()
        else:
            threading.Thread(target=self.watch_gate, daemon=True).start()

    def watch_gate(self):
        while not os.path.exists(self.gate_file):
            time.sleep(0.05)
        self.gone.set()
        # From here on every body goes at the rate: the driver waits for this line.
        sys.stderr.write("let go\n")
        sys.stderr.flush()

    def write_count(self):
        tmp = self.count_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(str(self.sent))
        os.replace(tmp, self.count_file)

    def take(self, size):
        """Waits for the turn of `size` bytes on the shared link."""
        if not self.gone.is_set() and self.sent >= self.hold_after:
            self.gone.wait()
        with self.lock:
            now = time.monotonic()
            at = max(now, self.next)
            self.next = at + size / self.rate
        time.sleep(max(0.0, at - now))

    def sent_bytes(self, size):
        with self.lock:
            self.sent += size
            self.write_count()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    pace = None
    root = None

    def setup(self):
        super().setup()
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, SEND_BUFFER)

    def log_message(self, format, *args):
        pass

    def log(self, status):
        sys.stderr.write(f"{self.command} {self.path} range={self.headers.get('Range', '-')} {status}\n")
        sys.stderr.flush()

    def do_HEAD(self):
        self.answer(body=False)

    def do_GET(self):
        self.answer(body=True)

    def answer(self, body):
        path = urllib.parse.unquote(urllib.parse.urlsplit(self.path).path)
        file = os.path.realpath(os.path.join(self.root, path.lstrip("/")))
        if not file.startswith(self.root + os.sep) or not os.path.isfile(file):
            return self.plain(404)
        stat = os.stat(file)
        size = stat.st_size
        etag = f'"{stat.st_mtime_ns:x}-{size:x}"'
        modified = email.utils.formatdate(stat.st_mtime, usegmt=True)
        first, last, status = 0, size - 1, 200
        wanted = self.headers.get("Range")
        if_range = self.headers.get("If-Range")
        if wanted and (if_range is None or if_range in (etag, modified)):
            unit, _, asked = wanted.partition("=")
            start, dash, end = asked.partition("-")
            if unit.strip() != "bytes" or not dash or "," in asked or not start.isdigit() or (end and not end.isdigit()):
                return self.plain(416)
            first = int(start)
            last = min(int(end), size - 1) if end else size - 1
            if first >= size or first > last:
                return self.plain(416, {"Content-Range": f"bytes */{size}"})
            status = 206
        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(last - first + 1))
        self.send_header("Accept-Ranges", "bytes")
        self.send_header("ETag", etag)
        self.send_header("Last-Modified", modified)
        if status == 206:
            self.send_header("Content-Range", f"bytes {first}-{last}/{size}")
        self.end_headers()
        self.log(status)
        if not body:
            return
        with open(file, "rb") as f:
            f.seek(first)
            left = last - first + 1
            while left > 0:
                piece = f.read(min(PIECE, left))
                self.pace.take(len(piece))
                self.wfile.write(piece)
                self.wfile.flush()
                self.pace.sent_bytes(len(piece))
                left -= len(piece)

    def plain(self, status, headers=None):
        self.send_response(status)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.send_header("Content-Length", "0")
        self.end_headers()
        self.log(status)


def main():
    root, rate, count_file = os.path.realpath(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    hold_after = int(sys.argv[4]) if len(sys.argv) > 4 else None
    gate_file = sys.argv[5] if len(sys.argv) > 5 else None
    Handler.root = root
    Handler.pace = Pace(rate, count_file, hold_after, gate_file)
    http.server.ThreadingHTTPServer.daemon_threads = True
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    print(f"port {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""An HTTP proxy on 127.0.0.1 for the launcher's tests. It forwards requests in absolute form
(plain http) and tunnels CONNECT (https), each to the address a test mapped its host and port
to: no name is ever looked up, so a host that resolves nowhere is reached through this proxy
alone. With --auth it answers 407 to a request without those credentials.

  proxy.py [--auth USER:PASSWORD] [--log FILE] HOST:PORT=127.0.0.1:PORT ...

It prints "port N" once it listens on 127.0.0.1:N (a port the system chose), appends
"METHOD TARGET STATUS" to FILE for each request it answers, and ends when its standard input
closes: a test that dies takes it along.
"""
import argparse
import base64
import os
import select
import socket
import sys
import threading

# Every read waits this long at most: a client or a server that goes quiet frees its thread.
IDLE_SECONDS = 30
# A request's head longer than this is refused.
MOST_HEAD = 64 * 1024


def read_head(conn):
    """The request head up to its blank line, and whatever came after it; None when cut."""
    data = b""
    while b"\r\n\r\n" not in data:
        if len(data) > MOST_HEAD:
            return None, b""
        piece = conn.recv(65536)
        if not piece:
            return None, b""
        data += piece
    head, rest = data.split(b"\r\n\r\n", 1)
    return head.decode("latin-1"), rest


def relay(a, b):
    """Copies bytes both ways until either side closes."""
    while True:
        ready, _, _ = select.select([a, b], [], [], IDLE_SECONDS)
        if not ready:
            return
        for s in ready:
            piece = s.recv(65536)
            if not piece:
                return
            (b if s is a else a).sendall(piece)


class Proxy:
    def __init__(self, targets, auth, log):
        self.targets = targets
        self.auth = auth
        self.log = log
        self.lock = threading.Lock()

    def note(self, method, target, status):
        if not self.log:
            return
        with self.lock, open(self.log, "a") as f:
            f.write(f"{method} {target} {status}\n")

    def answer(self, conn, status, reason, extra=""):
        conn.sendall(f"HTTP/1.1 {status} {reason}\r\n{extra}Content-Length: 0\r\nConnection: close\r\n\r\n".encode())

    def serve(self, conn):
        conn.settimeout(IDLE_SECONDS)
        with conn:
            head, rest = read_head(conn)
            if head is None:
                return
            lines = head.split("\r\n")
            method, target, _ = (lines[0].split(" ") + ["", "", ""])[:3]
            headers = [line for line in lines[1:] if line]
            given = {}
            for line in headers:
                name, _, value = line.partition(":")
                given[name.strip().lower()] = value.strip()
            if self.auth is not None:
                expected = "Basic " + base64.b64encode(self.auth.encode()).decode()
                if given.get("proxy-authorization") != expected:
                    self.note(method, target, 407)
                    self.answer(conn, 407, "Proxy Authentication Required",
                                'Proxy-Authenticate: Basic realm="tests"\r\n')
                    return
            if method == "CONNECT":
                authority, path = target, None
            elif target.startswith("http://"):
                authority, _, path = target[len("http://"):].partition("/")
                path = "/" + path
                if ":" not in authority.rpartition("]")[2]:
                    authority += ":80"
            else:
                self.note(method, target, 400)
                self.answer(conn, 400, "Bad Request")
                return
            if authority not in self.targets:
                self.note(method, target, 502)
                self.answer(conn, 502, "Bad Gateway")
                return
            try:
                upstream = socket.create_connection(self.targets[authority], timeout=IDLE_SECONDS)
            except OSError:
                self.note(method, target, 502)
                self.answer(conn, 502, "Bad Gateway")
                return
            with upstream:
                if method == "CONNECT":
                    self.note(method, target, 200)
                    conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
                else:
                    # One request a connection: the server closes once it has answered.
                    kept = [h for h in headers
                            if h.partition(":")[0].strip().lower()
                            not in ("proxy-authorization", "proxy-connection", "connection")]
                    request = "\r\n".join([f"{method} {path} HTTP/1.1"] + kept + ["Connection: close", "", ""])
                    self.note(method, target, "forwarded")
                    upstream.sendall(request.encode("latin-1"))
                if rest:
                    upstream.sendall(rest)
                relay(conn, upstream)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--auth")
    parser.add_argument("--log")
    parser.add_argument("targets", nargs="*")
    args = parser.parse_args()
    targets = {}
    for mapping in args.targets:
        name, _, address = mapping.partition("=")
        host, _, port = address.rpartition(":")
        targets[name] = (host, int(port))
    proxy = Proxy(targets, args.auth, args.log)

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(128)

    def watch_stdin():
        while sys.stdin.buffer.read(4096):
            pass
        os._exit(0)

    threading.Thread(target=watch_stdin, daemon=True).start()
    print(f"port {listener.getsockname()[1]}", flush=True)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=proxy.serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()

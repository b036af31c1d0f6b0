#!/usr/bin/env python3
"""An HTTP proxy on 127.0.0.1 in front of the tests' nginx that injects faults.

The first segment of a request's path names the fault, optionally followed
by "-TAG"; the rest is the path asked of the server. Each case takes URLs of
its own (GDAL caches what it learns per URL):

  /pass/NAME        forwarded as it is
  /first503/NAME    the first try of each request (method, path and range)
                    answers 503; later tries are forwarded (any status:
                    /first429/, /first500/, ...)
  /reads403/NAME    every ranged GET answers 403 (any status), HEADs and
                    whole-file GETs are forwarded, so an open succeeds and
                    each tile read fails
  /always403/NAME   every request answers 403 (any status)
  /reset/NAME       the first try of each ranged GET (by the end of its
                    range, since a retry may ask for the rest alone) gets
                    its headers and half of its body, then a TCP reset
  /stall/NAME       ranged GETs get no answer (for timeouts), bounded at 60 s
  /together3/NAME   each HEAD waits until 3 HEADs of these URLs have come
                    (any count: /together2/, ...), at most 5 s, then goes
                    on: logged "together" where they came side by side,
                    "alone" where the wait ran out (opens one after another)

Each request is logged to LOG as one line: 'METHOD /fault-TAG/NAME "RANGE" ACTION'.
The proxy serves at most MAX_REQUESTS requests, then exits; the test stops
it by its pid.

Usage: fault_proxy.py UPSTREAM_PORT PORT_FILE LOG
"""

import os
import re
import socket
import socketserver
import sys
import threading
import time

MAX_REQUESTS = 20000
STALL_SECONDS = 60
TOGETHER_SECONDS = 5

upstream_port = int(sys.argv[1])
port_file, log_path = sys.argv[2], sys.argv[3]
lock = threading.Lock()
tries = {}
served = [0]
arrived = {}  # HEADs of each together count so far
gathered = threading.Condition()
log = open(log_path, "a", buffering=1)


def read_head(stream):
    """The request or response line and headers, or None at the end."""
    lines = []
    while True:
        line = stream.readline(65536)
        if not line:
            return None
        if line in (b"\r\n", b"\n"):
            return lines
        lines.append(line.decode("latin-1").rstrip("\r\n"))


def header(lines, name):
    for line in lines[1:]:
        key, _, value = line.partition(":")
        if key.strip().lower() == name:
            return value.strip()
    return ""


def answer(wfile, status, body=b""):
    wfile.write(f"HTTP/1.1 {status} Fault\r\nContent-Length: {len(body)}\r\n"
                f"Connection: keep-alive\r\n\r\n".encode() + body)
    wfile.flush()


class Upstream:
    """One kept-alive connection to the server per client connection."""

    def __init__(self):
        self.sock = None

    def fetch(self, method, path, lines):
        for attempt in range(2):
            try:
                if self.sock is None:
                    self.sock = socket.create_connection(("127.0.0.1", upstream_port), timeout=30)
                    self.stream = self.sock.makefile("rb")
                head = [f"{method} {path} HTTP/1.1"] + [
                    l for l in lines[1:] if not l.lower().startswith("connection:")]
                head.append("Connection: keep-alive")
                self.sock.sendall(("\r\n".join(head) + "\r\n\r\n").encode("latin-1"))
                resp = read_head(self.stream)
                if resp is None:
                    raise OSError("upstream closed")
                length = int(header(resp, "content-length") or 0)
                body = self.stream.read(length) if method != "HEAD" else b""
                return resp, body
            except OSError:
                self.close()
                if attempt:
                    raise
        raise OSError("unreachable")

    def close(self):
        if self.sock is not None:
            self.sock.close()
            self.sock = None


class Handler(socketserver.StreamRequestHandler):
    def handle(self):
        upstream = Upstream()
        try:
            while self.one_request(upstream):
                pass
        except OSError:
            pass
        finally:
            upstream.close()

    def one_request(self, upstream):
        lines = read_head(self.rfile)
        if not lines:
            return False
        method, target, _ = lines[0].split(" ", 2)
        m = re.match(r"^/([a-z]+)(\d*)(?:-\w+)?(/.*)$", target)
        if not m:
            answer(self.wfile, 400)
            return True
        fault, code, path = m.group(1), m.group(2), m.group(3)
        rng = header(lines, "range") or "-"
        # A retry after a reset asks for the bytes still missing: same end.
        key = (method, target, rng.rpartition("-")[2] if fault == "reset" else rng)
        with lock:
            served[0] += 1
            if served[0] > MAX_REQUESTS:
                os._exit(0)
            tries[key] = tries.get(key, 0) + 1
            first = tries[key] == 1
        ranged = method == "GET" and rng != "-"
        action = "pass"
        if fault == "first" and first:
            action = code
        elif fault == "reads" and ranged:
            action = code
        elif fault == "always":
            action = code
        elif fault == "reset" and ranged and first:
            action = "reset"
        elif fault == "stall" and ranged:
            action = "stall"
        logged = action
        if fault == "together" and method == "HEAD":
            with gathered:
                arrived[code] = arrived.get(code, 0) + 1
                gathered.notify_all()
                met = gathered.wait_for(lambda: arrived[code] >= int(code), TOGETHER_SECONDS)
            logged = "together" if met else "alone"
        log.write(f"{method} {target} \"{rng}\" {logged}\n")
        if action == "stall":
            time.sleep(STALL_SECONDS)
            return False
        if action not in ("pass", "reset"):
            answer(self.wfile, int(action), b"injected fault\n" if method != "HEAD" else b"")
            return True
        resp, body = upstream.fetch(method, path, lines)
        head = [l for l in resp if not l.lower().startswith("connection:")]
        head.append("Connection: keep-alive")
        self.wfile.write(("\r\n".join(head) + "\r\n\r\n").encode("latin-1"))
        if action == "reset":
            self.wfile.write(body[:len(body) // 2])
            self.wfile.flush()
            # SO_LINGER with a zero timeout: close sends a reset, not a FIN.
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                       b"\x01\x00\x00\x00\x00\x00\x00\x00")
            return False
        self.wfile.write(body)
        self.wfile.flush()
        return True


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    with Server(("127.0.0.1", 0), Handler) as server:
        with open(port_file + ".tmp", "w") as f:
            f.write(str(server.server_address[1]))
        os.rename(port_file + ".tmp", port_file)
        server.serve_forever()


if __name__ == "__main__":
    main()

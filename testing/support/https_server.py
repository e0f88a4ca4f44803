#!/usr/bin/python3
"""HTTPS file server for tests: serves the files below a folder, with byte ranges.

usage: https_server.py <folder> <certificate.pem> <key.pem> [options]

Without --listen: one TLS listener on 127.0.0.1 at a free port; prints the port on the first line
of its output once it accepts connections, then serves until it is killed.

Options:
  --listen NAME=KIND@ADDRESS  a listener (repeatable); KIND is tls (any version), tls13 (TLS 1.3
                              only), tls12 (TLS 1.2 only), plain (HTTP), connect (an HTTP proxy
                              that tunnels CONNECT requests) or noaccept (a full backlog: connects
                              never complete). With listeners the first line of output is a JSON
                              object of listener name to port.
  --script FILE               faults, as JSON: {"<path>": [fault, ...], "<listener> <path>": ...}.
                              The n-th request for a path takes the n-th fault of its list (the
                              listener's own list first); later requests are served plainly. A
                              fault is an object with any of:
                                status, body        answer with that status and body (no file)
                                location            with status 3xx: the Location; "{NAME}" is
                                                    replaced by listener NAME's port
                                close_after         send that many body bytes, then close
                                stall_after         send that many body bytes, then send nothing
                                trickle             body bytes per second
                                endless             true: a body without end (no length)
                                extra_length        announce that many bytes more than are sent
                                ignore_range        true: answer a range request with the whole
                                                    file (200)
  --log FILE                  one JSON line per request: listener, method, target, headers (raw
                              lines), tls (version or null), status, bytes (body bytes sent),
                              start and end (seconds since the epoch).
  --idle SECONDS              exit after that long without a request (default 120)
  --total SECONDS             exit after that long in all (default 900)
Query strings are ignored when a path is looked up.
"""
import argparse
import http.server
import json
import os
import re
import select
import socket
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse

STATE = {"last": time.time()}
LOCK = threading.Lock()
COUNTS = {}
CHUNK = 1 << 20


class RecordingReader:
    """Wraps the request stream and keeps the header lines as received."""

    def __init__(self, stream):
        self.stream = stream
        self.lines = []

    def readline(self, *args):
        line = self.stream.readline(*args)
        self.lines.append(line)
        return line

    def __getattr__(self, name):
        return getattr(self.stream, name)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "KelvTestServer"
    sys_version = ""

    def log_message(self, *args):
        pass

    def setup(self):
        super().setup()
        self.rfile = RecordingReader(self.rfile)

    def handle_one_request(self):
        self.rfile.lines = []
        self.sent = 0
        self.status = 0
        self.start = time.time()
        STATE["last"] = self.start
        super().handle_one_request()
        if getattr(self, "command", None):
            self.write_log()
        self.close_connection = True

    def write_log(self):
        options = self.server.options
        if not options.log:
            return
        raw = [line.decode("latin-1").rstrip("\r\n") for line in self.rfile.lines[1:]]
        raw = [line for line in raw if line]
        version = self.connection.version() if isinstance(self.connection, ssl.SSLSocket) else None
        entry = {"listener": self.server.name, "method": self.command, "target": self.path,
                 "headers": raw, "tls": version, "status": self.status, "bytes": self.sent,
                 "start": self.start, "end": time.time()}
        with LOCK:
            with open(options.log, "a") as out:
                out.write(json.dumps(entry) + "\n")

    def send_response(self, code, message=None):
        self.status = code
        super().send_response(code, message)

    def fault(self, path):
        script = self.server.options.faults
        for key in (self.server.name + " " + path, path):
            if key in script:
                with LOCK:
                    n = COUNTS.get(key, 0)
                    COUNTS[key] = n + 1
                entries = script[key]
                return entries[n] if n < len(entries) else {}
        return {}

    def body(self, data):
        self.wfile.write(data)
        self.sent += len(data)

    def do_CONNECT(self):
        if self.server.kind != "connect":
            self.send_error(405)
            return
        host, _, port = self.path.rpartition(":")
        try:
            upstream = socket.create_connection((host, int(port)), timeout=10)
        except (OSError, ValueError):
            self.send_error(502)
            return
        self.send_response(200, "Connection established")
        self.end_headers()
        self.wfile.flush()
        self.connection.settimeout(None)
        upstream.settimeout(None)
        ends = [self.connection, upstream]
        try:
            while True:
                ready, _, _ = select.select(ends, [], [], 30)
                if not ready:
                    break
                for end in ready:
                    data = end.recv(65536)
                    if not data:
                        return
                    (upstream if end is self.connection else self.connection).sendall(data)
                    STATE["last"] = time.time()
        except OSError:
            pass
        finally:
            upstream.close()

    def do_GET(self):
        if self.server.kind == "connect":
            self.send_error(405)
            return
        path = urllib.parse.urlsplit(self.path).path
        fault = self.fault(path)
        if "status" in fault:
            status = int(fault["status"])
            body = fault.get("body", "").encode()
            self.send_response(status)
            if "location" in fault:
                location = fault["location"]
                for name, port in self.server.options.ports.items():
                    location = location.replace("{" + name + "}", str(port))
                self.send_header("Location", location)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.body(body)
            return
        if fault.get("endless"):
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            block = b"x" * CHUNK
            try:
                while True:
                    self.body(block)
            except OSError:
                return
        name = os.path.normpath(urllib.parse.unquote(path)).lstrip("/")
        file = os.path.join(self.server.options.folder, name)
        if name.startswith("..") or not os.path.isfile(file):
            self.send_error(404)
            return
        size = os.path.getsize(file)
        first, last = 0, size - 1
        status = 200
        wanted = self.headers.get("Range")
        if wanted and not fault.get("ignore_range"):
            match = re.fullmatch(r"bytes=(\d+)-(\d*)", wanted.strip())
            if match:
                first = int(match.group(1))
                if match.group(2):
                    last = min(int(match.group(2)), size - 1)
                if first >= size or first > last:
                    self.send_response(416)
                    self.send_header("Content-Range", "bytes */%d" % size)
                    self.send_header("Content-Length", "0")
                    self.send_header("Connection", "close")
                    self.end_headers()
                    return
                status = 206
        length = last - first + 1
        self.send_response(status)
        if status == 206:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (first, last, size))
        self.send_header("Content-Length", str(length + int(fault.get("extra_length", 0))))
        self.send_header("Connection", "close")
        self.end_headers()
        limit = length
        for key in ("close_after", "stall_after"):
            if key in fault:
                limit = min(limit, int(fault[key]))
        rate = int(fault.get("trickle", 0))
        try:
            with open(file, "rb") as source:
                source.seek(first)
                left = limit
                while left > 0:
                    step = min(left, rate if rate else CHUNK)
                    data = source.read(step)
                    if not data:
                        break
                    self.body(data)
                    left -= len(data)
                    if rate:
                        self.wfile.flush()
                        time.sleep(1)
                self.wfile.flush()
                if "stall_after" in fault:
                    self.connection.settimeout(None)
                    while self.connection.recv(1):
                        pass
        except OSError:
            pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, name, kind, address, options):
        self.name = name
        self.kind = kind
        self.options = options
        super().__init__((address, 0), Handler)
        if kind in ("tls", "tls13", "tls12"):
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(options.certificate, options.key)
            if kind == "tls13":
                context.minimum_version = ssl.TLSVersion.TLSv1_3
            if kind == "tls12":
                context.minimum_version = ssl.TLSVersion.TLSv1_2
                context.maximum_version = ssl.TLSVersion.TLSv1_2
            self.context = context

    def get_request(self):
        connection, address = self.socket.accept()
        if hasattr(self, "context"):
            # The handshake happens on the handler's thread, so a stuck client holds no one else.
            connection = self.context.wrap_socket(connection, server_side=True,
                                                  do_handshake_on_connect=False)
        return connection, address

    def finish_request(self, request, client_address):
        if isinstance(request, ssl.SSLSocket):
            try:
                request.settimeout(30)
                request.do_handshake()
            except (OSError, ssl.SSLError):
                return
        super().finish_request(request, client_address)


def no_accept_listener(address):
    """A listener whose backlog is full: new connections are never completed."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind((address, 0))
    listener.listen(0)
    port = listener.getsockname()[1]
    fillers = []
    for _ in range(4):
        filler = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        filler.setblocking(False)
        try:
            filler.connect((address, port))
        except BlockingIOError:
            pass
        fillers.append(filler)
    time.sleep(0.2)
    return port, (listener, fillers)


def watchdog(options):
    begun = time.time()
    while True:
        time.sleep(0.2)
        now = time.time()
        if now - STATE["last"] > options.idle or now - begun > options.total:
            os._exit(0)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("folder")
    parser.add_argument("certificate")
    parser.add_argument("key")
    parser.add_argument("--listen", action="append", default=[])
    parser.add_argument("--script")
    parser.add_argument("--log")
    parser.add_argument("--idle", type=float, default=120)
    parser.add_argument("--total", type=float, default=900)
    options = parser.parse_args()
    options.faults = {}
    if options.script:
        with open(options.script) as source:
            options.faults = json.load(source)
    options.ports = {}
    listeners = options.listen or ["server=tls@127.0.0.1"]
    servers = []
    keep = []
    for listener in listeners:
        name, _, rest = listener.partition("=")
        kind, _, address = rest.partition("@")
        if kind == "noaccept":
            port, held = no_accept_listener(address)
            keep.append(held)
        else:
            server = Server(name, kind, address, options)
            servers.append(server)
            port = server.server_address[1]
        options.ports[name] = port
    for server in servers:
        threading.Thread(target=server.serve_forever, daemon=True).start()
    threading.Thread(target=watchdog, args=(options,), daemon=True).start()
    if options.listen:
        print(json.dumps(options.ports), flush=True)
    else:
        print(options.ports["server"], flush=True)
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    main()

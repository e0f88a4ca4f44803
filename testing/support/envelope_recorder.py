#!/usr/bin/env python3
"""A crash-report ingest stand-in for tests: records every envelope POSTed to it.

Usage: envelope_recorder.py FOLDER [PORT [CERTIFICATE KEY]]

Listens on 127.0.0.1 (PORT, or any free port; TLS with the certificate and key when given) and
writes the port into FOLDER/port. Every
accepted connection counts in FOLDER/connections. Every request becomes FOLDER/requests/<n>.json:
the method, path, headers, the status answered and the envelope split into its header and items
(event and user-report payloads parsed as JSON, other payloads as hexadecimal bytes). The answer's
status is the number in FOLDER/status when that file exists, else 200.
"""
import http.server
import json
import os
import ssl
import sys
import threading

FOLDER = sys.argv[1]
PORT = int(sys.argv[2]) if len(sys.argv) > 2 else 0
LOCK = threading.Lock()
COUNTS = {"connections": 0, "requests": 0}


def write_atomically(path, text):
    temporary = path + ".tmp"
    with open(temporary, "w") as out:
        out.write(text)
    os.replace(temporary, path)


def split_envelope(body):
    header_end = body.index(b"\n")
    result = {"header": json.loads(body[:header_end]), "items": []}
    at = header_end + 1
    while at < len(body):
        line_end = body.index(b"\n", at)
        item_header = json.loads(body[at:line_end])
        start = line_end + 1
        payload = body[start:start + item_header["length"]]
        at = start + item_header["length"]
        if at < len(body) and body[at:at + 1] == b"\n":
            at += 1
        item = {"header": item_header}
        if item_header.get("type") in ("event", "user_report"):
            item["json"] = json.loads(payload)
        else:
            item["hex"] = payload.hex()
        result["items"].append(item)
    return result


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        status = 200
        try:
            with open(os.path.join(FOLDER, "status")) as source:
                status = int(source.read().strip())
        except (OSError, ValueError):
            pass
        record = {"method": "POST", "path": self.path, "headers": dict(self.headers.items()),
                  "status": status}
        try:
            record["envelope"] = split_envelope(body)
        except Exception as error:  # a malformed envelope is recorded as such
            record["error"] = repr(error)
        with LOCK:
            COUNTS["requests"] += 1
            number = COUNTS["requests"]
        write_atomically(os.path.join(FOLDER, "requests", "%06d.json" % number), json.dumps(record))
        answer = json.dumps({"id": record.get("envelope", {}).get("header", {}).get("event_id")})
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer.encode())


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def verify_request(self, request, client_address):
        with LOCK:
            COUNTS["connections"] += 1
            write_atomically(os.path.join(FOLDER, "connections"), str(COUNTS["connections"]))
        return True


os.makedirs(os.path.join(FOLDER, "requests"), exist_ok=True)
server = Server(("127.0.0.1", PORT), Handler)
if len(sys.argv) > 4:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[3], sys.argv[4])
    server.socket = context.wrap_socket(server.socket, server_side=True)
write_atomically(os.path.join(FOLDER, "port"), str(server.server_address[1]))
server.serve_forever()

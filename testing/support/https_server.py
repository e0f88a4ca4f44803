#!/usr/bin/python3
"""HTTPS file server for tests: serves the files below a folder on 127.0.0.1 at a free port.

usage: https_server.py <folder> <certificate.pem> <key.pem>
Prints the port on the first line of its output once it accepts connections, then serves until
it is killed. Query strings are ignored when a path is looked up.
"""
import functools
import http.server
import ssl
import sys


class Handler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def main():
    folder, certificate, key = sys.argv[1:4]
    handler = functools.partial(Handler, directory=folder)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(certificate, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()

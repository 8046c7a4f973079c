#!/usr/bin/python3
"""A small web server for tests of the relay-page client: plain HTTP and HTTPS on 127.0.0.1.

Usage: page_server.py DIR

DIR/routes is read on every request, one route a line:
    PATH STATUS BODYFILE [location=URL] [stall]
BODYFILE (relative to DIR, "-" for none) is sent with the status; "location" adds a Location
header; "stall" announces a million more bytes than the file holds and then sends nothing more
until the client hangs up. An unknown path gets 404 with an empty body. Requests in absolute
form (as a client sends them to a proxy) are served by their path.

Every request is appended to DIR/requests.log before it is answered, as
    SCHEME<TAB>REQUEST LINE<TAB>Cache-Control value ("-" when absent)

The server makes a test certificate authority (DIR/ca.pem) and a server certificate for
127.0.0.1 and localhost with the openssl command, then prints "http PORT https PORT" and serves
until it is killed.
"""

import http.server
import os
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse

STALL_EXTRA = 1_000_000
STALL_LIMIT_S = 60

root = sys.argv[1]
log_lock = threading.Lock()


def make_certificates():
    def run(*args):
        subprocess.run(["openssl", *args], cwd=root, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run("req", "-x509", *key, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
        "-subj", "/CN=Quarnell test CA",
        "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", *key, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost")
    with open(os.path.join(root, "server.ext"), "w") as ext:
        ext.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                  "basicConstraints=critical,CA:FALSE\n"
                  "keyUsage=critical,digitalSignature\n"
                  "extendedKeyUsage=serverAuth\n")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
        "-set_serial", str(int(time.time() * 1000)), "-days", "2",
        "-extfile", "server.ext", "-out", "server.pem")


def read_routes():
    routes = {}
    try:
        with open(os.path.join(root, "routes")) as f:
            for line in f:
                parts = line.split()
                if len(parts) < 3:
                    continue
                path, status, body_file, *options = parts
                route = {"status": int(status), "body": b"", "location": None, "stall": False}
                if body_file != "-":
                    with open(os.path.join(root, body_file), "rb") as body:
                        route["body"] = body.read()
                for option in options:
                    if option.startswith("location="):
                        route["location"] = option[len("location="):]
                    elif option == "stall":
                        route["stall"] = True
                routes[path] = route
    except FileNotFoundError:
        pass
    return routes


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        if self.server.tls is not None:
            self.request.settimeout(10)
            self.request = self.server.tls.wrap_socket(self.request, server_side=True)
        super().setup()

    def log_message(self, *args):
        pass

    def do_GET(self):
        with log_lock, open(os.path.join(root, "requests.log"), "a") as log:
            log.write("%s\t%s\t%s\n" % (self.server.scheme, self.requestline,
                                        self.headers.get("Cache-Control", "-")))
        path = urllib.parse.urlsplit(self.path).path
        route = read_routes().get(path, {"status": 404, "body": b"", "location": None,
                                         "stall": False})
        body = route["body"]
        self.send_response(route["status"])
        if route["location"]:
            self.send_header("Location", route["location"])
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body) + (STALL_EXTRA if route["stall"] else 0)))
        if not route["stall"]:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        try:
            self.wfile.write(body)
            self.wfile.flush()
            if route["stall"]:
                self.wait_for_hang_up()
        except OSError:
            pass  # the client stopped reading: expected after its byte cut
        self.close_connection = True

    def wait_for_hang_up(self):
        self.connection.settimeout(0.2)
        deadline = time.monotonic() + STALL_LIMIT_S
        while time.monotonic() < deadline:
            try:
                if not self.connection.recv(1):
                    return
            except (TimeoutError, ssl.SSLWantReadError):
                continue


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, scheme, tls):
        super().__init__(("127.0.0.1", 0), Handler)
        self.scheme = scheme
        self.tls = tls

    def handle_error(self, request, client_address):
        pass  # a client that breaks off a connection is no news here


def main():
    make_certificates()
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(os.path.join(root, "server.pem"), os.path.join(root, "server.key"))
    servers = [Server("http", None), Server("https", tls)]
    for server in servers:
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print("http %d https %d" % (servers[0].server_address[1], servers[1].server_address[1]),
          flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Serves a directory over HTTPS on 127.0.0.1 for the updater's tests, with the certificate
and key it is given. Prints "listening PORT" once it accepts connections; runs until its
standard input closes. The files are read at each request, so they may be written after
the start (the manifest names the server's own port). /stalled-package is a package that
stops after its first bytes: it answers a long body's head and then waits for the client to
leave, for at most half a minute, so a client that does not stop sees a stalled transfer."""

import argparse
import http.server
import select
import ssl
import sys
import threading
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    args = parser.parse_args()

    class Handler(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *a, **kw):
            super().__init__(*a, directory=args.root, **kw)

        def log_message(self, *a):
            pass

        def do_GET(self):
            if self.path != "/stalled-package":
                return super().do_GET()
            self.send_response(200)
            self.send_header("Content-Length", str(1024 * 1024))
            self.end_headers()
            self.wfile.write(b"\0" * 64 * 1024)
            self.wfile.flush()
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                if select.select([self.connection], [], [], 0.05)[0]:
                    try:
                        if not self.connection.recv(1):
                            break
                    except (OSError, ValueError):
                        break
            self.close_connection = True

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(f"listening {server.server_address[1]}", flush=True)
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()

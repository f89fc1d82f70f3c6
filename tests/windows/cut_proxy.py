#!/usr/bin/env python3
"""A loopback HTTP proxy in front of nginx that cuts the first response for each path matching a
pattern after half its body, as a dropped connection would; every other request (the retry's
range request included) passes through untouched.
Usage: cut_proxy.py LISTEN_PORT UPSTREAM_PORT PATTERN LOGFILE"""
import http.server
import sys
import urllib.request

listen_port, upstream_port, pattern, log_path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
cut_done = set()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (upstream_port, self.path))
        for name in ("Range", "If-Range"):
            if self.headers.get(name):
                req.add_header(name, self.headers[name])
        try:
            resp = urllib.request.urlopen(req, timeout=30)
            status, headers, body = resp.status, resp.headers, resp.read()
        except urllib.error.HTTPError as e:
            status, headers, body = e.code, e.headers, e.read()
        cut = status == 200 and pattern in self.path and self.path not in cut_done and len(body) > 1024
        with open(log_path, "a") as log:
            log.write("%s %d %s range=%s%s\n" % (self.command, status, self.path, self.headers.get("Range"),
                                                 " CUT" if cut else ""))
        self.send_response(status)
        for name in ("Content-Type", "ETag", "Last-Modified", "Content-Range", "Accept-Ranges"):
            if headers.get(name):
                self.send_header(name, headers[name])
        self.send_header("Content-Length", str(len(body)))
        if cut:
            cut_done.add(self.path)
            self.end_headers()
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            self.close_connection = True
            return
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


http.server.ThreadingHTTPServer(("127.0.0.1", listen_port), Handler).serve_forever()

"""Loopback HTTP server for the benchmarks. Answers GET /healthz with a small
JSON object and any other GET with BYTES bytes (argv[2], default 0), or with
an empty message list when the path ends in /messages. With "json" as argv[3]
those bytes are a compact JSON document of about that size instead of "x"s.
Writes its port to argv[1]."""
import http.server
import sys

SIZE = int(sys.argv[2]) if len(sys.argv) > 2 else 0
BLOB = b"x" * SIZE
if len(sys.argv) > 3 and sys.argv[3] == "json":
    ITEM = ('{"id":"%08d","from":"sender@example.test","subject":"Weekly report \\u00e9 %d",'
            '"size":%d,"seen":false,"score":-1.5e3,"tags":["inbox","work"],"note":null}')
    items, total, i = [], 0, 0
    while total < SIZE:
        item = ITEM % (i, i, i * 7)
        items.append(item)
        total += len(item) + 1
        i += 1
    BLOB = ('{"data":[' + ",".join(items) + '],"total":%d}' % i).encode()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        path = self.path.split("?")[0]
        if path == "/healthz":
            body = b'{"status":"ok","version":"0.2.5","smtp":"ok","database":"ok"}'
        elif path.endswith("/messages"):
            body = b'{"data":[],"total":0,"limit":1,"offset":0,"has_more":false}'
        else:
            body = BLOB
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(sys.argv[1], "w") as f:
    f.write(str(server.server_address[1]))
server.serve_forever()

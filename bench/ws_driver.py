"""Opens CLIENTS idle WebSocket clients on the server's "/ws", then posts
REPORTS system reports as the node agent and measures, for each, the time
from sending the report until the last of the clients has received it.
Prints a JSON report on standard output:
  {"clients": n, "latencies_ms": [...], "missed": n, "median_ms": x}

    ws_driver.py PORT NODE_ID AGENT_KEY CLIENTS REPORTS READY_FILE GO_FILE

Once every client is connected, the driver writes READY_FILE and waits
until GO_FILE exists, so that the caller can read the server's resident
memory with the clients idle. The clients are plain non-blocking sockets
on one epoll loop, which reads them faster than any higher-level client
could: what is measured is the server's fan-out, not the driver. A run
is far shorter than the server's 54 s ping period, so no pong is needed.
"""

import base64
import http.client
import json
import os
import select
import socket
import statistics
import sys
import time

SYSTEM = {"cpu": {"usage_percent": 12.5, "cores": 2}, "memory": {"total_bytes": 8 << 30},
          "load_average": {"load1": 0.5}}
MARK = b'"type":"system:metrics"'


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall((f"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
               f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
               "Sec-WebSocket-Version: 13\r\n\r\n").encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(4096)
        if not chunk:
            raise RuntimeError("connection closed during the upgrade")
        head += chunk
    if not head.startswith(b"HTTP/1.1 101"):
        raise RuntimeError("upgrade refused: " + head.split(b"\r\n")[0].decode())
    s.setblocking(False)
    return s


def post_report(port, node_id, key):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    conn.request("POST", "/api/agent/metrics/system", body=json.dumps(SYSTEM),
                 headers={"Content-Type": "application/json", "X-Node-ID": node_id, "X-Agent-Token": key})
    status = conn.getresponse().status
    conn.close()
    if status != 200:
        raise RuntimeError(f"system report answered {status}")


def main():
    port, node_id, key = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    count, reports = int(sys.argv[4]), int(sys.argv[5])
    ready_file, go_file = sys.argv[6], sys.argv[7]

    socks = [connect(port) for _ in range(count)]
    ep = select.epoll()
    seen = {}   # fd -> reports seen so far
    tail = {}   # fd -> last bytes, for a mark split across two reads
    for s in socks:
        ep.register(s.fileno(), select.EPOLLIN)
        seen[s.fileno()] = 0
        tail[s.fileno()] = b""
    time.sleep(1)
    open(ready_file, "w").close()
    while not os.path.exists(go_file):
        time.sleep(0.1)

    by_fd = {s.fileno(): s for s in socks}
    latencies, missed = [], 0
    for r in range(reports):
        sent = time.monotonic()
        post_report(port, node_id, key)
        waiting = count
        last = sent
        deadline = sent + 5
        while waiting and time.monotonic() < deadline:
            for fd, _ in ep.poll(0.5):
                data = by_fd[fd].recv(65536)
                if not data:
                    ep.unregister(fd)
                    continue
                buf = tail[fd] + data
                n = buf.count(MARK)
                tail[fd] = buf[-(len(MARK) - 1):]
                if n and seen[fd] <= r < seen[fd] + n:
                    waiting -= 1
                    last = time.monotonic()
                seen[fd] += n
        missed += waiting
        latencies.append((last - sent) * 1000)
        time.sleep(0.2)
    for s in socks:
        s.close()
    print(json.dumps({"clients": count, "latencies_ms": latencies, "missed": missed,
                      "median_ms": statistics.median(latencies)}))


main()

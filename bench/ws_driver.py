"""Opens CLIENTS idle WebSocket clients on the server's "/ws", then posts
REPORTS system reports as the node agent and measures, for each, the time
from sending the report until the last of the clients has received it.
Prints a JSON report on standard output:
  {"clients": n, "latencies_ms": [...], "missed": n}

    ws_driver.py PORT NODE_ID AGENT_KEY CLIENTS REPORTS READY_FILE GO_FILE

Once every client is connected (and has answered nothing yet), the driver
writes READY_FILE and waits until GO_FILE exists, so that the caller can
read the server's resident memory with the clients idle. The clients are
plain asyncio sockets speaking just enough of the protocol: the handshake,
then unmasked server frames read as they come; pings are answered.
"""

import asyncio
import base64
import json
import os
import statistics
import struct
import sys
import time

SYSTEM = {"cpu": {"usage_percent": 12.5, "cores": 2}, "memory": {"total_bytes": 8 << 30},
          "load_average": {"load1": 0.5}}


class Client:
    def __init__(self):
        self.reader = None
        self.writer = None
        self.arrivals = []  # time of each frame holding a system report

    async def connect(self, port):
        self.reader, self.writer = await asyncio.open_connection("127.0.0.1", port)
        key = base64.b64encode(os.urandom(16)).decode()
        self.writer.write((f"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                           "Sec-WebSocket-Version: 13\r\n\r\n").encode())
        await self.writer.drain()
        head = await self.reader.readuntil(b"\r\n\r\n")
        if not head.startswith(b"HTTP/1.1 101"):
            raise RuntimeError("upgrade refused: " + head.split(b"\r\n")[0].decode())

    async def read_frames(self):
        while True:
            b0, b1 = await self.reader.readexactly(2)
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack("!H", await self.reader.readexactly(2))[0]
            elif n == 127:
                n = struct.unpack("!Q", await self.reader.readexactly(8))[0]
            payload = await self.reader.readexactly(n)
            opcode = b0 & 0x0F
            if opcode == 0x1 and b'"system:metrics"' in payload:
                self.arrivals.append(time.monotonic())
            elif opcode == 0x9:  # ping: answer with a masked pong
                mask = os.urandom(4)
                body = bytes(c ^ mask[i % 4] for i, c in enumerate(payload))
                self.writer.write(bytes([0x8A, 0x80 | len(body)]) + mask + body)
            elif opcode == 0x8:
                return


async def post_report(port, node_id, key):
    body = json.dumps(SYSTEM).encode()
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    writer.write((f"POST /api/agent/metrics/system HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                  f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n"
                  f"X-Node-ID: {node_id}\r\nX-Agent-Token: {key}\r\nConnection: close\r\n\r\n").encode() + body)
    await writer.drain()
    status = (await reader.readline()).split()[1]
    writer.close()
    if status != b"200":
        raise RuntimeError(f"system report answered {status.decode()}")


async def main():
    port, node_id, key = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    count, reports = int(sys.argv[4]), int(sys.argv[5])
    ready_file, go_file = sys.argv[6], sys.argv[7]

    clients = [Client() for _ in range(count)]
    for i in range(0, count, 100):  # in batches, not one burst of SYNs
        await asyncio.gather(*(c.connect(port) for c in clients[i:i + 100]))
    readers = [asyncio.create_task(c.read_frames()) for c in clients]
    await asyncio.sleep(1)
    open(ready_file, "w").close()
    while not os.path.exists(go_file):
        await asyncio.sleep(0.1)

    latencies, missed = [], 0
    for r in range(reports):
        sent = time.monotonic()
        await post_report(port, node_id, key)
        deadline = sent + 5
        while time.monotonic() < deadline and any(len(c.arrivals) <= r for c in clients):
            await asyncio.sleep(0.002)
        got = [c.arrivals[r] for c in clients if len(c.arrivals) > r]
        missed += count - len(got)
        for c in clients:  # keep the lists aligned with the report number
            while len(c.arrivals) <= r:
                c.arrivals.append(float("inf"))
        if got:
            latencies.append((max(got) - sent) * 1000)
        await asyncio.sleep(0.2)
    for t in readers:
        t.cancel()
    print(json.dumps({"clients": count, "latencies_ms": latencies, "missed": missed,
                      "median_ms": statistics.median(latencies) if latencies else None}))


asyncio.run(main())

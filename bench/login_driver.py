"""Signs in COUNT times with CONCURRENCY requests in flight; prints a JSON
report: {"elapsed": s, "latencies": [s, ...], "statuses": {code: n}}.

    login_driver.py PORT USERNAME PASSWORD COUNT CONCURRENCY FIRST_ADDRESS

Login number i connects from the loopback address FIRST_ADDRESS + i (Linux
routes all of 127.0.0.0/8 to lo, so any of them can be bound as source): the
login route's per-address rate limit never sees one address twice, so it is
not what is measured. Each login is a new connection, as a browser's first
request would be.
"""

import http.client
import ipaddress
import json
import sys
import time
from concurrent.futures import ThreadPoolExecutor


def main():
    port, username, password = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    count, concurrency = int(sys.argv[4]), int(sys.argv[5])
    first = ipaddress.IPv4Address(sys.argv[6])
    body = json.dumps({"username": username, "password": password})

    def login(i):
        source = str(first + i)
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60,
                                          source_address=(source, 0))
        start = time.perf_counter()
        try:
            conn.request("POST", "/api/auth/login", body=body,
                         headers={"Content-Type": "application/json",
                                  "User-Agent": "login-bench/1"})
            resp = conn.getresponse()
            resp.read()
            status = resp.status
        finally:
            conn.close()
        return time.perf_counter() - start, status

    start = time.perf_counter()
    with ThreadPoolExecutor(max_workers=concurrency) as pool:
        results = list(pool.map(login, range(count)))
    elapsed = time.perf_counter() - start

    statuses = {}
    for _, status in results:
        statuses[str(status)] = statuses.get(str(status), 0) + 1
    json.dump({"elapsed": elapsed, "latencies": [lat for lat, _ in results],
               "statuses": statuses}, sys.stdout)


if __name__ == "__main__":
    main()

"""Runs inside the whole node (bench/agent_jobs.sh): times the agent's jobs
from the API call to the row's final status and reads the agent's memory
and CPU from /proc. Prints one table."""

import statistics
import sys
import time
import uuid
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "node"))

import node  # noqa: E402
from node import query, wait_for  # noqa: E402

JOBS = int(sys.argv[1]) if len(sys.argv) > 1 else 50
TICKS = 100  # clock ticks per second of /proc/<pid>/stat (USER_HZ)
REPORT_INTERVAL = 10.0  # the agent's system report interval (its default)


def rss_kib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime, stime


def percentile(values, p):
    ordered = sorted(values)
    k = max(0, min(len(ordered) - 1, round(p / 100 * len(ordered) + 0.5) - 1))
    return ordered[k]


def timed(what, start, probe, timeout=60):
    t0 = time.monotonic()
    start()
    result = wait_for(what, probe, timeout=timeout, interval=0.005)
    return time.monotonic() - t0, result


def main():
    pid = node.agent_pid()
    if pid is None:
        print("agent_jobs: quelmarin-agent does not run in the node (not built, or it ended at start): "
              "no figures", file=sys.stderr)
        return 2
    api, db = node.sign_in(), node.db()
    node_id = node.read("node_id")
    wait_for("the first heartbeat", lambda: query(
        db, "SELECT last_heartbeat IS NOT NULL FROM server_nodes WHERE id = %s", node_id)[0][0], timeout=60)
    time.sleep(2)
    idle_rss = rss_kib(pid)
    c0 = cpu_seconds(pid)
    time.sleep(3 * REPORT_INTERVAL)
    idle_cpu_ms = (cpu_seconds(pid) - c0) / 3 * 1000

    run = uuid.uuid4().hex[:6]
    users, user_times = [], []
    for i in range(JOBS):
        holder = {}

        def create():
            r = api.post("/admin/users", {"username": f"b{run}{i}", "password": f"Bench pw {i} {run}"})
            r.raise_for_status()
            holder["id"] = r.json()["data"]["id"]

        def done():
            rows = query(db, "SELECT status FROM user_provisioning_task WHERE user_id = %s", holder["id"])
            return rows and rows[0][0] in ("completed", "failed") and rows[0][0]

        seconds, status = timed("user provisioning", create, done)
        if status != "completed":
            raise SystemExit(f"agent_jobs: provisioning of user {i} ended {status}")
        users.append(holder["id"])
        user_times.append(seconds)

    site_times = []
    for i in range(JOBS):
        r = api.post("/admin/sites", {"domain": f"s{i}.{run}.bench.test", "owner_id": users[i % len(users)],
                                      "stack": "static"})
        r.raise_for_status()
        site_id = r.json()["data"]["id"]

        def configure():
            api.post(f"/admin/sites/{site_id}/config").raise_for_status()

        def done():
            status = query(db, "SELECT config_status FROM sites WHERE id = %s", site_id)[0][0]
            return status in ("applied", "failed") and status

        seconds, status = timed("site configuration", configure, done)
        if status != "applied":
            raise SystemExit(f"agent_jobs: configuration of site {i} ended {status}")
        site_times.append(seconds)

    time.sleep(2)
    after_rss = rss_kib(pid)

    def row(name, times):
        ms = [t * 1000 for t in times]
        return (f"| {name} ({len(ms)} jobs) | {statistics.median(ms):.0f} ms | "
                f"{percentile(ms, 99):.0f} ms | {max(ms):.0f} ms |")

    print("| job: API call to final row status | p50 | p99 | slowest |")
    print("| --- | ---: | ---: | ---: |")
    print(row("user provisioning", user_times))
    print(row("site configuration", site_times))
    print()
    print(f"agent resident memory: idle {idle_rss / 1024:.1f} MiB, after the jobs {after_rss / 1024:.1f} MiB")
    print(f"agent CPU per {REPORT_INTERVAL:.0f} s report interval, idle: {idle_cpu_ms:.1f} ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())

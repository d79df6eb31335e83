"""Runs inside the whole node (bench/agent_data.sh): a backup of a large
site against tar | zstd by hand, with the memory of the agent and its
programs, and database creation timed from the API call to the row's final
status. Prints one table."""

import os
import pwd
import statistics
import subprocess
import sys
import threading
import time
import uuid
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "node"))

import node  # noqa: E402
from node import query, wait_for  # noqa: E402

SITE_MIB = int(sys.argv[1]) if len(sys.argv) > 1 else 1024
JOBS = int(sys.argv[2]) if len(sys.argv) > 2 else 50


def rss_kib(pid):
    try:
        for line in Path(f"/proc/{pid}/status").read_text().splitlines():
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    except OSError:
        pass
    return 0


def children(pid):
    """Every descendant of pid (the agent's tar and zstd)."""
    # The runner forks from the blocking pool's threads: every thread's
    # children, not only the main thread's.
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        kids = []
        for task in Path(f"/proc/{p}/task").glob("*"):
            try:
                kids += [int(k) for k in (task / "children").read_text().split()]
            except OSError:
                continue
        out += kids
        todo += kids
    return out


class Sampler(threading.Thread):
    """Peak resident memory of the agent, and of its programs by name."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.stop, self.agent, self.programs = pid, False, 0, {}

    def run(self):
        while not self.stop:
            self.agent = max(self.agent, rss_kib(self.pid))
            for c in children(self.pid):
                try:
                    name = Path(f"/proc/{c}/comm").read_text().strip()
                except OSError:
                    continue
                self.programs[name] = max(self.programs.get(name, 0), rss_kib(c))
            time.sleep(0.05)


def percentile(values, p):
    ordered = sorted(values)
    k = max(0, min(len(ordered) - 1, round(p / 100 * len(ordered) + 0.5) - 1))
    return ordered[k]


def make_site(api, db, run):
    r = api.post("/admin/users", {"username": f"bd{run}", "password": f"Bench pw {run}"})
    r.raise_for_status()
    user_id = r.json()["data"]["id"]
    wait_for("provisioning", lambda: query(db, "SELECT status FROM user_provisioning_task WHERE user_id = %s",
                                           user_id)[0][0] == "completed", timeout=60)
    r = api.post("/admin/sites", {"domain": f"data.{run}.bench.test", "owner_id": user_id, "stack": "static"})
    r.raise_for_status()
    site = r.json()["data"]
    api.post(f"/admin/sites/{site['id']}/config").raise_for_status()
    wait_for("configured", lambda: query(db, "SELECT config_status FROM sites WHERE id = %s",
                                         site["id"])[0][0] == "applied", timeout=60)
    owner = pwd.getpwnam(f"bd{run}")
    docroot = Path(site["docroot"])
    text = b"".join(f"<p>line {i} of a page that compresses like a web site's text does</p>\n".encode()
                    for i in range(20000))
    for i in range(SITE_MIB):
        sub = docroot / f"d{i // 64}"
        sub.mkdir(exist_ok=True)
        os.chown(sub, owner.pw_uid, owner.pw_gid)
        f = sub / f"f{i}.bin"
        data = os.urandom(1 << 20) if i % 2 else (text * (1 + (1 << 20) // len(text)))[: 1 << 20]
        f.write_bytes(data)
        os.chown(f, owner.pw_uid, owner.pw_gid)
    os.sync()
    return site


def by_hand(site):
    """tar | zstd on the same folders, into the same file system."""
    trees = [site["docroot"].lstrip("/"), site["log_dir"].lstrip("/")]
    out = Path("/var/lib/quelmarin/by-hand.tar.zst")
    t0 = time.monotonic()
    tar = subprocess.Popen(["tar", "-cf", "-", "-C", "/", *trees], stdout=subprocess.PIPE)
    zstd = subprocess.run(["zstd", "-q", "-3", "-T0", "-f", "-o", str(out)], stdin=tar.stdout)
    tar.stdout.close()
    tar.wait()
    with open(out, "rb") as f:
        os.fsync(f.fileno())
    seconds = time.monotonic() - t0
    assert tar.returncode == 0 and zstd.returncode == 0
    size = out.stat().st_size
    out.unlink()
    return seconds, size


def main():
    pid = node.agent_pid()
    if pid is None:
        print("agent_data: quelmarin-agent does not run in the node: no figures", file=sys.stderr)
        return 2
    api, db = node.sign_in(), node.db()
    run = uuid.uuid4().hex[:6]
    site = make_site(api, db, run)

    hand1, _ = by_hand(site)
    idle = rss_kib(pid)
    sampler = Sampler(pid)
    sampler.start()
    t0 = time.monotonic()
    r = api.post(f"/admin/sites/{site['id']}/backups", {})
    r.raise_for_status()
    backup_id = r.json()["data"]["id"]
    row = wait_for("backup", lambda: (lambda x: x if x[0] in ("completed", "failed") else None)(query(
        db, "SELECT status, file_size, error_message FROM site_backups WHERE id = %s", backup_id)[0]),
        timeout=1800, interval=0.02)
    agent_seconds = time.monotonic() - t0
    sampler.stop = True
    sampler.join()
    if row[0] != "completed":
        raise SystemExit(f"agent_data: the backup ended {row[0]}: {row[2]}")
    hand2, hand_size = by_hand(site)
    hand = (hand1 + hand2) / 2

    base = f"/admin/sites/{site['id']}"
    times = []
    for i in range(JOBS):
        t = time.monotonic()
        r = api.post(f"{base}/databases", {"name": f"bd{run}_{i}"})
        r.raise_for_status()
        db_id = r.json()["data"]["id"]
        status = wait_for("database", lambda: (lambda s: s if s in ("active", "failed") else None)(query(
            db, "SELECT status FROM site_databases WHERE id = %s", db_id)[0][0]), timeout=60, interval=0.005)
        if status != "active":
            raise SystemExit(f"agent_data: database {i} ended {status}")
        times.append((time.monotonic() - t) * 1000)

    print("| Figure | Result |")
    print("| --- | --- |")
    print(f"| backup of a {SITE_MIB} MiB site: agent (API call to \"completed\") / tar \\| zstd by hand "
          f"(mean of {hand1:.1f} and {hand2:.1f} s) | {agent_seconds:.1f} / {hand:.1f} s: "
          f"{agent_seconds / hand:.2f} |")
    print(f"| archive size: agent / by hand | {row[1] / 2**20:.0f} / {hand_size / 2**20:.0f} MiB |")
    programs = ", ".join(f"{k} {v / 1024:.1f}" for k, v in sorted(sampler.programs.items()))
    print(f"| resident memory during the backup: agent idle / peak; its programs' peaks | "
          f"{idle / 1024:.1f} / {sampler.agent / 1024:.1f} MiB; {programs} MiB |")
    print(f"| database creation ({JOBS} jobs), p50 / p99 / slowest | {statistics.median(times):.0f} / "
          f"{percentile(times, 99):.0f} / {max(times):.0f} ms |")
    return 0


if __name__ == "__main__":
    sys.exit(main())

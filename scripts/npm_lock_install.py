#!/usr/bin/env python3
"""Installs the packages pinned in an npm lock file (lockfileVersion 2 or 3)
into DEST/node_modules, the way `npm ci` lays them out, without npm.

Debian's npm brings hundreds of packages with it; Node.js alone runs the
OpenAPI tools, and this script only needs the Python standard library.

What it does, and why:
- every tarball is checked against the lock's sha512 integrity before a byte
  of it is unpacked: code from the registry is never run unchecked;
- tarballs are unpacked member by member, refusing absolute paths, "..",
  devices and links that leave the package's folder, so that a tarball cannot
  write outside its place in node_modules;
- the lock's nesting is kept (node_modules/a/node_modules/b), optional
  packages whose "os"/"cpu"/"libc" do not match this machine are left out
  (and so are the packages nested in them), dev and peer packages are
  installed as `npm ci` does by default;
- install scripts are never run (the lock flags them with hasInstallScript;
  their names are printed);
- node_modules/.bin links are made from each package's "bin" map;
- it all goes into a staging folder renamed into place at the end, so that a
  failed run leaves no half-installed tree behind.

Exit status: 0 installed (or, with --ping, the registry answers), 2 the
registry cannot be reached, 1 anything else (integrity mismatch, unsafe
tarball, bad lock file).
"""

import argparse
import base64
import concurrent.futures
import hashlib
import hmac
import http.client
import io
import json
import os
import platform
import posixpath
import shutil
import subprocess
import sys
import tarfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

DEFAULT_REGISTRY = "https://registry.npmjs.org/"
# A tarball larger than this is refused rather than held in memory.
MAX_TARBALL = 256 * 1024 * 1024


class InstallError(Exception):
    """A failure that no retry mends (bad lock, mismatch, unsafe tarball)."""


class Unreachable(Exception):
    """The registry could not be reached or did not answer in time."""


def registry_url():
    for var in ("NPM_CONFIG_REGISTRY", "npm_config_registry"):
        if os.environ.get(var):
            return os.environ[var]
    npm = shutil.which("npm")
    if npm:
        try:
            out = subprocess.run([npm, "config", "get", "registry"], capture_output=True,
                                 text=True, timeout=20, check=True).stdout.strip()
            if out.startswith(("http://", "https://")):
                return out
        except (OSError, subprocess.SubprocessError):
            pass
    return DEFAULT_REGISTRY


def node_platform():
    """process.platform, process.arch and the libc as npm compares them."""
    arch = {"x86_64": "x64", "amd64": "x64", "aarch64": "arm64", "arm64": "arm64",
            "i386": "ia32", "i686": "ia32", "armv7l": "arm", "armv6l": "arm",
            "ppc64le": "ppc64", "s390x": "s390x", "riscv64": "riscv64"}
    machine = platform.machine().lower()
    libc = "glibc" if platform.libc_ver()[0] == "glibc" else "musl"
    return sys.platform if sys.platform != "linux2" else "linux", arch.get(machine, machine), libc


def _matches(wanted, actual):
    """npm's rule for "os"/"cpu"/"libc": "!x" excludes x, a plain list admits."""
    if wanted is None:
        return True
    if isinstance(wanted, str):
        wanted = [wanted]
    if actual in [w[1:] for w in wanted if w.startswith("!")]:
        return False
    allowed = [w for w in wanted if not w.startswith("!")]
    return not allowed or actual in allowed or "any" in allowed


def plan(lock, plat=None):
    """The lock's entries to install, as (path, name, entry), parents first,
    and the entries left out for this platform."""
    if lock.get("lockfileVersion") not in (2, 3) or not isinstance(lock.get("packages"), dict):
        raise InstallError("the lock file has no \"packages\" map (lockfileVersion 2 or 3 is needed)")
    os_name, cpu, libc = plat or node_platform()
    chosen, skipped = [], []
    for path in sorted(lock["packages"]):
        entry = lock["packages"][path]
        if path == "":
            continue
        if not path.startswith("node_modules/") or entry.get("link"):
            raise InstallError(f"{path}: workspaces and linked packages are not supported")
        if entry.get("inBundle"):
            continue  # shipped inside its parent's tarball
        if any(path.startswith(s + "/node_modules/") for s in skipped):
            skipped.append(path)
            continue
        if not (_matches(entry.get("os"), os_name) and _matches(entry.get("cpu"), cpu)
                and _matches(entry.get("libc"), libc)):
            if not entry.get("optional"):
                raise InstallError(f"{path}: not made for {os_name}/{cpu}/{libc} and not optional")
            skipped.append(path)
            continue
        name = entry.get("name") or path.rsplit("node_modules/", 1)[1]
        if "version" not in entry:
            raise InstallError(f"{path}: no version in the lock")
        chosen.append((path, name, entry))
    return chosen, skipped


def tarball_url(registry, name, version):
    base = name.rsplit("/", 1)[-1]
    return f"{registry.rstrip('/')}/{name}/-/{base}-{version}.tgz"


def check_integrity(path, data, integrity):
    """Refuses data whose sha512 is not the lock's; nothing weaker is trusted."""
    wanted = [i.split("-", 1)[1] for i in (integrity or "").split() if i.startswith("sha512-")]
    if not wanted:
        raise InstallError(f"{path}: the lock gives no sha512 integrity, refused")
    got = base64.b64encode(hashlib.sha512(data).digest()).decode()
    if not any(hmac.compare_digest(got, w) for w in wanted):
        raise InstallError(f"{path}: integrity mismatch (lock sha512-{wanted[0]}, "
                           f"downloaded sha512-{got}), refused")


_local = threading.local()


def _open(url, timeout):
    """An answer for url. Without a proxy setting, each download thread keeps
    one connection open to the registry: a TLS handshake per tarball would
    cost more than most tarballs take to send."""
    parts = urllib.parse.urlsplit(url)
    if parts.scheme not in ("http", "https"):
        raise InstallError(f"{url}: only http and https registries are supported")
    headers = {"Accept": "*/*", "User-Agent": "quelmarin-npm-lock-install"}
    if urllib.request.getproxies():
        return urllib.request.urlopen(urllib.request.Request(url, headers=headers), timeout=timeout)
    key = (parts.scheme, parts.netloc)
    conns = _local.__dict__.setdefault("conns", {})
    conn = conns.get(key)
    if conn is None:
        cls = http.client.HTTPSConnection if parts.scheme == "https" else http.client.HTTPConnection
        conn = conns[key] = cls(parts.netloc, timeout=timeout)
    conn.timeout = timeout
    path = parts.path + ("?" + parts.query if parts.query else "")
    try:
        conn.request("GET", path, headers=headers)
        resp = conn.getresponse()
    except BaseException:
        conn.close()
        del conns[key]
        raise
    if resp.status in (301, 302, 303, 307, 308) and resp.getheader("Location"):
        resp.read()
        return urllib.request.urlopen(urllib.request.Request(
            urllib.parse.urljoin(url, resp.getheader("Location")), headers=headers), timeout=timeout)
    if resp.status >= 400:
        resp.read()
        raise urllib.error.HTTPError(url, resp.status, resp.reason, resp.headers, None)
    return resp


def fetch(url, timeout, attempts=3):
    """The body of url, within `timeout` seconds per attempt (a whole-request
    deadline, not only a per-read one); network faults are retried."""
    last = None
    for attempt in range(attempts):
        deadline = time.monotonic() + timeout
        try:
            resp = _open(url, timeout)
            chunks, size = [], 0
            while True:
                if time.monotonic() > deadline:
                    resp.close()
                    raise TimeoutError(f"no complete answer in {timeout}s")
                chunk = resp.read(1 << 16)
                if not chunk:
                    break
                size += len(chunk)
                if size > MAX_TARBALL:
                    resp.close()
                    raise InstallError(f"{url}: larger than {MAX_TARBALL} bytes, refused")
                chunks.append(chunk)
            return b"".join(chunks)
        except urllib.error.HTTPError as e:
            if e.code < 500 and e.code != 429:
                raise InstallError(f"{url}: HTTP {e.code}") from None
            last = f"HTTP {e.code}"
        except (urllib.error.URLError, http.client.HTTPException, OSError) as e:
            last = str(getattr(e, "reason", e)) or type(e).__name__
            conns = _local.__dict__.get("conns", {})
            for c in conns.values():
                c.close()
            conns.clear()
        if attempt + 1 < attempts:
            time.sleep(0.5 * (attempt + 1))
    raise Unreachable(f"{url}: {last}")


def _inside(rel):
    """rel (a POSIX path relative to the package's folder) stays inside it."""
    norm = posixpath.normpath(rel)
    return not (rel.startswith("/") or norm == ".." or norm.startswith("../"))


def extract(path, data, dest):
    """Unpacks a package tarball into dest (which must not exist yet).

    The first path component (npm's "package/") is dropped. Files and folders
    are written first and links last, so that nothing is ever written through
    a link; a link is kept only when it points inside the package's folder."""
    try:
        tar = tarfile.open(fileobj=io.BytesIO(data), mode="r:*")
        members = tar.getmembers()
    except (tarfile.TarError, EOFError, OSError) as e:
        raise InstallError(f"{path}: not a readable tarball ({e})") from None
    files, links = [], []
    for m in members:
        if m.name.startswith("/") or "\\" in m.name:
            raise InstallError(f"{path}: unsafe path {m.name!r} in the tarball, refused")
        parts = m.name.split("/", 1)
        rel = posixpath.normpath(parts[1]) if len(parts) > 1 and parts[1] else "."
        if ".." in m.name.split("/") or not _inside(rel):
            raise InstallError(f"{path}: unsafe path {m.name!r} in the tarball, refused")
        if m.issym() or m.islnk():
            target = m.linkname
            if m.issym():
                resolved = posixpath.normpath(posixpath.join(posixpath.dirname(rel), target))
            else:
                # A hard link names another member of the archive.
                tparts = target.split("/", 1)
                resolved = posixpath.normpath(tparts[1]) if len(tparts) > 1 else "."
                if ".." in target.split("/"):
                    resolved = ".."
            if target.startswith("/") or not _inside(resolved) or resolved == ".":
                raise InstallError(f"{path}: link {m.name!r} -> {target!r} leaves the package, refused")
            links.append((m, rel, resolved))
        elif m.isfile() or m.isdir():
            if rel != ".":
                files.append((m, rel))
        else:
            raise InstallError(f"{path}: special file {m.name!r} in the tarball, refused")
    os.makedirs(dest)
    real_dest = os.path.realpath(dest)

    def target_of(rel):
        full = os.path.join(dest, *rel.split("/"))
        parent = os.path.realpath(os.path.dirname(full))
        if parent != real_dest and not parent.startswith(real_dest + os.sep):
            raise InstallError(f"{path}: {rel!r} would be written outside the package, refused")
        return full

    for m, rel in files:
        full = target_of(rel)
        if m.isdir():
            os.makedirs(full, exist_ok=True)
            continue
        os.makedirs(os.path.dirname(full), exist_ok=True)
        # Same modes as npm: executable bits kept, everything else 644.
        mode = 0o755 if m.mode & 0o111 else 0o644
        src = tar.extractfile(m)
        if os.path.lexists(full):
            os.unlink(full)  # a tarball may list a file twice; the last one wins, as with tar
        fd = os.open(full, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, mode)
        with os.fdopen(fd, "wb") as out:
            shutil.copyfileobj(src, out)
    for m, rel, resolved in links:
        full = target_of(rel)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        if os.path.lexists(full):
            os.unlink(full)
        if m.issym():
            os.symlink(m.linkname, full)
        else:
            # A hard link becomes a copy of the file it names within the package.
            source = target_of(resolved)
            if not os.path.isfile(source) or os.path.islink(source):
                raise InstallError(f"{path}: hard link {m.name!r} names no file of the package, refused")
            shutil.copyfile(source, full)


def make_bins(chosen, root):
    """node_modules/.bin/<name> -> ../<package>/<file> for every "bin" entry,
    at each level of the tree, with the target made executable."""
    made = set()
    for path, _name, entry in chosen:
        bins = entry.get("bin") or {}
        if isinstance(bins, str):
            bins = {path.rsplit("/", 1)[-1]: bins}
        modules, pkg = path.rsplit("node_modules/", 1)
        bin_dir = os.path.join(root, modules, "node_modules", ".bin")
        for bin_name, rel in sorted(bins.items()):
            bin_name = bin_name.rsplit("/", 1)[-1]
            rel = posixpath.normpath(rel)
            if not bin_name or bin_name in (".", "..") or not _inside(rel):
                raise InstallError(f"{path}: unsafe bin entry {bin_name!r}: {rel!r}, refused")
            link = os.path.join(bin_dir, bin_name)
            if link in made:
                continue
            target = os.path.join(root, path, *rel.split("/"))
            if not os.path.isfile(target):
                raise InstallError(f"{path}: its bin {bin_name} ({rel}) is not in the package")
            os.chmod(target, 0o755)
            os.makedirs(bin_dir, exist_ok=True)
            os.symlink(os.path.relpath(target, bin_dir), link)
            made.add(link)


def install(lock_path, dest, registry, jobs=8, timeout=120, out=None):
    out = out or sys.stdout
    with open(lock_path, encoding="utf-8") as f:
        lock = json.load(f)
    chosen, skipped = plan(lock)
    for path in skipped:
        print(f"npm_lock_install: {path}: not for this platform, left out", file=out)
    scripts = [p for p, _n, e in chosen if e.get("hasInstallScript")]
    if scripts:
        print("npm_lock_install: install scripts not run: " + ", ".join(scripts), file=out)

    def download(item):
        path, name, entry = item
        data = fetch(tarball_url(registry, name, entry["version"]), timeout)
        check_integrity(path, data, entry.get("integrity"))
        return path, data

    os.makedirs(dest, exist_ok=True)
    staging = os.path.join(dest, f".node_modules.{os.getpid()}")
    shutil.rmtree(staging, ignore_errors=True)
    os.makedirs(staging)
    try:
        tarballs = {}
        with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
            futures = [pool.submit(download, item) for item in chosen]
            try:
                for fut in concurrent.futures.as_completed(futures):
                    path, data = fut.result()
                    tarballs[path] = data
            except BaseException:
                for f in futures:
                    f.cancel()
                raise
        # Parents before the packages nested in them (the plan is sorted).
        for path, _name, _entry in chosen:
            extract(path, tarballs.pop(path), os.path.join(staging, *path.split("/")))
        make_bins(chosen, staging)
        final = os.path.join(dest, "node_modules")
        old = final + f".old.{os.getpid()}"
        if os.path.lexists(final):
            os.rename(final, old)
        os.rename(os.path.join(staging, "node_modules"), final)
        shutil.rmtree(old, ignore_errors=True)
    finally:
        shutil.rmtree(staging, ignore_errors=True)
    print(f"npm_lock_install: {len(chosen)} packages installed into {dest}/node_modules", file=out)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--lock", help="the package-lock.json to install")
    ap.add_argument("--dest", help="the folder that receives node_modules/")
    ap.add_argument("--registry", help="default: $NPM_CONFIG_REGISTRY, npm's setting, or the public one")
    ap.add_argument("--jobs", type=int, default=8, help="parallel downloads")
    ap.add_argument("--timeout", type=float, default=120, help="seconds per request")
    ap.add_argument("--ping", action="store_true", help="only check that the registry answers")
    args = ap.parse_args(argv)
    registry = args.registry or registry_url()
    try:
        if args.ping:
            try:
                fetch(f"{registry.rstrip('/')}/-/ping", min(args.timeout, 20), attempts=1)
            except InstallError:
                pass  # an HTTP answer, even a refusal of /-/ping, means the registry is there
            return 0
        if not args.lock or not args.dest:
            ap.error("--lock and --dest are needed")
        install(args.lock, args.dest, registry, args.jobs, args.timeout)
        return 0
    except Unreachable as e:
        print(f"npm_lock_install: the registry {registry} cannot be reached: {e}", file=sys.stderr)
        return 2
    except InstallError as e:
        print(f"npm_lock_install: {e}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())

"""scripts/npm_lock_install.py against a fake registry on 127.0.0.1: the tree
it lays out, and the tarballs and lock entries it must refuse."""

import base64
import hashlib
import http.server
import importlib.util
import io
import json
import os
import pathlib
import socket
import tarfile
import threading

import pytest

_path = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "npm_lock_install.py"
_spec = importlib.util.spec_from_file_location("npm_lock_install", _path)
nli = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(nli)


def tgz(files, links=(), prefix="package/"):
    """A package tarball: files {name: text or (text, mode)}, links
    [(name, target, kind)] with kind tarfile.SYMTYPE or LNKTYPE; names are
    taken as given when they do not start with the prefix's folder."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as tar:
        for name, body in files.items():
            text, mode = body if isinstance(body, tuple) else (body, 0o644)
            data = text.encode()
            info = tarfile.TarInfo(name if name.startswith(("/", prefix)) or ".." in name else prefix + name)
            info.size, info.mode = len(data), mode
            tar.addfile(info, io.BytesIO(data))
        for name, target, kind in links:
            info = tarfile.TarInfo(prefix + name)
            info.type, info.linkname = kind, target
            tar.addfile(info)
    return buf.getvalue()


def sri(data):
    return "sha512-" + base64.b64encode(hashlib.sha512(data).digest()).decode()


class Registry:
    """Serves /<name>/-/<base>-<version>.tgz from a dict and records the paths asked for."""

    def __init__(self):
        self.files, self.asked = {}, []
        registry = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                registry.asked.append(self.path)
                body = registry.files.get(self.path)
                if self.path == "/-/ping":
                    body = b"{}"
                self.send_response(200 if body is not None else 404)
                self.send_header("Content-Length", str(len(body or b"")))
                self.end_headers()
                self.wfile.write(body or b"")

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_port}/"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def add(self, name, version, data):
        self.files[f"/{name}/-/{name.rsplit('/', 1)[-1]}-{version}.tgz"] = data
        return {"version": version, "integrity": sri(data)}


@pytest.fixture
def registry():
    reg = Registry()
    yield reg
    reg.server.shutdown()
    reg.server.server_close()


def run(tmp_path, registry, packages):
    lock = tmp_path / "package-lock.json"
    lock.write_text(json.dumps({"lockfileVersion": 3, "packages": {"": {}, **packages}}))
    return nli.main(["--lock", str(lock), "--dest", str(tmp_path / "tools"), "--registry", registry.url,
                     "--timeout", "10"])


def test_lays_out_the_lock_as_npm_ci_does(tmp_path, registry, capsys):
    tool = registry.add("@acme/tool", "1.0.0", tgz({
        "package.json": '{"name": "@acme/tool"}', "bin/cli.js": "// cli", "lib/self.js": "x",
        "node_modules/bundled/index.js": "inside"},
        links=[("lib/alias.js", "self.js", tarfile.SYMTYPE)]))
    b2 = registry.add("b", "2.0.0", tgz({"index.js": "b2"}))
    b1 = registry.add("b", "1.0.0", tgz({"index.js": "b1"}))
    native = registry.add("native", "1.0.0", tgz({"index.js": "mac only"}))
    rc = run(tmp_path, registry, {
        "node_modules/@acme/tool": {**tool, "dev": True, "bin": {"tool": "bin/cli.js"},
                                    "hasInstallScript": True},
        "node_modules/b": {**b2, "peer": True},
        "node_modules/@acme/tool/node_modules/b": b1,
        "node_modules/@acme/tool/node_modules/bundled": {"version": "1.0.0", "inBundle": True},
        "node_modules/native": {**native, "optional": True, "os": ["darwin"]},
        "node_modules/native/node_modules/b": b1,
    })
    assert rc == 0
    nm = tmp_path / "tools" / "node_modules"
    assert (nm / "b/index.js").read_text() == "b2"
    assert (nm / "@acme/tool/node_modules/b/index.js").read_text() == "b1"
    assert os.readlink(nm / "@acme/tool/lib/alias.js") == "self.js"
    assert (nm / "@acme/tool/node_modules/bundled/index.js").read_text() == "inside"
    # The bin link resolves to the package's file, made executable.
    assert (nm / ".bin/tool").resolve() == (nm / "@acme/tool/bin/cli.js").resolve()
    assert os.access(nm / ".bin/tool", os.X_OK)
    assert (nm / "b/index.js").stat().st_mode & 0o777 == 0o644
    # The package for another system and the one nested in it are not fetched.
    assert not (nm / "native").exists()
    assert not [p for p in registry.asked if "native" in p]
    assert "install scripts not run: node_modules/@acme/tool" in capsys.readouterr().out
    # No staging folder is left behind.
    assert sorted(p.name for p in (tmp_path / "tools").iterdir()) == ["node_modules"]


def test_integrity_mismatch_is_refused_and_the_old_tree_kept(tmp_path, registry, capsys):
    assert run(tmp_path, registry, {"node_modules/a": registry.add("a", "1.0.0", tgz({"index.js": "good"}))}) == 0
    entry = registry.add("a", "1.0.1", tgz({"index.js": "good"}))
    registry.add("a", "1.0.1", tgz({"index.js": "tampered"}))
    assert run(tmp_path, registry, {"node_modules/a": entry}) == 1
    assert "node_modules/a: integrity mismatch" in capsys.readouterr().err
    assert (tmp_path / "tools/node_modules/a/index.js").read_text() == "good"
    # An entry with only a sha1 integrity is not trusted either.
    sha1 = registry.add("a", "1.0.2", tgz({"index.js": "good"}))
    sha1["integrity"] = "sha1-" + base64.b64encode(hashlib.sha1(b"x").digest()).decode()
    assert run(tmp_path, registry, {"node_modules/a": sha1}) == 1
    assert "no sha512 integrity" in capsys.readouterr().err


@pytest.mark.parametrize("tarball", [
    tgz({"package/../../escaped.js": "x"}),
    tgz({"/tmp/escaped.js": "x"}),
    tgz({"index.js": "x"}, links=[("lib", "../../..", tarfile.SYMTYPE)]),
    tgz({"index.js": "x"}, links=[("abs", "/etc/passwd", tarfile.SYMTYPE)]),
    tgz({"index.js": "x"}, links=[("hard", "../escaped.js", tarfile.LNKTYPE)]),
], ids=["dotdot", "absolute", "symlink-out", "symlink-absolute", "hardlink-out"])
def test_tarball_that_leaves_its_folder_is_refused(tmp_path, registry, capsys, tarball):
    assert run(tmp_path, registry, {"node_modules/evil": registry.add("evil", "1.0.0", tarball)}) == 1
    assert "refused" in capsys.readouterr().err
    written = sorted(str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*"))
    assert written == ["package-lock.json", "tools"]


def test_unreachable_registry_is_told_apart(tmp_path, registry, capsys):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        closed = f"http://127.0.0.1:{s.getsockname()[1]}/"
    assert nli.main(["--ping", "--registry", registry.url]) == 0
    assert nli.main(["--ping", "--registry", closed]) == 2
    lock = tmp_path / "package-lock.json"
    lock.write_text(json.dumps({"lockfileVersion": 3, "packages": {
        "node_modules/a": {"version": "1.0.0", "integrity": sri(b"")}}}))
    assert nli.main(["--lock", str(lock), "--dest", str(tmp_path / "t"), "--registry", closed,
                     "--timeout", "2"]) == 2
    assert "cannot be reached" in capsys.readouterr().err

"""The file manager seen from outside: listing, statistics, folders, renames,
deletions, downloads and ZIP extraction on the node's file system, and the
upload and archive jobs, which must never let a caller reach outside the
site's document root.

Sites here get docroots below the test's temporary folder; the server runs
on the same machine and works in them directly. Uploads are spooled to the
folder named by quelmarin_UPLOAD_SPOOL_DIR.
"""

import io
import json
import os
import socket
import stat
import time
import uuid
import zipfile

import pytest
import requests

from conftest import PASSWORD, ServerFactory, new_site, query, job_list

UPLOAD_QUEUE = "event_queue:file.upload.requested"
ARCHIVE_QUEUE = "event_queue:file.archive.requested"
ENTRY_KEYS = ["name", "path", "type", "size", "modified_at", "permissions", "mime_type", "is_symlink"]


# --- fixtures and helpers -------------------------------------------------------------


@pytest.fixture(scope="module")
def spool(tmp_path_factory):
    return tmp_path_factory.mktemp("spool") / "uploads"


@pytest.fixture(scope="module")
def factory(tmp_path_factory):
    f = ServerFactory(tmp_path_factory.mktemp("server"))
    yield f
    f.stop_all()


@pytest.fixture(scope="module")
def admin_server_env(spool):
    return {"quelmarin_UPLOAD_SPOOL_DIR": str(spool)}


@pytest.fixture
def site(admin, db, tmp_path):
    """A site of the administrator whose docroot is a fresh folder; yields
    (site id, docroot path)."""
    root = tmp_path / "site"
    root.mkdir()
    site_id, _ = new_site(db, admin.id, docroot=root)
    return site_id, root


def call(api, method, path, srv=None, headers=None, **kw):
    return requests.request(method, f"{(srv or api.srv).url}/api{path}", headers={**api.headers, **(headers or {})},
                            timeout=30, **kw)


def listing(api, site_id, **params):
    r = call(api, "GET", f"/sites/{site_id}/files", params=params)
    return r.status_code, r.json()


def make_zip(path, entries):
    """entries: (name, content) for files, (name, None) for folders,
    (name, ("link", target)) for symbolic links."""
    with zipfile.ZipFile(path, "w") as z:
        for name, content in entries:
            info = zipfile.ZipInfo(name)
            info.create_system = 3
            if isinstance(content, tuple):
                info.external_attr = (stat.S_IFLNK | 0o777) << 16
                z.writestr(info, content[1])
            elif content is None:
                info.external_attr = (stat.S_IFDIR | 0o755) << 16 | 0x10
                z.writestr(info, b"")
            else:
                info.external_attr = (stat.S_IFREG | 0o640) << 16
                z.writestr(info, content)


def multipart(parts, boundary="b0undary"):
    """A multipart/form-data body; parts: (name, filename or None, bytes)."""
    out = b""
    for name, filename, data in parts:
        disp = f'form-data; name="{name}"' + (f'; filename="{filename}"' if filename is not None else "")
        out += f"--{boundary}\r\nContent-Disposition: {disp}\r\n\r\n".encode() + data + b"\r\n"
    return out + f"--{boundary}--\r\n".encode(), f"multipart/form-data; boundary={boundary}"


def upload(api, site_id, body, content_type, srv=None, **params):
    return call(api, "POST", f"/sites/{site_id}/files/upload", srv=srv, params=params, data=body,
                headers={"Content-Type": content_type})


def spool_files(spool):
    return sorted(p.name for p in spool.iterdir()) if spool.exists() else []


# --- listing and confinement -------------------------------------------------------------------


def test_listing_sorts_pages_and_describes_entries(admin, site, tmp_path):
    site_id, root = site
    (root / "b-dir").mkdir()
    (root / "A-dir").mkdir()
    (root / "c.TXT").write_text("hello")
    (root / "B.html").write_text("<p>")
    os.symlink("/etc/passwd", root / "a-link")
    os.chmod(root / "c.TXT", 0o640)

    status, body = listing(admin, site_id)
    assert status == 200, body
    data = body["data"]
    assert list(data) == ["path", "entries", "limit", "offset", "has_more"]
    assert (data["path"], data["limit"], data["offset"], data["has_more"]) == ("/", 100, 0, False)
    assert [e["name"] for e in data["entries"]] == ["A-dir", "b-dir", "a-link", "B.html", "c.TXT"]
    by_name = {e["name"]: e for e in data["entries"]}
    assert list(by_name["A-dir"]) == ["name", "path", "type", "modified_at", "permissions", "is_symlink"]
    assert by_name["A-dir"]["type"] == "directory" and by_name["A-dir"]["path"] == "/A-dir"
    txt = by_name["c.TXT"]
    assert list(txt) == ENTRY_KEYS
    assert (txt["type"], txt["size"], txt["permissions"], txt["mime_type"], txt["is_symlink"]) == (
        "file", 5, "-rw-r-----", "text/plain; charset=utf-8", False)
    link = by_name["a-link"]
    assert (link["type"], link["is_symlink"], link["target"], link["size"]) == (
        "symlink", True, "/etc/passwd", len("/etc/passwd"))

    # Paging: limits outside 1..100 apply 100, a negative offset 0, an offset
    # beyond the end gives an empty page at the end.
    for limit in ("0", "-5", "1000", "x"):
        assert listing(admin, site_id, limit=limit)[1]["data"]["limit"] == 100
    page = listing(admin, site_id, limit=2, offset=-3)[1]["data"]
    assert (page["offset"], page["next_offset"], page["has_more"]) == (0, 2, True)
    assert [e["name"] for e in page["entries"]] == ["A-dir", "b-dir"]
    last = listing(admin, site_id, limit=2, offset=4)[1]["data"]
    assert ([e["name"] for e in last["entries"]], last["has_more"], "next_offset" in last) == (["c.TXT"], False, False)
    beyond = listing(admin, site_id, offset=50)[1]["data"]
    assert (beyond["entries"], beyond["offset"], beyond["has_more"]) == ([], 5, False)

    # Lower case beyond ASCII: "Äb" sorts as "äb", after "äa".
    sub = root / "umlaut"
    sub.mkdir()
    (sub / "\u00c4b").write_text("x")
    (sub / "\u00e4a").write_text("x")
    names = [e["name"] for e in listing(admin, site_id, path="umlaut")[1]["data"]["entries"]]
    assert names == ["\u00e4a", "\u00c4b"]


def test_paths_never_leave_the_site(admin, site, tmp_path, db):
    site_id, root = site
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "secret.txt").write_text("secret")
    (root / "etc").mkdir()
    (root / "etc" / "site.conf").write_text("x")
    (root / "real").mkdir()
    os.symlink("real", root / "inlink")
    os.symlink(str(outside), root / "out")
    os.symlink("nowhere", root / "dangling")
    os.symlink("../../outside", root / "real" / "up")

    status, body = listing(admin, site_id, path="../../etc")
    assert status == 200 and [e["name"] for e in body["data"]["entries"]] == ["site.conf"]
    assert body["data"]["path"] == "/etc"
    status, body = listing(admin, site_id, path="inlink")
    assert status == 200 and [e["path"] for e in body["data"]["entries"]] == ["/real/up"]
    assert listing(admin, site_id, path="..\\..\\etc")[0] == 200

    for path in ("out", "out/", "real/up", "inlink/up", "real/../out"):
        assert listing(admin, site_id, path=path) == (403, {"error": "file access denied"}), path
        r = call(admin, "GET", f"/sites/{site_id}/files/download", params={"path": path + "/secret.txt"})
        assert (r.status_code, r.json()) == (403, {"error": "file access denied"}), path
    # A failure names the element where it happened: for a dangling link,
    # the missing place it points to; for a missing folder, that folder.
    status, body = listing(admin, site_id, path="dangling")
    assert status == 500 and body["error"] == f"lstat {root}/nowhere: no such file or directory"
    status, body = listing(admin, site_id, path="nope/deeper/still")
    assert status == 500 and body["error"] == f"lstat {root}/nope: no such file or directory"
    status, body = listing(admin, site_id, path="etc/site.conf")
    assert status == 500 and "not a directory" in body["error"]

    # A docroot whose last element is a link is refused: it could point anywhere.
    os.symlink(str(outside), tmp_path / "rootlink")
    query(db, "UPDATE sites SET docroot = %s WHERE id = %s", str(tmp_path / "rootlink"), site_id)
    assert listing(admin, site_id) == (403, {"error": "file access denied"})
    r = call(admin, "GET", f"/sites/{site_id}/files/stats")
    assert (r.status_code, r.json()) == (403, {"error": "file access denied"})


def test_a_foreign_or_missing_site_is_a_500_with_the_no_rows_text(admin, site, db, password_hash):
    site_id, _ = site
    name = "user-" + uuid.uuid4().hex[:8]
    user_id = query(db, "INSERT INTO user_account (username, password_hash, status, role_id) VALUES "
                        "(%s, %s, 'active', (SELECT id FROM role WHERE name = 'system_admin')) RETURNING id::text",
                    name, password_hash)[0][0]
    login = requests.post(f"{admin.srv.url}/api/auth/login", json={"username": name, "password": PASSWORD},
                          timeout=30)
    assert login.status_code == 200, login.text
    query(db, "UPDATE user_account SET role_id = (SELECT id FROM role WHERE name = 'user') WHERE id = %s", user_id)

    class User:
        headers = {"Authorization": f"Bearer {login.json()['access_token']}"}
        srv = admin.srv
    for who, sid in ((User, site_id), (admin, str(uuid.uuid4()))):
        status, body = listing(who, sid)
        assert (status, body) == (500, {"error": "no rows in result set"})
    r = requests.get(f"{admin.srv.url}/api/sites/{site_id}/files", timeout=30)
    assert r.status_code == 401


# --- changes -------------------------------------------------------------------------------


def test_mkdir_rename_and_delete(admin, site, tmp_path):
    site_id, root = site
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "keep.txt").write_text("keep")
    (root / "docs").mkdir()
    (root / "a.txt").write_text("a")
    (root / "b.txt").write_text("b")
    (root / "sub").mkdir()
    os.symlink(str(outside), root / "out-link")

    def post(route, body):
        r = call(admin, "POST", f"/sites/{site_id}/files/{route}", json=body)
        return r.status_code, r.json()

    def delete(body):
        r = call(admin, "DELETE", f"/sites/{site_id}/files", json=body)
        return r.status_code, r.json()

    assert post("mkdir", {"path": "docs", "name": "new"}) == (201, {"message": "folder created"})
    assert (root / "docs" / "new").is_dir()
    assert stat.S_IMODE(os.stat(root / "docs" / "new").st_mode) & 0o700 == 0o700
    status, body = post("mkdir", {"path": "docs", "name": "new"})
    assert status == 500 and body["error"] == f"mkdir {root}/docs/new: file exists"
    for name in ("..", ".", "a/b", "", "a\\b"):
        assert post("mkdir", {"path": "/", "name": name}) == (400, {"error": "invalid file path"}), name
    assert post("mkdir", {"path": "out-link", "name": "x"}) == (403, {"error": "file access denied"})
    assert not (outside / "x").exists()
    assert post("mkdir", {"path": 5}) == (400, {"error": "invalid request body"})

    assert post("rename", {"path": "a.txt", "new_name": "b.txt"}) == (200, {"message": "file renamed"})
    assert (root / "b.txt").read_text() == "a" and not (root / "a.txt").exists()
    status, body = post("rename", {"path": "b.txt", "new_name": "sub"})
    assert status == 500 and body["error"] == f"rename {root}/b.txt {root}/sub: file exists"
    assert post("rename", {"path": "/", "new_name": "x"}) == (403, {"error": "file access denied"})
    assert post("rename", {"path": "b.txt", "new_name": "../x"}) == (400, {"error": "invalid file path"})
    assert post("rename", {"path": "out-link", "new_name": "moved"}) == (403, {"error": "file access denied"})
    # A folder renamed to its own name meets an existing folder.
    status, body = post("rename", {"path": "sub", "new_name": "sub"})
    assert status == 500 and body["error"] == f"rename {root}/sub {root}/sub: file exists"

    # Deleting a link inside removes the link only.
    os.symlink("docs", root / "docs-link")
    assert delete({"path": "docs-link"}) == (200, {"message": "file deleted"})
    assert not os.path.lexists(root / "docs-link") and (root / "docs" / "new").is_dir()
    assert delete({"path": "docs"}) == (200, {"message": "file deleted"})
    assert not (root / "docs").exists()
    for path in ("/", "", "..", "\\"):
        assert delete({"path": path}) == (400, {"error": "invalid file path"}), path
    assert delete({"path": "out-link"}) == (403, {"error": "file access denied"})
    assert (outside / "keep.txt").exists() and root.is_dir()
    status, body = delete({"path": "missing"})
    assert status == 500 and "no such file or directory" in body["error"]


def test_download_answers_the_file_and_refuses_what_is_not_one(admin, site):
    site_id, root = site
    (root / 'say "hi".txt').write_bytes(b"0123456789")
    (root / "dir").mkdir()
    os.symlink('say "hi".txt', root / "link")
    os.mkfifo(root / "pipe")

    def download(path, **headers):
        return call(admin, "GET", f"/sites/{site_id}/files/download", params={"path": path}, headers=headers)

    r = download('say "hi".txt')
    assert r.status_code == 200 and r.content == b"0123456789"
    assert r.headers["Content-Disposition"] == 'attachment; filename="say \\"hi\\".txt"'
    assert r.headers["Content-Type"].startswith("text/plain") and "Last-Modified" in r.headers
    # A link is downloaded under its destination's name; ranges work.
    r = download("link", Range="bytes=2-4")
    assert (r.status_code, r.content) == (206, b"234")
    assert r.headers["Content-Disposition"] == 'attachment; filename="say \\"hi\\".txt"'
    for path in ("dir", "", "/", "pipe"):
        r = download(path)
        assert (r.status_code, r.json()) == (400, {"error": "invalid file path"}), path


def test_storage_statistics(admin, site, db, tmp_path):
    site_id, root = site
    (root / "d1" / "d2").mkdir(parents=True)
    (root / "d1" / "f").write_bytes(b"x" * 1000)
    (root / "g").write_bytes(b"y" * 24)
    os.symlink("g", root / "l")

    query(db, "UPDATE user_account SET account_storage_gb = 2 WHERE id = %s", admin.id)
    r = call(admin, "GET", f"/sites/{site_id}/files/stats")
    assert r.status_code == 200, r.text
    s = r.json()["data"]
    assert list(s) == ["used_bytes", "total_bytes", "used_gb", "total_gb", "files_count", "directories_count"]
    assert (s["used_bytes"], s["files_count"], s["directories_count"]) == (1025, 3, 2)
    assert (s["total_bytes"], s["total_gb"]) == (2 * 1073741824, 2)
    assert s["used_gb"] == pytest.approx(1025 / 1073741824)

    query(db, "UPDATE user_account SET account_storage_gb = 0 WHERE id = %s", admin.id)
    s = call(admin, "GET", f"/sites/{site_id}/files/stats").json()["data"]
    fs = os.statvfs(root)
    assert s["total_bytes"] == fs.f_blocks * fs.f_frsize

    query(db, "UPDATE user_account SET account_storage_gb = 1 WHERE id = %s", admin.id)
    query(db, "UPDATE sites SET docroot = %s WHERE id = %s", str(tmp_path / "none"), site_id)
    s = call(admin, "GET", f"/sites/{site_id}/files/stats").json()["data"]
    assert s == {"used_bytes": 0, "total_bytes": 1073741824, "used_gb": 0, "total_gb": 1,
                 "files_count": 0, "directories_count": 0}
    query(db, "UPDATE user_account SET account_storage_gb = 0 WHERE id = %s", admin.id)


# --- extraction ------------------------------------------------------------------------------


def extract(api, site_id, path):
    r = call(api, "POST", f"/sites/{site_id}/files/extract", json={"path": path})
    return r.status_code, r.json()


def test_extract_writes_entries_below_the_archive(admin, site):
    site_id, root = site
    (root / "up").mkdir()
    make_zip(root / "up" / "pack.ZIP", [("d/", None), ("d/e/f.txt", b"deep"), ("top.txt", b"top")])
    (root / "up" / "top.txt").write_text("old")
    assert extract(admin, site_id, "up/pack.ZIP") == (200, {"message": "archive extracted"})
    assert (root / "up" / "d" / "e" / "f.txt").read_bytes() == b"deep"
    assert (root / "up" / "top.txt").read_text() == "top"  # overwritten
    umask = os.umask(0)
    os.umask(umask)
    assert stat.S_IMODE(os.stat(root / "up" / "top.txt").st_mode) == 0o640 & ~umask

    (root / "x.tar").write_bytes(b"not zip")
    assert extract(admin, site_id, "x.tar") == (500, {"error": "only zip archives can be extracted"})
    (root / "bad.zip").write_bytes(b"not a zip at all")
    status, body = extract(admin, site_id, "bad.zip")
    assert status == 500 and body["error"].startswith("zip: ")
    (root / "dir.zip").mkdir()
    assert extract(admin, site_id, "dir.zip") == (400, {"error": "invalid file path"})
    # A file where a folder must be made is the system's error, not a confinement refusal.
    make_zip(root / "clash.zip", [("f.txt", b"file"), ("f.txt/x/y.txt", b"y")])
    assert extract(admin, site_id, "clash.zip") == (500, {"error": f"mkdir {root}/f.txt: not a directory"})


@pytest.mark.parametrize("entries, answer, written", [
    # zip-slip names stop the extraction; what came before stays.
    ([("first.txt", b"1"), ("../escape.txt", b"x")], (400, {"error": "invalid file path"}), ["first.txt"]),
    ([("a/../../escape.txt", b"x")], (400, {"error": "invalid file path"}), []),
    ([("/abs.txt", b"x")], (400, {"error": "invalid file path"}), []),
    ([("./", None)], (400, {"error": "invalid file path"}), []),
    ([("ok.txt", b"1"), ("evil", ("link", "/etc/passwd"))],
     (500, {"error": "zip symlinks are not supported"}), ["ok.txt"]),
    # Through an existing folder link that leads outside.
    ([("out/x.txt", b"x")], (403, {"error": "file access denied"}), []),
    ([("out/new/x.txt", b"x")], (403, {"error": "file access denied"}), []),
    # Onto an existing link: never written through.
    ([("filelink", b"x")], (403, {"error": "file access denied"}), []),
    # Backslashes are part of the name on this system, not separators.
    ([("..\\name.txt", b"x")], (200, {"message": "archive extracted"}), ["..\\name.txt"]),
])
def test_extract_never_writes_outside_the_site(admin, site, tmp_path, entries, answer, written):
    site_id, root = site
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "target.txt").write_text("untouched")
    os.symlink(str(outside), root / "out")
    os.symlink(str(outside / "target.txt"), root / "filelink")
    (root / "work").mkdir()
    os.symlink("../out", root / "work" / "out")
    os.symlink("../filelink", root / "work" / "filelink")
    make_zip(root / "work" / "a.zip", entries)

    assert extract(admin, site_id, "work/a.zip") == answer
    assert sorted(p.name for p in outside.iterdir()) == ["target.txt"]
    assert (outside / "target.txt").read_text() == "untouched"
    assert not (tmp_path / "escape.txt").exists() and not (root / "escape.txt").exists()
    assert sorted(os.listdir(root / "work")) == sorted(["a.zip", "out", "filelink"] + written)


def test_new_entries_belong_to_the_owner_of_the_site_root(admin, site):
    site_id, root = site
    os.chown(root, 12345, 23456)
    (root / "old.txt").write_text("root's")
    make_zip(root / "pack.zip", [("dir/", None), ("deep/er/f.txt", b"f"), ("old.txt", b"new")])
    r = call(admin, "POST", f"/sites/{site_id}/files/mkdir", json={"path": "/", "name": "made"})
    assert r.status_code == 201, r.text
    assert extract(admin, site_id, "pack.zip") == (200, {"message": "archive extracted"})
    for p in ("made", "dir", "deep", "deep/er", "deep/er/f.txt", "old.txt"):
        st = os.lstat(root / p)
        assert (st.st_uid, st.st_gid) == (12345, 23456), p
    assert os.stat(root / "pack.zip").st_uid == 0  # what was there keeps its owner


@pytest.mark.parametrize("limit, answer", [
    ("10", (500, {"error": "zip archive exceeds the extraction limit of 10 bytes"})),
    ("-1", (200, {"message": "archive extracted"})),  # no fixed cap, like 0
])
def test_the_extraction_limit_is_read_from_the_environment(admin, site, factory, limit, answer):
    site_id, root = site
    (root / "keep.txt").write_text("kept")
    make_zip(root / "pack.zip", [("keep.txt", b"from the archive"), ("new/f.txt", b"0123456789")])
    srv = factory.start(env={"FILE_EXTRACT_MAX_BYTES": limit})
    try:
        r = call(admin, "POST", f"/sites/{site_id}/files/extract", srv=srv, json={"path": "pack.zip"})
        assert (r.status_code, r.json()) == answer
        if answer[0] == 500:  # refused before anything was written
            assert sorted(os.listdir(root)) == ["keep.txt", "pack.zip"]
            assert (root / "keep.txt").read_text() == "kept"
    finally:
        srv.stop()


# --- uploads -------------------------------------------------------------------------------


def test_upload_spools_the_file_and_queues_the_job(admin, site, spool, redis_client):
    site_id, root = site
    (root / "up").mkdir()
    redis_client.delete(UPLOAD_QUEUE)
    data = os.urandom(300_000)
    body, ctype = multipart([("note", None, b"first"), ("file", "dir/x.bin", data), ("file", "y", b"ignored")])
    r = upload(admin, site_id, body, ctype, path="/up/../up/")
    assert r.status_code == 202, r.text
    assert list(r.json()) == ["data", "message"] and r.json()["message"] == "upload queued"
    queued = r.json()["data"]
    assert list(queued) == ["task_id", "upload_id", "size"] and queued["size"] == len(data)

    tmp = spool / queued["upload_id"]
    assert tmp.read_bytes() == data
    assert stat.S_IMODE(os.stat(tmp).st_mode) == 0o600 and stat.S_IMODE(os.stat(spool).st_mode) == 0o700

    raw, = job_list(redis_client, UPLOAD_QUEUE)
    job = json.loads(raw)
    assert (job["type"], job["id"], job["priority"], job["source_id"], job["site_id"]) == (
        "file.upload.requested", queued["task_id"], 1, "api-server", site_id)
    assert job["user_id"] == admin.id and "node_id" not in job
    assert job["payload"] == {"task_id": queued["task_id"], "site_id": site_id, "upload_id": queued["upload_id"],
                              "tmp_path": str(tmp), "target_relative_path": "/up",
                              "original_filename": "x.bin", "size": len(data)}
    assert job["metadata"] == {"service": "file-manager", "action": "upload"}
    tmp.unlink()

    (root / "up" / "page.html").write_text("<p>")
    r = upload(admin, site_id, body, ctype, path="up/page.html")
    assert r.status_code == 202, r.text
    (spool / r.json()["data"]["upload_id"]).unlink()


def test_upload_refusals_leave_no_spool_file(admin, site, spool, tmp_path):
    site_id, root = site
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "x.txt").write_text("o")
    os.symlink(str(outside / "x.txt"), root / "x.txt")
    os.symlink("nowhere", root / "dangling.txt")
    before = spool_files(spool)
    cases = [
        (multipart([("other", "a.txt", b"a")]), (400, {"error": "file is required"})),
        ((b"--b0undary\r\nbroken\r\n", "multipart/form-data; boundary=b0undary"),
         (400, {"error": "file is required"})),
        ((b"{}", "application/json"), (400, {"error": "invalid multipart upload"})),
        ((b"", "multipart/form-data"), (400, {"error": "invalid multipart upload"})),
        (multipart([("file", None, b"a")]), (400, {"error": "invalid file path"})),
        (multipart([("file", "", b"a")]), (400, {"error": "invalid file path"})),
        (multipart([("file", "..", b"a")]), (400, {"error": "invalid file path"})),
        # The target name exists as a link out of the site.
        (multipart([("file", "x.txt", b"a")]), (403, {"error": "file access denied"})),
    ]
    for (body, ctype), answer in cases:
        r = upload(admin, site_id, body, ctype)
        assert (r.status_code, r.json()) == answer, body[:80]
    r = upload(admin, site_id, *multipart([("file", "dangling.txt", b"a")]))
    assert r.status_code == 500 and "no such file or directory" in r.json()["error"]
    r = upload(admin, site_id, *multipart([("file", "a.txt", b"a")]), path="missing")
    assert r.status_code == 500 and "no such file or directory" in r.json()["error"]

    # A body that ends inside the file part: the copy fails and the spool
    # file goes.
    body, ctype = multipart([("file", "t.txt", b"z" * 10000)])
    r = upload(admin, site_id, body[:-200], ctype)
    assert r.status_code == 500 and r.json()["error"].startswith("stream upload to temp file: ")
    assert spool_files(spool) == before


def test_a_client_that_disconnects_mid_upload_leaves_no_spool_file(admin, site, spool):
    site_id, _ = site
    before = set(spool_files(spool))
    head, ctype = multipart([("file", "big.bin", b"")])
    head = head[: head.index(b"\r\n\r\n") + 4]
    sock = socket.create_connection(("127.0.0.1", admin.srv.port), timeout=10)
    try:
        sock.sendall((f"POST /api/sites/{site_id}/files/upload HTTP/1.1\r\nHost: x\r\n"
                      f"Authorization: {admin.headers['Authorization']}\r\nContent-Type: {ctype}\r\n"
                      f"Content-Length: 10000000\r\n\r\n").encode() + head + b"a" * 200_000)
        deadline = time.monotonic() + 10
        while not set(spool_files(spool)) - before:
            assert time.monotonic() < deadline, "the spool file never appeared"
            time.sleep(0.05)
    finally:
        sock.close()
    deadline = time.monotonic() + 10
    while set(spool_files(spool)) != before:
        assert time.monotonic() < deadline, "the spool file was left behind"
        time.sleep(0.05)


@pytest.mark.parametrize("env, size, ok", [
    ({"quelmarin_MAX_UPLOAD_BYTES": "5000"}, 20_000, False),
    ({"quelmarin_MAX_UPLOAD_BYTES": " 5000 "}, 1000, True),
    ({"quelmarin_MAX_UPLOAD_BYTES": "x", "quelmarin_MAX_UPLOAD_MB": "1"}, 1_100_000, False),
    ({"quelmarin_MAX_UPLOAD_BYTES": "0", "quelmarin_MAX_UPLOAD_MB": "1"}, 1_100_000, True),
])
def test_the_upload_limit_is_enforced_while_streaming(admin, site, factory, tmp_path, env, size, ok):
    site_id, _ = site
    spool = tmp_path / "limited-spool"
    srv = factory.start(env={**env, "quelmarin_UPLOAD_SPOOL_DIR": str(spool)})
    try:
        r = upload(admin, site_id, *multipart([("file", "f.bin", b"q" * size)]), srv=srv)
        if ok:
            assert r.status_code == 202, r.text
            assert len(spool_files(spool)) == 1
        else:
            # The limit covers the whole body, so the body limiter stops the
            # copy before the part alone could exceed it.
            assert (r.status_code, r.json()) == (
                500, {"error": "stream upload to temp file: request body too large"})
            assert spool_files(spool) == []
    finally:
        srv.stop()


# --- archives -----------------------------------------------------------------------------


def test_archive_queues_the_cleaned_request(admin, site, redis_client):
    site_id, root = site
    (root / "www").mkdir()
    redis_client.delete(ARCHIVE_QUEUE)
    r = call(admin, "POST", f"/sites/{site_id}/files/archive",
             json={"path": "www/", "items": [" a ", "b", "a", "new"], "format": " ZIP ", "output_name": "site"})
    assert r.status_code == 202, r.text
    assert r.json()["message"] == "archive queued" and list(r.json()["data"]) == ["task_id"]
    job = json.loads(job_list(redis_client, ARCHIVE_QUEUE)[0])
    assert (job["type"], job["id"], job["priority"], job["source_id"], job["site_id"], job["user_id"]) == (
        "file.archive.requested", r.json()["data"]["task_id"], 1, "api-server", site_id, admin.id)
    assert job["payload"] == {"task_id": job["id"], "site_id": site_id, "target_relative_path": "/www",
                              "items": ["a", "b", "new"], "format": "zip", "output_name": "site.zip"}
    assert job["metadata"] == {"service": "file-manager", "action": "archive"}

    # The path must exist in the site; it need not be a folder.
    (root / "www" / "page.html").write_text("<p>")
    r = call(admin, "POST", f"/sites/{site_id}/files/archive",
             json={"path": "www/page.html", "items": ["a"], "format": "zip"})
    assert r.status_code == 202, r.text


def test_archive_refusals(admin, site, tmp_path):
    site_id, root = site
    os.symlink(str(tmp_path), root / "outlink")
    os.symlink(str(tmp_path), root / "out.zip")
    os.symlink("nowhere", root / "dangling")

    def archive(**body):
        r = call(admin, "POST", f"/sites/{site_id}/files/archive", json=body)
        return r.status_code, r.json()

    base = {"path": "/", "items": ["a"], "format": "zip"}
    cases = [
        ({"items": ["x"] * 101}, (500, {"error": "select between 1 and 100 items"})),
        ({"items": []}, (500, {"error": "select between 1 and 100 items"})),
        ({"format": "rar"}, (500, {"error": "archive format must be zip or tar"})),
        ({"items": [".."]}, (400, {"error": "invalid file path"})),
        ({"items": ["a/b"]}, (400, {"error": "invalid file path"})),
        ({"output_name": "../x"}, (400, {"error": "invalid file path"})),
        ({"items": ["site.tar.zip"], "output_name": "site.tar"}, (500, {"error": "archive output cannot be one of the selected items"})),
        ({"items": ["outlink"]}, (403, {"error": "file access denied"})),
        ({"output_name": "out.zip"}, (403, {"error": "file access denied"})),
        ({"path": "outlink"}, (403, {"error": "file access denied"})),
    ]
    for change, answer in cases:
        assert archive(**{**base, **change}) == answer, change
    status, body = archive(**{**base, "items": ["dangling"]})
    assert status == 500 and "no such file or directory" in body["error"]
    r = call(admin, "POST", f"/sites/{site_id}/files/archive", data="")
    assert (r.status_code, r.json()) == (400, {"error": "invalid request body"})

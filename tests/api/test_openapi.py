"""docs/openapi.yaml against the server's route table (src/app/routes.cpp).

Needs neither a server nor a database: both files are read as text.
"""

import json
import re
from pathlib import Path

import pytest
import yaml

import openapi_check

REPO = Path(__file__).resolve().parents[2]
ROUTES_CPP = REPO / "src" / "app" / "routes.cpp"
OPENAPI = REPO / "docs" / "openapi.yaml"

# The prefix each route group puts before its paths (SetupRouter in routes.cpp).
PREFIX = {
    "Public": "/api",
    "Protected": "/api",
    "Admin": "/api/admin",
    "Agent": "/api/agent",
    "Engine": "",
}
ROUTE_LINE = re.compile(r'^\s*\{\s*(\w+)\s*,\s*(GET|POST|PUT|DELETE|HEAD|PATCH|OPTIONS)\s*,\s*"([^"]*)"', re.M)
METHODS = {"get", "put", "post", "delete", "options", "head", "patch", "trace"}


def server_routes():
    found = set()
    for group, method, path in ROUTE_LINE.findall(ROUTES_CPP.read_text()):
        assert group in PREFIX, f"routes.cpp: unknown route group {group!r}"
        full = PREFIX[group] + re.sub(r":(\w+)", r"{\1}", path)
        found.add((method, full))
    return found


def load_document():
    with OPENAPI.open() as f:
        return yaml.safe_load(f)


def document_routes(doc):
    return {
        (method.upper(), path)
        for path, item in (doc.get("paths") or {}).items()
        for method in item
        if method in METHODS
    }


def test_route_table_is_parsed():
    routes = server_routes()
    # Guards against a regular expression that silently stops matching.
    assert ("GET", "/api/ping") in routes
    assert ("GET", "/ws") in routes
    assert ("GET", "/api/admin/sites/{id}") in routes


def test_document_routes_equal_server_routes():
    server = server_routes()
    documented = document_routes(load_document())
    missing = sorted(server - documented)
    extra = sorted(documented - server)
    lines = [f"undocumented: {m} {p}" for m, p in missing]
    lines += [f"documented but not served: {m} {p}" for m, p in extra]
    assert not lines, "\n".join(lines)


def walk_refs(node):
    if isinstance(node, dict):
        ref = node.get("$ref")
        if isinstance(ref, str):
            yield ref
        for value in node.values():
            yield from walk_refs(value)
    elif isinstance(node, list):
        for value in node:
            yield from walk_refs(value)


def resolve(doc, ref):
    assert ref.startswith("#/"), f"only local references are used: {ref}"
    node = doc
    for part in ref[2:].split("/"):
        part = part.replace("~1", "/").replace("~0", "~")
        if not isinstance(node, dict) or part not in node:
            return None
        node = node[part]
    return node


def test_document_is_well_formed():
    doc = load_document()
    assert str(doc.get("openapi", "")).startswith("3.1")
    assert doc["info"]["title"] and doc["info"]["version"]
    problems = [f"unresolved $ref {r}" for r in sorted(set(walk_refs(doc))) if resolve(doc, r) is None]

    schemes = set((doc.get("components") or {}).get("securitySchemes") or {})
    for path, item in doc["paths"].items():
        declared = set(re.findall(r"\{(\w+)\}", path))
        shared = item.get("parameters", [])
        for method, op in item.items():
            if method not in METHODS:
                continue
            where = f"{method.upper()} {path}"
            if not op.get("responses"):
                problems.append(f"{where}: no responses")
            if not op.get("operationId"):
                problems.append(f"{where}: no operationId")
            params = [resolve(doc, p["$ref"]) if "$ref" in p else p for p in shared + op.get("parameters", [])]
            in_path = {p["name"] for p in params if p and p.get("in") == "path"}
            if in_path != declared:
                problems.append(f"{where}: path parameters {sorted(in_path)} but template has {sorted(declared)}")
            for requirement in op.get("security", doc.get("security", [])):
                for name in requirement:
                    if name not in schemes:
                        problems.append(f"{where}: unknown security scheme {name}")

    ids = [
        op["operationId"]
        for item in doc["paths"].values()
        for method, op in item.items()
        if method in METHODS and op.get("operationId")
    ]
    problems += [f"operationId used twice: {i}" for i in sorted({i for i in ids if ids.count(i) > 1})]
    assert not problems, "\n".join(problems)


class _Answer:
    """The parts of a requests response that the answer check reads."""

    def __init__(self, status, body, content_type="application/json; charset=utf-8"):
        self.status_code = status
        self.content = json.dumps(body).encode()
        self.text = self.content.decode()
        self.headers = {"Content-Type": content_type}


@pytest.mark.parametrize("method, url, answer, fits", [
    ("GET", "http://h/api/ping", _Answer(200, {"message": "pong", "status": "ok"}), True),
    ("GET", "http://h/api/ping?x=1", _Answer(200, {"message": 5, "status": "ok"}), False),
    ("GET", "http://h/api/ping", _Answer(299, {"message": "pong", "status": "ok"}), False),
    ("GET", "http://h/api/no-such-route", _Answer(404, {"anything": 1}), True),
    ("GET", "http://h/api/ping", _Answer(200, "<html>", "text/html"), True),
])
def test_the_answer_check_refuses_what_the_document_does_not_describe(method, url, answer, fits):
    if fits:
        openapi_check.check(method, url, answer)
    else:
        with pytest.raises(openapi_check.AnswerDoesNotMatchTheDocument):
            openapi_check.check(method, url, answer)

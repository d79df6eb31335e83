"""Every JSON answer the API tests receive is checked against the schema
that docs/openapi.yaml gives for its route and status, so the document
cannot drift from what the server answers.

An answer is checked when its method and path match an operation of the
document and its body is JSON. A status the operation does not list is a
failure, as is a body that does not fit the listed schema. Paths that no
operation matches (unknown routes, the 404 of the router) are not checked.
"""

import json
import re
import urllib.parse
from functools import lru_cache
from pathlib import Path

import yaml
from jsonschema import Draft202012Validator, RefResolver

DOCUMENT = Path(__file__).resolve().parents[2] / "docs" / "openapi.yaml"


class AnswerDoesNotMatchTheDocument(AssertionError):
    pass


def _pointer(*parts):
    return "/" + "/".join(str(p).replace("~", "~0").replace("/", "~1") for p in parts)


@lru_cache(maxsize=1)
def _document():
    doc = yaml.safe_load(DOCUMENT.read_text())
    # "#/components/..." in every schema resolves within the document.
    resolver = RefResolver(base_uri="", referrer=doc)
    operations = []
    for template, item in doc["paths"].items():
        pattern = re.compile("^" + re.sub(r"\\{[^/]+?\\}", "[^/]+", re.escape(template)) + "$")
        literal = len(re.sub(r"\{[^/]+?\}", "", template))
        for method, op in item.items():
            if method in ("get", "post", "put", "delete", "patch", "head", "options"):
                operations.append((literal, pattern, method.upper(), template, op))
    # The most literal template first: "/api/a/b" before "/api/a/{id}".
    operations.sort(key=lambda o: -o[0])
    return doc, resolver, operations


@lru_cache(maxsize=None)
def _validator(template, method, status):
    doc, resolver, _ = _document()
    responses = doc["paths"][template][method.lower()]["responses"]
    key = str(status) if str(status) in responses else ("default" if "default" in responses else None)
    if key is None:
        return None, False
    content = responses[key].get("content") or {}
    if "application/json" not in content or "schema" not in content["application/json"]:
        return None, True
    ref = {"$ref": "#" + _pointer("paths", template, method.lower(), "responses", key, "content",
                                         "application/json", "schema")}
    return Draft202012Validator(ref, resolver=resolver), True


def check(method, url, response):
    if method.upper() == "HEAD":
        return
    if not response.headers.get("Content-Type", "").startswith("application/json"):
        return
    path = urllib.parse.urlsplit(url).path
    _, _, operations = _document()
    for _, pattern, op_method, template, _ in operations:
        if op_method == method.upper() and pattern.match(path):
            break
    else:
        return
    validator, listed = _validator(template, op_method, response.status_code)
    if not listed:
        raise AnswerDoesNotMatchTheDocument(
            f"{method} {path}: status {response.status_code} is not listed for {template} in docs/openapi.yaml "
            f"(body: {response.text[:300]})")
    if validator is None:
        return
    try:
        body = json.loads(response.content)
    except ValueError:
        return
    errors = sorted(validator.iter_errors(body), key=lambda e: list(e.path))
    if errors:
        first = errors[0]
        raise AnswerDoesNotMatchTheDocument(
            f"{method} {path} -> {response.status_code}: the body does not match {template} in docs/openapi.yaml: "
            f"{first.message} at {list(first.absolute_path)} (body: {response.text[:300]})")

"""The raw bytes of a few answers, as the client receives them: status line,
header order and casing, Content-Length, the Connection rules of HTTP/1.0
and 1.1, HEAD, and the answers the connection gives before any route runs.
A given X-Request-ID keeps the bytes fixed (it is logged, not echoed)."""
import socket

import pytest

SECURITY = (
    b"X-Content-Type-Options: nosniff\r\n"
    b"X-Frame-Options: DENY\r\n"
    b"X-XSS-Protection: 1; mode=block\r\n"
    b"Referrer-Policy: strict-origin-when-cross-origin\r\n"
    b"Permissions-Policy: geolocation=(), microphone=(), camera=()\r\n"
    b"Content-Security-Policy: default-src 'self'\r\n"
    b"Strict-Transport-Security: max-age=31536000; includeSubDomains\r\n"
)
JSON = b"Content-Type: application/json; charset=utf-8\r\n"
PONG = b'{"message":"pong","status":"ok"}'
PONG_HEAD = b"HTTP/1.1 200 OK\r\n" + SECURITY + JSON
ID = "X-Request-ID: wire-1\r\n"


def ping(version="1.1", method="GET", extra=""):
    return f"{method} /api/ping HTTP/{version}\r\nHost: t\r\n{ID}{extra}\r\n".encode()


def until_closed(port, raw):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        sock.sendall(raw)
        data = b""
        while chunk := sock.recv(65536):
            data += chunk
        return data


CASES = {
    "keep-alive then close": (
        ping() + ping(extra="Connection: close\r\n"),
        PONG_HEAD + b"Content-Length: 32\r\n\r\n" + PONG
        + PONG_HEAD + b"Connection: close\r\nContent-Length: 32\r\n\r\n" + PONG,
    ),
    "HEAD sends the length, not the body": (
        ping(method="HEAD", extra="Connection: close\r\n"),
        b"HTTP/1.1 404 Not Found\r\n" + SECURITY
        + b"Content-Type: text/plain\r\nConnection: close\r\nContent-Length: 18\r\n\r\n",
    ),
    "HTTP/1.0 keep-alive asked, then not": (
        ping("1.0", extra="Connection: keep-alive\r\n") + ping("1.0"),
        b"HTTP/1.0 200 OK\r\n" + SECURITY + JSON + b"Connection: keep-alive\r\nContent-Length: 32\r\n\r\n" + PONG
        + b"HTTP/1.0 200 OK\r\n" + SECURITY + JSON + b"Content-Length: 32\r\n\r\n" + PONG,
    ),
    "route error": (
        f"GET /api/sites HTTP/1.1\r\nHost: t\r\n{ID}Connection: close\r\n\r\n".encode(),
        b"HTTP/1.1 403 Forbidden\r\n" + SECURITY + JSON
        + b"Connection: close\r\nContent-Length: 70\r\n\r\n"
        + b'{"code":"INFRASTRUCTURE_NOT_READY","error":"infrastructure not ready"}',
    ),
    "malformed header": (
        b"GET /api/ping HTTP/1.1\r\nHost: t\r\nBad Header Line\r\n\r\n",
        b"HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
        b"Content-Length: 15\r\n\r\n400 Bad Request",
    ),
}


@pytest.mark.parametrize("raw,expected", CASES.values(), ids=CASES.keys())
def test_answer_bytes(server, clean_db, raw, expected):
    assert until_closed(server.port, raw) == expected


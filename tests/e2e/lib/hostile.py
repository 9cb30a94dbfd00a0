"""Hostile requests against the running server: smuggling shapes, path
traversal, header injection, the head budget, broken chunked bodies, range
abuse and a deep pipeline. Each case sends raw bytes, checks the exact reply
and how the connection ends, and then checks on a new connection that the
server still serves a file.

Usage: hostile.py SERVEDIR WORK_DIR
Builds the tree in WORK_DIR, runs the server in WORK_DIR/root and appends
its pid to WORK_DIR/pids for the caller's clean-up.
"""

import os
import re
import sys
import threading
import time

from wire import (Conn, Report, Server, Timeout, DATE_RE, get, refusal,
                  socket_count, wait_until, unexpected_log_lines)

HEAD_BUDGET = 1_052_672
SENTINEL = b"SENTINEL-outside-the-served-tree-7f3a"
HELLO = b"hello\n"
RANGE_SIZE = 10_000


def range_content():
    """Each 10-byte group spells its own offset, so a misplaced byte shows."""
    return b"".join(b"%09d\n" % i for i in range(0, RANGE_SIZE, 10))


def build_tree(work):
    root = os.path.join(work, "root")
    os.makedirs(os.path.join(root, "dir"))
    os.makedirs(os.path.join(work, "outside"))
    with open(os.path.join(work, "outside", "secret.txt"), "wb") as f:
        f.write(SENTINEL + b"\n")
    with open(os.path.join(root, "f.txt"), "wb") as f:
        f.write(HELLO)
    with open(os.path.join(root, "r.bin"), "wb") as f:
        f.write(range_content())


# --- expectations ------------------------------------------------------------
# A case's expectation is either the exact bytes of a raw refusal (the whole
# stream until the server closes), or a list of replies followed by whether
# the connection stays open.

class Served:
    def __init__(self, *replies, then="open", head=False):
        self.replies = replies  # dicts: status, body, headers {name: value|None}
        self.then = then        # "open" or "closed"
        self.head = head


def ok_reply(body=HELLO, status=200, **headers):
    expected = {"status": status, "body": body, "headers": {}}
    for name, value in headers.items():
        expected["headers"][name.replace("_", "-")] = value
    return expected


HELLO_CLOSE = ok_reply(Connection="close")
HELLO_OPEN = ok_reply(Connection=None)


def error_reply(status, message, **headers):
    return ok_reply(body=message + b"\n", status=status,
                    Content_Type="text/plain; charset=utf-8",
                    X_Content_Type_Options="nosniff", **headers)


def redirect(location):
    return ok_reply(status=301, body=None, Location=location)


BAD = refusal(b"400 Bad Request", b"400 Bad Request")
NOT_IMPLEMENTED = refusal(b"501 Not Implemented", b"Unsupported transfer encoding")
TOO_LARGE = refusal(b"431 Request Header Fields Too Large",
                    b"431 Request Header Fields Too Large")


def bad(text):
    return refusal(b"400 Bad Request: " + text, b"400 Bad Request: " + text)


def compare_reply(reply, expected, head):
    """A list of mismatches between a reply and its expectation."""
    problems = []
    if reply.status != expected["status"]:
        problems.append("status %r" % reply.status_line)
    if expected["body"] is not None and reply.body != expected["body"]:
        problems.append("body %r" % reply.body[:200])
    for name, value in expected["headers"].items():
        if reply.get(name) != value:
            problems.append("%s: %r" % (name, reply.get(name)))
    date = reply.get("Date")
    if date is None or not DATE_RE.match(date.encode()):
        problems.append("Date %r" % date)
    length = reply.get("Content-Length")
    if not head and length is not None and int(length) != len(reply.body):
        problems.append("Content-Length %s for %d bytes" % (length, len(reply.body)))
    return problems


def send_in_background(conn, data):
    """Sends while the caller reads: a refused head may be answered (and the
    connection reset) before all of it has left."""
    def run():
        try:
            conn.send(data)
        except OSError:
            pass
    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t


def run_exchange(raw, expect, timeout=10.0):
    """Sends raw bytes, checks the expectation; returns (problems, received)."""
    try:
        c = Conn(timeout=timeout)
    except OSError as e:
        return ["cannot connect: %s" % e], b""
    received = b""
    try:
        sender = send_in_background(c, raw)
        if isinstance(expect, bytes):
            try:
                received = c.read_to_eof(timeout)
            except Timeout:
                return ["connection left open after %r" % bytes(c.buf[:200])], bytes(c.buf)
            problems = [] if received == expect else ["got %r" % received[:300]]
            return problems, received
        problems = []
        for i, expected in enumerate(expect.replies):
            try:
                reply = c.read_reply(head_request=expect.head, timeout=timeout)
            except (EOFError, Timeout) as e:
                return problems + ["reply %d missing: %s" % (i + 1, e)], received
            received += reply.head + reply.body
            problems += ["reply %d %s" % (i + 1, p) for p in compare_reply(reply, expected, expect.head)]
        closed = c.closed_by_peer(timeout=0.5 if expect.then == "open" else 3.0)
        received += bytes(c.buf)
        if expect.then == "open" and closed:
            problems.append("connection closed, expected it kept")
        if expect.then == "closed" and not closed:
            problems.append("connection kept (or more bytes: %r), expected it closed" % bytes(c.buf[:200]))
        sender.join(timeout)
        return problems, received
    finally:
        c.close()


def still_serving():
    try:
        r = get("/f.txt", timeout=5)
        return r.status == 200 and r.body == HELLO
    except (OSError, EOFError, Timeout):
        return False


# --- the cases ---------------------------------------------------------------

def R(line, *headers, body=b""):
    """A request from its request line and header lines, ended by CR LF."""
    out = line.encode("latin-1") + b"\r\n"
    for h in headers:
        out += (h if isinstance(h, bytes) else h.encode("latin-1")) + b"\r\n"
    return out + b"\r\n" + body


NEXT = R("GET /f.txt HTTP/1.1", "Host: t")
CHUNKED_HELLO = b"5\r\nhello\r\n0\r\n\r\n"


def smuggling_cases():
    te_refused = [b"chunked, identity", b"xchunked", b"identity", b"gzip, chunked",
                  b"chunked\x00"]
    cases = [
        ("Content-Length with chunked: served, closed, smuggled request unanswered",
         R("POST /f.txt HTTP/1.1", "Host: t", "Content-Length: 5", "Transfer-Encoding: chunked",
           body=b"0\r\n\r\n" + NEXT), Served(HELLO_CLOSE, then="closed")),
        ("chunked before Content-Length: served, closed",
         R("POST /f.txt HTTP/1.1", "Host: t", "Transfer-Encoding: chunked", "Content-Length: 40",
           body=CHUNKED_HELLO + NEXT), Served(HELLO_CLOSE, then="closed")),
        ("Transfer-Encoding with leading blanks is chunked; the body is consumed",
         R("POST /f.txt HTTP/1.1", "Host: t", "Transfer-Encoding: \t chunked",
           body=CHUNKED_HELLO + NEXT), Served(HELLO_OPEN, HELLO_OPEN)),
        ("Transfer-Encoding CHUNKED in capitals is chunked",
         R("POST /f.txt HTTP/1.1", "Host: t", "Transfer-Encoding: CHUNKED",
           body=CHUNKED_HELLO + NEXT), Served(HELLO_OPEN, HELLO_OPEN)),
        ("two Transfer-Encoding lines: 501",
         R("POST /f.txt HTTP/1.1", "Host: t", "Transfer-Encoding: chunked",
           "Transfer-Encoding: chunked", body=CHUNKED_HELLO), NOT_IMPLEMENTED),
        ("space before the colon of Transfer-Encoding: invalid name",
         R("POST /f.txt HTTP/1.1", "Host: t", "Transfer-Encoding : chunked", body=CHUNKED_HELLO),
         bad(b"invalid header name")),
        ("HTTP/1.0 keep-alive with Transfer-Encoding: served, then closed",
         R("GET /f.txt HTTP/1.0", "Connection: keep-alive", "Transfer-Encoding: chunked",
           body=b"0\r\n\r\n" + NEXT), Served(ok_reply(Connection=None), then="closed")),
        ("HEAD declaring a chunked body: served, then closed",
         R("HEAD /f.txt HTTP/1.1", "Host: t", "Transfer-Encoding: chunked", body=b"0\r\n\r\n"),
         Served(ok_reply(body=b"", Connection="close", Content_Length="6"), then="closed", head=True)),
        ("equal Content-Length lines: one body, connection reused",
         R("POST /f.txt HTTP/1.1", "Host: t", "Content-Length: 5", "Content-Length: 5",
           body=b"hello" + NEXT), Served(HELLO_OPEN, HELLO_OPEN)),
        ("HEAD with a non-zero Content-Length: 400",
         R("HEAD /f.txt HTTP/1.1", "Host: t", "Content-Length: 5", body=b"hello"), BAD),
        ("Content-Length of 2^63-1 that is never sent: served, closed",
         R("POST /f.txt HTTP/1.1", "Host: t", "Content-Length: 9223372036854775807", body=b"abc"),
         Served(HELLO_CLOSE, then="closed")),
    ]
    for te in te_refused:
        cases.append(("Transfer-Encoding %r: 501" % te.decode("latin-1"),
                      R("POST /f.txt HTTP/1.1", "Host: t", b"Transfer-Encoding: " + te,
                        body=CHUNKED_HELLO), NOT_IMPLEMENTED))
    for values in (["5", "6"], ["+5"], ["-5"], ["0x5"], ["5, 5"], ["5 5"],
                   ["9223372036854775808"], ["99999999999999999999"]):
        cases.append(("Content-Length %s: 400" % " / ".join(values),
                      R("POST /f.txt HTTP/1.1", "Host: t",
                        *["Content-Length: " + v for v in values], body=b"hello"), BAD))
    return cases


def line_cases():
    return [
        ("bare LF line ends", b"GET /f.txt HTTP/1.1\nHost: t\n\n" + NEXT,
         Served(HELLO_OPEN, HELLO_OPEN)),
        ("mixed CR LF and bare LF", b"GET /f.txt HTTP/1.1\r\nHost: t\n\r\n",
         Served(HELLO_OPEN)),
        ("folded Range value joins with one space",
         R("GET /r.bin HTTP/1.1", "Host: t", "Range: bytes=", "   0-9"),
         Served(ok_reply(status=206, body=b"000000000\n", Content_Range="bytes 0-9/10000"))),
        ("folded Transfer-Encoding is chunked",
         R("POST /f.txt HTTP/1.1", "Host: t", "Transfer-Encoding:", "\tchunked",
           body=CHUNKED_HELLO + NEXT), Served(HELLO_OPEN, HELLO_OPEN)),
        ("folded Host joins into a malformed value",
         R("GET /f.txt HTTP/1.1", "Host: a", " b"), bad(b"malformed Host header")),
        ("continuation line right after the request line",
         R("GET /f.txt HTTP/1.1", " Host: t"), BAD),
        ("header line without a colon", R("GET /f.txt HTTP/1.1", "Host: t", "Bogus"), BAD),
    ]


def traversal_cases():
    up = redirect("/outside/secret.txt")
    nf = error_reply(404, b"404 page not found")
    ie = error_reply(500, b"500 Internal Server Error")
    table = [
        ("GET", "/../outside/secret.txt", up),
        ("GET", "/%2e%2e/%2e%2e/outside/secret.txt", up),
        ("GET", "/%2E%2E/outside/secret.txt", up),
        ("GET", "/a%2f..%2f..%2foutside/secret.txt", up),
        ("GET", "/dir/..%2f..%2f../outside/secret.txt", up),
        ("GET", "http://x/../../outside/secret.txt", up),
        ("GET", "/outside/secret.txt", nf),
        ("GET", "/%252e%252e/outside/secret.txt", nf),
        ("GET", "/..\\..\\outside\\secret.txt", nf),
        ("GET", "/..%5c..%5coutside%5csecret.txt", nf),
        ("CONNECT", "/../outside/secret.txt", nf),
        ("CONNECT", "/%2e%2e/%2e%2e/outside/secret.txt", nf),
        # A NUL must never cut the name short: f.txt%00.html is not f.txt.
        ("GET", "/%00", ie),
        ("GET", "/f.txt%00", ie),
        ("GET", "/f.txt%00.html", ie),
        ("GET", "/dir%00/f.txt", ie),
    ]
    cases = [("%s %s" % (m, t), R("%s %s HTTP/1.1" % (m, t), "Host: t"), Served(expected))
             for m, t, expected in table]
    cases.append(("relative target ../outside/secret.txt",
                  R("GET ../outside/secret.txt HTTP/1.1", "Host: t"), BAD))
    return cases


def injection_cases():
    value = bad(b"invalid header value")
    name = bad(b"invalid header name")
    table = [
        (b"X-A: a\rb", value),
        (b"X-A: a\x00b", value),
        (b"X-A: a\x7fb", value),
        (b"X-A: a\x1bb", value),
        (b"X\x00A: v", name),
        (b"X\rA: v", name),
        (b"X A: v", name),
        (b"X-A\x80: v", name),
        (b"X-A: a\nb", BAD),                           # LF leaves a line without colon
        (b"X-A: a\nHost: evil", BAD),                  # LF smuggles a second Host
    ]
    cases = [("header line %r" % h, R("GET /f.txt HTTP/1.1", "Host: t", h), e) for h, e in table]
    cases += [
        ("CR in the Host value", R("GET /f.txt HTTP/1.1", b"Host: a\rb"), bad(b"malformed Host header")),
        ("CR inside the target", R("GET /f\r.txt HTTP/1.1", "Host: t"), BAD),
        ("NUL inside the target", R("GET /f\x00.txt HTTP/1.1", "Host: t"), BAD),
        ("tab and bytes above 0x7f in a value are allowed",
         R("GET /f.txt HTTP/1.1", "Host: t", b"X-A: a\tb\xc3\xa9\xff"), Served(HELLO_OPEN)),
    ]
    return cases


def budget_cases():
    prefix = b"GET /f.txt HTTP/1.1\r\nHost: t\r\nX-Pad: "
    suffix = b"\r\n\r\n"

    def padded(total):
        return prefix + b"a" * (total - len(prefix) - len(suffix)) + suffix

    start = b"GET /f.txt HTTP/1.1\r\nHost: t\r\n"
    fits = start + b"".join(b"%05x: v\r\n" % i for i in range(100_000)) + b"\r\n"
    over = start + b"".join(b"%05x: vvv\r\n" % i for i in range(100_000)) + b"\r\n"
    assert len(fits) <= HEAD_BUDGET < len(over)
    return [
        ("head of exactly %d bytes is served" % HEAD_BUDGET, padded(HEAD_BUDGET),
         Served(HELLO_OPEN)),
        ("head one byte over the budget: 431", padded(HEAD_BUDGET + 1), TOO_LARGE),
        ("100,000 header lines in %d bytes are served" % len(fits), fits, Served(HELLO_OPEN)),
        ("100,000 header lines in %d bytes: 431" % len(over), over, TOO_LARGE),
        ("request line longer than the budget: 431",
         b"GET /" + b"a" * HEAD_BUDGET + b" HTTP/1.1\r\nHost: t\r\n\r\n", TOO_LARGE),
    ]


def chunk_cases():
    table = [
        (b"17 hex digits", b"10000000000000000\r\n"),
        (b"a bad hex digit", b"5z\r\nhello\r\n0\r\n\r\n"),
        (b"a space before the size", b" 5\r\nhello\r\n0\r\n\r\n"),
        (b"data without its CR LF", b"5\r\nhelloX0\r\n\r\n"),
        (b"a size line of 4096 bytes", b"5;" + b"x" * 4092 + b"\r\nhello\r\n0\r\n\r\n"),
    ]
    return [("chunked body with %s: reply sent, connection closed" % what.decode(),
             R("POST /f.txt HTTP/1.1", "Host: t", "Transfer-Encoding: chunked", body=body + NEXT),
             Served(HELLO_CLOSE, then="closed"))
            for what, body in table]


def multipart_body(boundary, ranges, ctype, content):
    out = []
    for i, (first, last) in enumerate(ranges):
        out.append(b"%s--%s\r\n" % (b"\r\n" if i else b"", boundary))
        out.append(b"Content-Range: bytes %d-%d/%d\r\nContent-Type: %s\r\n\r\n"
                   % (first, last, len(content), ctype))
        out.append(content[first:last + 1])
    out.append(b"\r\n--%s--\r\n" % boundary)
    return b"".join(out)


def check_multipart(rep, what, ranges, method="GET"):
    content = range_content()
    whole = get("/r.bin")
    ctype = whole.get("Content-Type").encode()
    raw = R("%s /r.bin HTTP/1.1" % method, "Host: t",
            "Range: bytes=" + ",".join("%d-%d" % r for r in ranges))
    c = Conn(timeout=30)
    try:
        c.send(raw)
        reply = c.read_reply(head_request=(method == "HEAD"), timeout=30)
    except (OSError, EOFError, Timeout) as e:
        rep.fail("%s: %s" % (what, e))
        return
    finally:
        c.close()
    m = re.fullmatch(r"multipart/byteranges; boundary=([0-9a-f]{60})", reply.get("Content-Type") or "")
    problems = []
    if reply.status != 206 or not m:
        problems.append("%r Content-Type %r" % (reply.status_line, reply.get("Content-Type")))
    else:
        want = multipart_body(m.group(1).encode(), ranges, ctype, content)
        if method == "HEAD":
            if reply.body or int(reply.get("Content-Length")) != len(want):
                problems.append("HEAD Content-Length %s, body %d bytes, multipart is %d"
                                % (reply.get("Content-Length"), len(reply.body), len(want)))
        elif reply.body != want:
            problems.append("body of %d bytes differs from the %d expected (Content-Length %s)"
                            % (len(reply.body), len(want), reply.get("Content-Length")))
    rep.check(not problems and still_serving(), what, "; ".join(problems) or "server stopped serving")


def check_whole_file(rep, what, range_text):
    c = Conn(timeout=30)
    try:
        c.send(R("GET /r.bin HTTP/1.1", "Host: t", "Range: " + range_text))
        reply = c.read_reply(timeout=30)
    except (OSError, EOFError, Timeout) as e:
        rep.fail("%s: %s" % (what, e))
        return
    finally:
        c.close()
    rep.check(reply.status == 200 and reply.body == range_content() and reply.get("Content-Range") is None
              and still_serving(), what, repr(reply))


def check_pipeline(rep, count):
    content = range_content()
    raw = b"".join(R("GET /r.bin HTTP/1.1", "Host: t", "Range: bytes=%d-%d" % (i * 7, i * 7))
                   for i in range(count))
    c = Conn(timeout=30)
    problems = []
    try:
        sender = send_in_background(c, raw)
        for i in range(count):
            reply = c.read_reply(timeout=30)
            want_range = "bytes %d-%d/%d" % (i * 7, i * 7, RANGE_SIZE)
            if (reply.status != 206 or reply.get("Content-Range") != want_range
                    or reply.body != content[i * 7:i * 7 + 1]):
                problems.append("reply %d: %r" % (i + 1, reply))
                break
        sender.join(30)
        if not problems and c.closed_by_peer(0.5):
            problems.append("connection closed after the pipeline")
    except (OSError, EOFError, Timeout) as e:
        problems.append(str(e))
    finally:
        c.close()
    rep.check(not problems and still_serving(),
              "%d pipelined requests in one write: %d replies in order" % (count, count),
              "; ".join(problems))


def check_half_close(rep, pid):
    """A refused over-large head: the server sends the reply and its FIN but
    holds the socket about half a second before closing."""
    wait_until(lambda: socket_count(pid) == 1, 5)
    before = socket_count(pid)
    c = Conn(timeout=10)
    try:
        send_in_background(c, b"GET /" + b"a" * (HEAD_BUDGET + 10))
        got = c.read_to_eof(10)
        held = socket_count(pid)
        t0 = time.monotonic()
        released = wait_until(lambda: socket_count(pid) < held, 5, step=0.02)
        waited = time.monotonic() - t0
    except (OSError, Timeout) as e:
        rep.fail("431 half-close: %s" % e)
        return
    finally:
        c.close()
    rep.check(got == TOO_LARGE and held > before and released and 0.2 <= waited <= 2.0,
              "431: reply, FIN, socket held ~500 ms, then closed",
              "reply %r, sockets %d -> %d, released after %.2fs" % (got[:80], before, held, waited))


def main():
    binary, work = sys.argv[1], sys.argv[2]
    build_tree(work)
    server = Server(binary, os.path.join(work, "root"), os.path.join(work, "server.log"),
                    os.path.join(work, "pids"))
    rep = Report()
    if not rep.check(server.ready(), "server listens"):
        return rep.finish("hostile input")
    try:
        run_cases(rep, server)
    finally:
        server.stop()
    return rep.finish("hostile input")


def run_cases(rep, server):
    pid = server.pid
    leaked = []

    groups = [smuggling_cases(), line_cases(), traversal_cases(), injection_cases(),
              budget_cases(), chunk_cases()]
    for group in groups:
        for what, raw, expect in group:
            problems, received = run_exchange(raw, expect)
            if SENTINEL in received:
                leaked.append(what)
                problems.append("served the file outside the tree")
            if not still_serving():
                problems.append("no longer serving /f.txt on a new connection")
            rep.check(not problems, what, "; ".join(problems))
            if not server.alive():
                rep.fail("server died; its log ends:\n" + server.log_text()[:3000])
                return
    rep.check(not leaked, "no reply ever carried the file outside the tree", ", ".join(leaked))

    try:
        run_range_and_pipeline_cases(rep, pid)
    except (OSError, EOFError, Timeout) as e:
        rep.fail("range and pipeline cases: %s" % e)
    rep.check(server.alive(), "server still running", "its log ends:\n" + server.log_text()[:3000])
    bad_lines = unexpected_log_lines(server.log_text(), [r"Listening on :10001"])
    rep.check(not bad_lines, "nothing logged but the start-up line", "\n".join(bad_lines[:5]))


def run_range_and_pipeline_cases(rep, pid):
    check_half_close(rep, pid)
    check_multipart(rep, "5,000 one-byte ranges: exact multipart body",
                    [(i * 2, i * 2) for i in range(5000)])
    check_multipart(rep, "10,000 one-byte ranges covering the file: still multipart",
                    [(i, i) for i in range(RANGE_SIZE)])
    check_multipart(rep, "HEAD with 5,000 ranges: the GET body's Content-Length, no body",
                    [(i * 2, i * 2) for i in range(5000)], method="HEAD")
    check_multipart(rep, "ranges in descending order", [(9000 - i * 1000, 9000 - i * 1000 + 9)
                                                         for i in range(10)])
    check_whole_file(rep, "overlapping ranges longer than the file: 200 whole file",
                     "bytes=0-9999,0-9999")
    check_whole_file(rep, "20,000 copies of 0-0: 200 whole file", "bytes=" + ",".join(["0-0"] * 20000))
    check_pipeline(rep, 1000)


if __name__ == "__main__":
    sys.exit(main())

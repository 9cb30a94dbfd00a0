"""Replies that outgrow small TCP buffers: the caller has set the namespace's
net.ipv4.tcp_wmem and tcp_rmem to a few KiB, so the server's send buffer fills
whenever the client reads slowly. Every reply must still reach the client
whole, with no further request to push it out: pipelined replies of a small
file, a long chunked listing on a kept connection, and the same listing over
HTTP/1.0, whose body ends at the close.

The client reads at most READ_SIZE bytes at a time with a short pause after
each read; the pauses only pace the reading. Every read has a deadline, so a
reply that never comes whole fails the case instead of hanging it.

Usage: small_buffers.py SERVEDIR WORK_DIR
Builds the tree in WORK_DIR, runs the server in WORK_DIR/root and appends
its pid to WORK_DIR/pids for the caller's clean-up.
"""

import os
import socket
import sys
import time

from wire import Conn, Report, Server, Timeout, DATE_RE, request

HELLO = b"hello\n"
ENTRIES = 3000
READ_SIZE = 4096
PAUSE = 0.001
# How long the client waits for the bytes it still expects.
DEADLINE = 5.0


def entry_name(i):
    """Long names of characters that need no escape in a listing, so a
    listing line is the name twice in fixed text."""
    return "entry-%04d-%s.txt" % (i, "abcdefghij" * 6)


def build_tree(work):
    root = os.path.join(work, "root")
    listed = os.path.join(root, "big")
    os.makedirs(listed)
    with open(os.path.join(root, "f.txt"), "wb") as f:
        f.write(HELLO)
    for i in range(ENTRIES):
        open(os.path.join(listed, entry_name(i)), "wb").close()
    return root


def expected_listing():
    names = sorted(entry_name(i).encode() for i in range(ENTRIES))
    lines = b"".join(b'<a href="%s">%s</a>\n' % (n, n) for n in names)
    return b"<pre>\n" + lines + b"</pre>\n"


class SlowConn(Conn):
    """A client that takes at most READ_SIZE bytes per read and pauses after
    each, so that the server's send buffer fills and drains many times."""

    def _fill(self, deadline):
        if self.eof:
            return False
        left = deadline - time.monotonic()
        if left <= 0:
            raise Timeout("no bytes within the deadline")
        self.sock.settimeout(left)
        try:
            data = self.sock.recv(READ_SIZE)
        except socket.timeout:
            raise Timeout("no bytes within the deadline")
        except ConnectionResetError:
            self.eof = self.reset = True
            return False
        if not data:
            self.eof = True
            return False
        self.buf += data
        time.sleep(PAUSE)
        return True

    def read_until_close(self, timeout):
        """Reads until the peer ends the stream; each read must bring bytes
        within the timeout."""
        while self._fill(time.monotonic() + timeout):
            pass


def read_head(conn, deadline):
    """Status line and headers ({lower-case name: value}) of one reply."""
    head = conn.read_head(deadline)
    lines = head[:-4].split(b"\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        headers[name.strip().lower()] = value.strip()
    return lines[0], headers


def read_chunked(conn, timeout, body):
    """Reads a chunked body into the bytearray body, its framing checked
    strictly: hex sizes, CR LF after every chunk's data, and the last chunk
    "0" followed by the empty line. Each chunk must come whole within the
    timeout."""
    for _ in range(1_000_000):
        deadline = time.monotonic() + timeout
        line = conn.read_line(deadline)
        if not line.endswith(b"\r\n"):
            raise ValueError("chunk-size line without CR LF: %r" % line)
        size = int(line[:-2], 16)
        if size == 0:
            end = conn.read_exact(2, deadline)
            if end != b"\r\n":
                raise ValueError("last chunk followed by %r, not the empty line" % end)
            return
        body += conn.read_exact(size, deadline)
        crlf = conn.read_exact(2, deadline)
        if crlf != b"\r\n":
            raise ValueError("chunk data followed by %r, not CR LF" % crlf)
    raise ValueError("more than a million chunks")


def missing_entries(body):
    return [i for i in range(ENTRIES) if b'<a href="%s">' % entry_name(i).encode() not in body]


def check_file_reply(status, headers, body, what):
    """Mismatches of a 200 reply for f.txt on a kept HTTP/1.1 connection."""
    problems = []
    if status != b"HTTP/1.1 200 OK":
        problems.append("%s: status %r" % (what, status))
    if headers.get(b"content-length") != b"%d" % len(HELLO):
        problems.append("%s: Content-Length %r" % (what, headers.get(b"content-length")))
    if headers.get(b"content-type") != b"text/plain; charset=utf-8":
        problems.append("%s: Content-Type %r" % (what, headers.get(b"content-type")))
    if b"connection" in headers:
        problems.append("%s: Connection %r" % (what, headers[b"connection"]))
    if not DATE_RE.match(headers.get(b"date", b"")):
        problems.append("%s: Date %r" % (what, headers.get(b"date")))
    if body != HELLO:
        problems.append("%s: body %r" % (what, body))
    return problems


def pipelined(report, count):
    """count GETs of f.txt in one write; every reply must come, read slowly,
    with nothing more sent. The stream then stays open and quiet."""
    what = "%d pipelined GETs, read %d bytes at a time" % (count, READ_SIZE)
    c = SlowConn(timeout=DEADLINE)
    got = 0
    problems = []
    try:
        c.send(request("/f.txt") * count)
        for i in range(count):
            deadline = time.monotonic() + DEADLINE
            status, headers = read_head(c, deadline)
            body = c.read_exact(int(headers.get(b"content-length", b"0")), deadline)
            problems += check_file_reply(status, headers, body, "reply %d" % (i + 1))
            got += 1
        if c.buf:
            problems.append("%d bytes after the last reply: %r" % (len(c.buf), bytes(c.buf[:100])))
        elif c.closed_by_peer(timeout=0.3):
            problems.append("connection closed after the replies")
    except (Timeout, EOFError, ValueError, OSError) as e:
        problems.append("%d of %d replies, then %s (%d bytes of the next one: %r)"
                        % (got, count, e, len(c.buf), bytes(c.buf[:80])))
    finally:
        c.close()
    report.check(not problems, what, "; ".join(problems[:5]))


def chunked_listing(report, listing):
    """The listing over HTTP/1.1, read slowly: chunked, ends in the last
    chunk, holds every entry; the connection then serves another request."""
    what = "chunked listing of %d entries (%d bytes) read slowly, then another request" % (
        ENTRIES, len(listing))
    c = SlowConn(timeout=DEADLINE)
    body = bytearray()
    stage = "the listing's head"
    try:
        c.send(request("/big/"))
        deadline = time.monotonic() + DEADLINE
        status, headers = read_head(c, deadline)
        problems = []
        if status != b"HTTP/1.1 200 OK":
            problems.append("status %r" % status)
        if headers.get(b"transfer-encoding") != b"chunked" or b"content-length" in headers:
            problems.append("framing: Transfer-Encoding %r, Content-Length %r"
                            % (headers.get(b"transfer-encoding"), headers.get(b"content-length")))
        if problems:
            report.fail(what + ": " + "; ".join(problems))
            return
        stage = "the listing's body"
        read_chunked(c, DEADLINE, body)
        if bytes(body) != listing:
            missing = missing_entries(body)
            report.fail("%s: body of %d bytes differs from the listing's %d (%d entries missing)"
                        % (what, len(body), len(listing), len(missing)))
            return
        if c.buf:
            report.fail("%s: %d stray bytes after the last chunk: %r" % (what, len(c.buf), bytes(c.buf[:100])))
            return
        stage = "the next request's reply"
        c.send(request("/f.txt"))
        deadline = time.monotonic() + DEADLINE
        status, headers = read_head(c, deadline)
        reply = c.read_exact(int(headers.get(b"content-length", b"0")), deadline)
        problems = check_file_reply(status, headers, reply, "next reply")
        report.check(not problems, what, "; ".join(problems))
    except (Timeout, EOFError, ValueError, OSError) as e:
        report.fail("%s: %s after %d body bytes of %d: %s (unframed bytes held: %d, ending %r)"
                    % (what, stage, len(body), len(listing), e, len(c.buf), bytes(c.buf[-60:])))
    finally:
        c.close()


def http10_listing(report, listing):
    """The listing over HTTP/1.0: the body ends at the close and must be the
    whole listing, its closing text included."""
    what = "HTTP/1.0 listing of %d entries (%d bytes), close-delimited, read slowly" % (
        ENTRIES, len(listing))
    c = SlowConn(timeout=DEADLINE)
    try:
        c.send(request("/big/", version="HTTP/1.0"))
        deadline = time.monotonic() + DEADLINE
        status, headers = read_head(c, deadline)
        problems = []
        if status != b"HTTP/1.0 200 OK":
            problems.append("status %r" % status)
        if b"content-length" in headers or b"transfer-encoding" in headers:
            problems.append("framed: Content-Length %r, Transfer-Encoding %r"
                            % (headers.get(b"content-length"), headers.get(b"transfer-encoding")))
        c.read_until_close(DEADLINE)
        body = bytes(c.buf)
        if c.reset:
            problems.append("connection reset, not closed")
        if body != listing:
            problems.append("body of %d bytes, not the listing's %d (ends with the closing text: %s; "
                            "%d entries missing; last bytes %r)"
                            % (len(body), len(listing), body.endswith(b"</pre>\n"),
                               len(missing_entries(body)), body[-60:]))
        report.check(not problems, what, "; ".join(problems))
    except (Timeout, EOFError, ValueError, OSError) as e:
        report.fail("%s: %s after %d body bytes" % (what, e, len(c.buf)))
    finally:
        c.close()


def main():
    binary, work = sys.argv[1], sys.argv[2]
    report = Report()
    root = build_tree(work)
    listing = expected_listing()
    server = Server(binary, root, os.path.join(work, "server.log"), os.path.join(work, "pids"))
    if not server.ready():
        report.fail("server did not start: " + server.log_text())
        return report.finish("small TCP buffers")
    try:
        for count in (7, 16, 64):
            pipelined(report, count)
        chunked_listing(report, listing)
        http10_listing(report, listing)
        report.check(server.alive(), "server still running")
    finally:
        server.stop()
    return report.finish("small TCP buffers")


if __name__ == "__main__":
    sys.exit(main())

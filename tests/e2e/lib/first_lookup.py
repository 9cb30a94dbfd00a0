"""The first content-type lookup loads the system databases. The server runs
in a mount namespace of its own where the first globs file it tries is a named
pipe that this script holds: the loading waits on it until the script writes
the database and closes it.

While the loading waits, requests that need no lookup (a 404, a directory
redirect, a listing) must complete on more connections than the server has
loops, so that the loops of the held requests serve some of them. Then the
held requests must complete with the types of the database written.

Usage: first_lookup.py SERVEDIR WORK_DIR
The server's pid goes to WORK_DIR/pids for the caller's clean-up. Every wait
is on an event, with a guard time only to fail instead of hanging.
"""

import errno
import os
import socket
import sys
import time

from wire import Conn, Report, Server, Timeout, request, unexpected_log_lines, wait_for_port

CORES = os.cpu_count() or 1
GUARD = 10.0  # seconds: only for failing instead of hanging
CSS = b"body { color: black }\n"
FOO = b"foo data\n"
GLOBS = b"50:text/x-foo:*.foo\n"
LISTING = b'<pre>\n<a href="inner.txt">inner.txt</a>\n</pre>\n'


def make_tree(root):
    os.makedirs(os.path.join(root, "dir"))
    for name, data in (("style.css", CSS), ("page.foo", FOO), ("dir/inner.txt", b"inner\n")):
        with open(os.path.join(root, name), "wb") as f:
            f.write(data)


def start_server(work, root):
    """The binary with a named pipe as its first globs file, seen only in its
    own mount namespace; returns the server and the pipe's path."""
    mime = os.path.join(work, "mime")
    os.makedirs(mime)
    pipe = os.path.join(mime, "globs2")
    os.mkfifo(pipe, 0o600)
    script = os.path.join(work, "held-databases")
    with open(script, "w") as f:
        f.write('#!/bin/sh\n'
                'mount -t tmpfs tmpfs /usr/local/share || exit 9\n'
                'mkdir -p /usr/local/share/mime || exit 9\n'
                'mount --bind "%s" /usr/local/share/mime || exit 9\n'
                'exec "%s"\n' % (mime, BINARY))
    os.chmod(script, 0o755)
    server = Server("unshare", root, os.path.join(work, "server.log"), os.path.join(work, "pids"),
                    args=["-m", "--propagation", "private", script])
    return server, pipe


def open_writer(pipe, seconds):
    """The pipe's write end, once the loading has opened its read end (before
    that, a non-blocking open fails with ENXIO); None if it never does."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            return os.open(pipe, os.O_WRONLY | os.O_NONBLOCK)
        except OSError as e:
            if e.errno != errno.ENXIO:
                raise
        time.sleep(0.01)
    return None


def nothing_yet(conn):
    """No reply byte has arrived on the connection, and it is still open."""
    if conn.buf:
        return False
    conn.sock.settimeout(0)  # a look, not a wait
    try:
        conn.sock.recv(1, socket.MSG_PEEK)
        return False  # a byte, or the end of the stream
    except BlockingIOError:
        return True


def check_no_lookup_requests(rep):
    """More connections than loops, each asking for what needs no type."""
    asks = [("/missing", 404, None), ("/dir", 301, None), ("/dir/", 200, LISTING)]
    conns = [Conn(timeout=GUARD) for _ in range(2 * CORES + 2)]
    try:
        for c in conns:
            c.send(b"".join(request(path) for path, _, _ in asks))
        deadline = time.monotonic() + GUARD
        done = 0
        for i, c in enumerate(conns):
            try:
                replies = [c.read_reply(timeout=max(0.1, deadline - time.monotonic())) for _ in asks]
            except (OSError, EOFError, Timeout) as e:
                rep.fail("loading held: connection %d of %d gets no replies: %s" % (i + 1, len(conns), e))
                continue
            good = all(r.status == status and (body is None or r.body == body)
                       for r, (_, status, body) in zip(replies, asks))
            good = good and replies[1].get("Location") == "dir/"
            if rep.check(good, "loading held: connection %d: 404, redirect and listing" % (i + 1), repr(replies)):
                done += 1
        return done == len(conns)
    finally:
        for c in conns:
            c.close()


def first_lookup(rep, work, root):
    server, pipe = start_server(work, root)
    writer = None
    held = []
    try:
        if not rep.check(wait_for_port(5) and server.alive(), "serves"):
            return
        css = Conn(timeout=GUARD)
        held.append(css)
        css.send(request("/style.css"))
        writer = open_writer(pipe, GUARD)
        if not rep.check(writer is not None, "the first lookup opens the globs file"):
            return
        # A second lookup while the first one loads: it waits too.
        foo = Conn(timeout=GUARD)
        held.append(foo)
        foo.send(request("/page.foo"))

        check_no_lookup_requests(rep)
        rep.check(nothing_yet(css) and nothing_yet(foo), "the requests that need the types are still held")

        os.write(writer, GLOBS)
        os.close(writer)
        writer = None
        for conn, path, body, ctype in ((css, "/style.css", CSS, "text/css; charset=utf-8"),
                                        (foo, "/page.foo", FOO, "text/x-foo; charset=utf-8")):
            try:
                r = conn.read_reply()
                rep.check(r.status == 200 and r.body == body and r.get("Content-Type") == ctype,
                          "once loaded: %s gets its type" % path, repr(r))
            except (OSError, EOFError, Timeout) as e:
                rep.fail("once loaded: %s gets a reply: %s" % (path, e))
        bad = unexpected_log_lines(server.log_text(), [r"Listening on :10001"])
        rep.check(not bad, "nothing logged but the start-up line", "\n".join(bad[:3]))
    finally:
        # A held loading must not outlive the test.
        if writer is None:
            writer = open_writer(pipe, 0.1)
        if writer is not None:
            os.close(writer)
        for c in held:
            c.close()
        server.stop()


def main():
    global BINARY
    BINARY, work = sys.argv[1], sys.argv[2]
    rep = Report()
    root = os.path.join(work, "root")
    make_tree(root)
    try:
        first_lookup(rep, work, root)
    except (OSError, EOFError, Timeout) as e:
        rep.fail("unexpected client failure: %s" % e)
    return rep.finish("first lookup")


if __name__ == "__main__":
    sys.exit(main())

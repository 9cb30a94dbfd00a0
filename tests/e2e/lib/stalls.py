"""Slow storage stalls only the requests that wait on it: the real binary
serves a tree with the slow FUSE file system mounted at slow/, whose lookups
and reads block until this script lets them through.

    stalls.py SERVEDIR WORK SLOWFS_BINARY

1. One connection per worker loop and one more each ask for a file under
   slow/; the script waits until the file system reports every one of those
   lookups as blocked.
2. While they are blocked, more connections than there are loops (so every
   loop also serves some of them) fetch a page, a file whose type is sniffed
   and a directory listing elsewhere in the tree. Every reply must arrive,
   whole and right.
3. Lookups are let through; the script waits until each slow request's read
   is blocked, and step 2 runs again.
4. Reads are let through; each slow request's reply is checked byte for byte.

The script waits on the file system's events, never on a clock; the deadlines
only turn a hang into a failure.
"""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import slowfs  # noqa: E402
from wire import Conn, Report, Server, Timeout, request  # noqa: E402

GUARD = 15.0  # seconds; only so that a stalled server fails instead of hanging


def page():
    """A 1 KiB HTML page."""
    head = b"<!DOCTYPE html>\n<html><head><title>page</title></head><body>\n<p>"
    tail = b"</p>\n</body></html>\n"
    return head + (b"served while storage stalls " * 40)[: 1024 - len(head) - len(tail)] + tail


PAGE = page()
# The extension names no type: the first bytes decide it.
SNIFFED = b"%PDF-1.4\n" + b"% not a real document, only its signature\n" * 40
DOCS = ["alpha.txt", "beta.txt", "gamma.txt"]
LISTING = (b"<pre>\n" + b"".join(b'<a href="%s">%s</a>\n' % (n.encode(), n.encode()) for n in DOCS)
           + b'<a href="sub/">sub/</a>\n</pre>\n')

# (path, status, content type, body) of the requests that must not wait.
ELSEWHERE = [
    ("/page.html", 200, "text/html; charset=utf-8", PAGE),
    ("/report.qzx9", 200, "application/pdf", SNIFFED),
    ("/docs/", 200, "text/html; charset=utf-8", LISTING),
]


def make_tree(root):
    os.makedirs(os.path.join(root, "docs", "sub"))
    os.makedirs(os.path.join(root, "slow"))
    with open(os.path.join(root, "page.html"), "wb") as f:
        f.write(PAGE)
    with open(os.path.join(root, "report.qzx9"), "wb") as f:
        f.write(SNIFFED)
    for name in DOCS:
        with open(os.path.join(root, "docs", name), "wb") as f:
            f.write(name.encode() + b"\n")


def check_elsewhere(rep, loops, when):
    """Fetches every ELSEWHERE path on more connections than loops, all sent
    at once, and checks every reply."""
    count = max(8, 2 * loops + 2)
    conns = []
    for i in range(count):
        path = ELSEWHERE[i % len(ELSEWHERE)][0]
        try:
            c = Conn(timeout=GUARD)
            c.send(request(path))
            conns.append((c, i))
        except OSError as e:
            rep.fail("%s: connection %d for %s: %s" % (when, i, path, e))
    deadline = time.monotonic() + GUARD
    late = []
    for c, i in conns:
        path, status, ctype, body = ELSEWHERE[i % len(ELSEWHERE)]
        try:
            r = c.read_reply(timeout=max(0.1, deadline - time.monotonic()))
        except (Timeout, EOFError, OSError) as e:
            late.append("%s on connection %d (%s)" % (path, i, type(e).__name__))
            continue
        finally:
            c.close()
        rep.check(r.status == status and r.get("Content-Type") == ctype and r.body == body,
                  "%s: GET %s on connection %d answered" % (when, path, i), repr(r))
    if late:
        rep.fail("%s: %d of %d requests got no reply within %.0f s, stalled behind the slow "
                 "file system: %s" % (when, len(late), count, GUARD, ", ".join(late)))


def main():
    binary, work, fs_binary = sys.argv[1:4]
    rep = Report()
    root = os.path.join(work, "root")
    make_tree(root)
    mountpoint = os.path.join(root, "slow")
    pids = os.path.join(work, "pids")

    fs = slowfs.SlowFs(fs_binary, mountpoint, ["gate"], os.path.join(work, "slowfs.log"), pids)
    if not fs.wait_mounted():
        fs.stop()
        with open(os.path.join(work, "slowfs.log"), "rb") as f:
            print("SKIP: the slow file system could not be mounted: %s"
                  % f.read().decode("latin-1").strip())
        return 77
    server = Server(binary, root, os.path.join(work, "server.log"), pids)
    slow = []
    try:
        if not rep.check(server.ready(), "server listens"):
            return rep.finish("slow file system")
        loops = os.cpu_count() or 1
        # One blocked request per loop and one more: connections handed out in
        # turn give every loop one, and one loop two. A server that leaves the
        # waiting to blocking threads has them all waiting in the file system
        # at once, as long as it has that many threads (a few per core).
        count = min(loops + 1, slowfs.FILES)
        names = [slowfs.file_name(i) for i in range(count)]
        paths = ["/slow/" + slowfs.file_path(i) for i in range(count)]
        for path in paths:
            c = Conn(timeout=GUARD)
            c.send(request(path))
            slow.append(c)

        got = fs.wait_blocked("lookup", names, GUARD)
        rep.check(got == set(names), "all %d slow requests wait in their lookups" % len(names),
                  "only %s reached the file system within %.0f s; the rest wait behind a blocked loop"
                  % (sorted(got), GUARD))
        check_elsewhere(rep, loops, "lookups blocked")

        fs.open_gate("lookup")
        got = fs.wait_blocked("read", names, GUARD)
        rep.check(got == set(names), "all %d slow requests wait in their reads" % len(names),
                  "only %s within %.0f s" % (sorted(got), GUARD))
        check_elsewhere(rep, loops, "reads blocked")

        fs.open_gate()
        for i, (c, path) in enumerate(zip(slow, paths)):
            try:
                r = c.read_reply(timeout=GUARD)
            except (Timeout, EOFError, OSError) as e:
                rep.fail("GET %s: no reply once released (%s)" % (path, e))
                continue
            want = slowfs.content(i)
            rep.check(r.status_line == b"HTTP/1.1 200 OK"
                      and r.get("Content-Length") == str(slowfs.FILE_SIZE)
                      and r.get("Content-Type") == "text/plain; charset=utf-8"
                      and r.get("Last-Modified") == slowfs.LAST_MODIFIED and r.body == want,
                      "GET %s answered byte for byte once released" % path,
                      "%r (body %s the file's)" % (r, "equals" if r.body == want else "differs from"))
        rep.check(server.alive(), "server still running")
    finally:
        for c in slow:
            c.close()
        server.stop()
        fs.stop()
    return rep.finish("slow file system")


if __name__ == "__main__":
    sys.exit(main())

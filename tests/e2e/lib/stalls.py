"""Slow storage stalls only the requests that wait on it. The real binary
serves a tree in which the slow FUSE file system is mounted at slow/ while it
runs, twice:

- names never cached, lookups and then reads held still;
- names and attributes cached for minutes (looked up before anything is
  held, as a network file system keeps them), then opens held, then closes
  (the flush of a close), then status calls once the attributes expired.

    stalls.py SERVEDIR WORK SLOWFS_BINARY

For each stall:
1. More requests for files under slow/ than one file system's share of the
   server's blocking threads; the script waits until the file system reports
   a full share of them blocked (a server that makes the call on its loops
   shows no more than one per loop, and waits there).
2. While they are blocked, requests elsewhere in the tree complete whole: a
   page, a file whose type is sniffed (the first of them loads the type
   databases), a listing, and files whose pages were just dropped from
   memory; on keep-alive connections opened before the stall, which every
   loop holds (a loop that waits cannot hide behind another that accepts the
   new connections), and on new connections.
3. The operations are let through: every stuck request completes byte for
   byte.

Before, between and after the mounts, a path under slow/ is what the empty
mount point holds (nothing): the server finds the file system under a path
again whenever it changes. The server logs nothing but its start.

The script waits on the file system's events, never on a clock; the deadlines
only turn a hang into a failure.
"""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import slowfs  # noqa: E402
from wire import Conn, Report, Server, Timeout, request, unexpected_log_lines  # noqa: E402

GUARD = 10.0  # seconds; only so that a stalled server fails instead of hanging
# Threads one file system's queue of blocking calls may hold at once in the
# server (kBlockingLimits in sys/blocking_pool.h).
SHARE = 8
# Stuck requests in each stall: more than a share, fewer than the files.
STUCK = 24


def page():
    """A 1 KiB HTML page."""
    head = b"<!DOCTYPE html>\n<html><head><title>page</title></head><body>\n<p>"
    tail = b"</p>\n</body></html>\n"
    return head + (b"served while storage stalls " * 40)[: 1024 - len(head) - len(tail)] + tail


def lines(label, size):
    """size bytes of numbered lines."""
    text = b"".join(b"%s %08d\n" % (label, k) for k in range(size // 16 + 1))
    return text[:size]


PAGE = page()
# The extension names no type: the first bytes decide it.
SNIFFED = b"%PDF-1.4\n" + b"% not a real document, only its signature\n" * 40
DOCS = ["alpha.txt", "beta.txt", "gamma.txt"]
LISTING = (b"<pre>\n" + b"".join(b'<a href="%s">%s</a>\n' % (n.encode(), n.encode()) for n in DOCS)
           + b'<a href="sub/">sub/</a>\n</pre>\n')
# Files whose pages are dropped from memory before every check: read into
# the reply (small) or sent from the file (large) once a blocking thread of
# the tree's own file system brought them in.
COLD = {"cold-small.txt": lines(b"small", 8 * 1024), "cold-large.txt": lines(b"large", 256 * 1024)}

TEXT = "text/plain; charset=utf-8"
HTML = "text/html; charset=utf-8"
# (path, status, content type, body) of the requests that must not wait.
ELSEWHERE = [
    ("/page.html", 200, HTML, PAGE),
    ("/report.qzx9", 200, "application/pdf", SNIFFED),
    ("/docs/", 200, HTML, LISTING),
    ("/cold-small.txt", 200, TEXT, COLD["cold-small.txt"]),
    ("/cold-large.txt", 200, TEXT, COLD["cold-large.txt"]),
]
NOT_MOUNTED = "/slow/" + slowfs.file_path(0)


def make_tree(root):
    os.makedirs(os.path.join(root, "docs", "sub"))
    os.makedirs(os.path.join(root, "slow"))
    files = {"page.html": PAGE, "report.qzx9": SNIFFED}
    files.update(COLD)
    files.update({os.path.join("docs", n): n.encode() + b"\n" for n in DOCS})
    for name, content in files.items():
        with open(os.path.join(root, name), "wb") as f:
            f.write(content)


def drop_pages(root):
    """Written to disk, then dropped from the page cache."""
    for name in COLD:
        fd = os.open(os.path.join(root, name), os.O_RDONLY)
        try:
            os.fsync(fd)
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        finally:
            os.close(fd)


def left(deadline):
    return max(0.1, deadline - time.monotonic())


def check_reply(rep, conn, want, what, deadline=None):
    """Reads one reply (by the deadline) and checks it against (path,
    status, type, body); False when none came."""
    path, status, ctype, body = want
    try:
        r = conn.read_reply(timeout=left(deadline) if deadline else GUARD)
    except (Timeout, EOFError, OSError) as e:
        rep.fail("%s: GET %s got no reply within %.0f s (%s)" % (what, path, GUARD, type(e).__name__))
        return False
    rep.check(r.status == status and r.get("Content-Type") == ctype and r.body == body,
              "%s: GET %s answered" % (what, path), repr(r))
    return True


def check_elsewhere(rep, root, keep_alive, loops, when):
    """Fetches the ELSEWHERE paths on every keep-alive connection and on more
    new connections than loops, all sent at once, and checks every reply."""
    drop_pages(root)
    sent = []
    for i, c in enumerate(keep_alive):
        want = ELSEWHERE[i % len(ELSEWHERE)]
        c.send(request(want[0]))
        sent.append((c, want, "%s, keep-alive connection %d" % (when, i)))
    fresh = []
    for i in range(2 * loops + 2):
        want = ELSEWHERE[i % len(ELSEWHERE)]
        try:
            c = Conn(timeout=GUARD)
            c.send(request(want[0]))
        except OSError as e:
            rep.fail("%s: new connection %d for %s: %s" % (when, i, want[0], e))
            continue
        fresh.append(c)
        sent.append((c, want, "%s, new connection %d" % (when, i)))
    deadline = time.monotonic() + GUARD
    for c, want, what in sent:
        check_reply(rep, c, want, what, deadline)
    for c in fresh:
        c.close()


def check_not_mounted(rep, when):
    c = Conn(timeout=GUARD)
    try:
        c.send(request(NOT_MOUNTED))
        check_reply(rep, c, (NOT_MOUNTED, 404, TEXT, b"404 page not found\n"), when)
    finally:
        c.close()


def stuck_requests():
    """STUCK requests, each for a file of its own of the mount and on a
    connection of its own: [(connection, file index)]."""
    out = []
    for k in range(STUCK):
        c = Conn(timeout=GUARD)
        c.send(request("/slow/" + slowfs.file_path(k)))
        out.append((c, k))
    return out


def check_stuck_replies(rep, stuck, when):
    """Every stuck request's reply, byte for byte."""
    whole = 0
    deadline = time.monotonic() + GUARD
    for c, i in stuck:
        path = "/slow/" + slowfs.file_path(i)
        try:
            r = c.read_reply(timeout=left(deadline))
        except (Timeout, EOFError, OSError) as e:
            rep.fail("%s: GET %s got no reply (%s)" % (when, path, e))
            continue
        finally:
            c.close()
        want = slowfs.content(i)
        if (r.status_line == b"HTTP/1.1 200 OK" and r.get("Content-Length") == str(slowfs.FILE_SIZE)
                and r.get("Content-Type") == TEXT and r.get("Last-Modified") == slowfs.LAST_MODIFIED
                and r.body == want):
            whole += 1
        else:
            rep.fail("%s: GET %s: %r (body %s the file's)"
                     % (when, path, r, "equals" if r.body == want else "differs from"))
    rep.check(whole == len(stuck), "%s: all %d stuck requests answered byte for byte" % (when, len(stuck)))


def wait_share(rep, fs, kind, when):
    """Waits until the file system reports calls of the kind blocked for a
    share of files (each stuck request asks for a file of its own)."""
    got = fs.wait_blocked(kind, [slowfs.file_name(k) for k in range(STUCK)], GUARD, at_least=SHARE)
    return rep.check(len(got) >= SHARE, "%s: %d calls wait in the file system (%s)" % (when, SHARE, kind),
                     "only %d within %.0f s: the rest wait behind a blocked loop" % (len(got), GUARD))


def mount(rep, fs_binary, work, mountpoint, mode, log_name):
    fs = slowfs.SlowFs(fs_binary, mountpoint, mode, os.path.join(work, log_name), os.path.join(work, "pids"))
    if not fs.wait_mounted():
        fs.stop()
        with open(os.path.join(work, log_name), "rb") as f:
            rep.fail("the slow file system could not be mounted: %s" % f.read().decode("latin-1").strip())
        return None
    return fs


def uncached_stalls(rep, root, keep_alive, loops, fs):
    """Names never cached: lookups held, then reads."""
    stuck = stuck_requests()
    try:
        if wait_share(rep, fs, "lookup", "lookups held"):
            check_elsewhere(rep, root, keep_alive, loops, "lookups held")
        fs.open_gate("lookup")
        if wait_share(rep, fs, "read", "reads held"):
            check_elsewhere(rep, root, keep_alive, loops, "reads held")
        fs.open_gate()
        check_stuck_replies(rep, stuck, "lookups and reads let through")
    finally:
        for c, _ in stuck:
            c.close()


def cached_stalls(rep, root, keep_alive, loops, fs):
    """Names and attributes cached: opens held, then closes, then status
    calls once the attributes expired."""
    slowfs.warm(fs.mountpoint)

    rep.check(fs.hold("open"), "the file system holds its opens")
    stuck = stuck_requests()
    try:
        if wait_share(rep, fs, "open", "opens held"):
            check_elsewhere(rep, root, keep_alive, loops, "opens held")
        fs.open_gate()
        check_stuck_replies(rep, stuck, "opens let through")
    finally:
        for c, _ in stuck:
            c.close()

    # Files are closed once their replies are out; once a share of the
    # closes wait, so does the rest of the mount's work.
    rep.check(fs.hold("flush"), "the file system holds its closes")
    stuck = stuck_requests()
    try:
        if wait_share(rep, fs, "flush", "closes held"):
            check_elsewhere(rep, root, keep_alive, loops, "closes held")
        fs.open_gate()
        check_stuck_replies(rep, stuck, "closes let through")
    finally:
        for c, _ in stuck:
            c.close()

    rep.check(fs.hold("getattr"), "the file system holds its status calls")
    rep.check(fs.expire(), "the kernel's attributes expired")
    stuck = stuck_requests()
    try:
        if wait_share(rep, fs, "getattr", "status held"):
            check_elsewhere(rep, root, keep_alive, loops, "status held")
        fs.open_gate()
        check_stuck_replies(rep, stuck, "status let through")
    finally:
        for c, _ in stuck:
            c.close()


def main():
    binary, work, fs_binary = sys.argv[1:4]
    rep = Report()
    root = os.path.join(work, "root")
    make_tree(root)
    mountpoint = os.path.join(root, "slow")
    pids = os.path.join(work, "pids")
    reason = slowfs.unavailable(fs_binary)
    if reason:
        print("SKIP: " + reason)
        return 77

    server = Server(binary, root, os.path.join(work, "server.log"), pids)
    keep_alive = []
    fs = None
    try:
        if not rep.check(server.ready(), "server listens"):
            return rep.finish("slow file system")
        loops = os.cpu_count() or 1
        # Opened before any stall and shared out between the loops. Their
        # first request loads no content type: the first that does is made
        # while storage stalls.
        for i in range(2 * loops + 2):
            c = Conn(timeout=GUARD)
            c.send(request("/docs/"))
            check_reply(rep, c, ("/docs/", 200, HTML, LISTING), "before the stalls, keep-alive connection %d" % i)
            keep_alive.append(c)
        check_not_mounted(rep, "before any mount")

        fs = mount(rep, fs_binary, work, mountpoint, ["gate"], "slowfs-uncached.log")
        if fs:
            uncached_stalls(rep, root, keep_alive, loops, fs)
            fs.stop()
            fs = None
            check_not_mounted(rep, "after the first mount went")

        fs = mount(rep, fs_binary, work, mountpoint, ["gate", "slow=", "cache=600"], "slowfs-cached.log")
        if fs:
            cached_stalls(rep, root, keep_alive, loops, fs)
            fs.stop()
            fs = None
            check_not_mounted(rep, "after the second mount went")

        rep.check(server.alive(), "server still running")
        bad = unexpected_log_lines(server.log_text(), [r"Listening on :10001"])
        rep.check(not bad, "nothing logged but the start-up line", "\n".join(bad[:3]))
    finally:
        for c in keep_alive:
            c.close()
        server.stop()
        if fs:
            fs.stop()
    return rep.finish("slow file system")


if __name__ == "__main__":
    sys.exit(main())

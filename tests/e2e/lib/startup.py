"""The edges of the process: start-up with few descriptors or threads, a
working directory that cannot be opened or goes away, a soft descriptor limit
below the hard one, and a request whose handling ends abnormally.

Usage: startup.py SERVEDIR WORK_DIR
Each server it starts appends its pid to WORK_DIR/pids for the caller's
clean-up. Every outcome must be a log line: the server either serves or
writes its fatal line and exits with status 1, never an abort.
"""

import asyncio
import os
import re
import resource
import shutil
import sys

from faults import many_connections
from wire import (LOG_STAMP, Conn, Report, Server, Timeout, get, request, socket_count, unexpected_log_lines, wait_for_port,
                  wait_until)

HELLO = b"hello\n"
# A user id no other process on the machine runs as, so that a process-count
# limit counts only the server's own threads.
LONE_UID = 64123
CORES = os.cpu_count() or 1
FEWER_LOOPS = r"serving with \d+ of %d worker loops: %s"


def make_tree(path):
    os.makedirs(path)
    os.chmod(path, 0o755)
    # The files the many-connections exchange asks for.
    for name, data in (("f.txt", HELLO), ("r.bin", b"".join(b"%09d\n" % i for i in range(0, 10_000, 10)))):
        with open(os.path.join(path, name), "wb") as f:
            f.write(data)
        os.chmod(os.path.join(path, name), 0o644)


def check_served(rep, what, server):
    """The server listens and answers a file request."""
    if not rep.check(wait_for_port(5) and server.alive(), what + ": serves"):
        return False
    # Under the tightest limits the readiness probe's descriptor must be free
    # again before the request needs one for the file.
    wait_until(lambda: socket_count(server.pid) == 1, 5)
    try:
        r = get("/f.txt")
        return rep.check(r.status == 200 and r.body == HELLO, what + ": answers a request", repr(r))
    except (OSError, EOFError, Timeout) as e:
        return rep.fail("%s: answers a request: %s" % (what, e))


def check_fatal(rep, what, server, message):
    """The server wrote the start-up line and the fatal line, then exited 1."""
    status = server.exit_status()
    rep.check(status == 1, what + ": exit status 1", "status %r, log:\n%s" % (status, server.log_text()))
    bad = unexpected_log_lines(server.log_text(), [r"Listening on :10001", message])
    rep.check(not bad and re.search("^" + LOG_STAMP + message + "$", server.log_text(), re.M),
              what + ": the fatal log line and nothing else", server.log_text())


def start(work, name, root, **kwargs):
    return Server(BINARY, root, os.path.join(work, name + ".log"), os.path.join(work, "pids"), **kwargs)


def scarce_descriptors(rep, work, root):
    # The server holds four descriptors back for the listener, a connection,
    # its file and the accept call while its loops take theirs (two or three
    # each). Up to 8 no loop fits beside the standard streams and the root;
    # from 12 on, one does for certain; in between either outcome is sound.
    for nofile in range(4, 15):
        what = "%d descriptors" % nofile
        server = start(work, "nofile%d" % nofile, root, nofile=nofile)
        try:
            fatal = "start worker loop: too many open files"
            if nofile <= 8 or (nofile < 12 and server.exit_status(0.5) is not None):
                check_fatal(rep, what, server, fatal)
                continue
            if check_served(rep, what, server):
                allowed = [r"Listening on :10001", FEWER_LOOPS % (CORES, "too many open files")]
                bad = unexpected_log_lines(server.log_text(), allowed)
                rep.check(not bad, what + ": only the start-up and fewer-loops lines", server.log_text())
        finally:
            server.stop()


def scarce_threads(rep, work, root):
    # The process count limit counts the server's threads: with room for the
    # main thread alone no loop runs; with one more, one loop serves.
    for nproc in (1, 2):
        what = "a process limit of %d" % nproc
        server = start(work, "nproc%d" % nproc, root, user=LONE_UID,
                       rlimits={resource.RLIMIT_NPROC: (nproc, nproc)})
        try:
            if nproc == 1:
                check_fatal(rep, what, server, "start worker loop: resource temporarily unavailable")
                continue
            if check_served(rep, what, server) and CORES > 1:
                rep.check(re.search(FEWER_LOOPS % (CORES, "resource temporarily unavailable"),
                                    server.log_text()), what + ": says it serves with fewer loops",
                          server.log_text())
        finally:
            server.stop()


def closed_directory(rep, work):
    shut = os.path.join(work, "shut")
    make_tree(shut)
    os.chmod(shut, 0)
    server = start(work, "shut", shut, user=LONE_UID)
    try:
        check_fatal(rep, "a working directory it may not open", server, r"open \.: permission denied")
    finally:
        server.stop()


def deleted_directory(rep, work):
    # Deleted before the start: the directory stays open, empty for ever. A
    # script deletes its working directory, then becomes the server.
    gone = os.path.join(work, "gone-early")
    make_tree(gone)
    script = os.path.join(work, "delete-then-serve")
    with open(script, "w") as f:
        f.write('#!/bin/sh\nrm -rf "$PWD" || exit 9\nexec "%s"\n' % BINARY)
    os.chmod(script, 0o755)
    server = Server(script, gone, os.path.join(work, "gone-early.log"), os.path.join(work, "pids"))
    try:
        if check_served_missing(rep, "working directory deleted before the start", server):
            rep.check(server.alive(), "working directory deleted before the start: still running")
    finally:
        server.stop()

    # Deleted while serving.
    later = os.path.join(work, "gone-later")
    make_tree(later)
    server = start(work, "gone-later", later)
    try:
        if check_served(rep, "working directory deleted later", server):
            shutil.rmtree(later)
            check_served_missing(rep, "working directory deleted while serving", server)
            try:
                r = get("/")
                rep.check(r.status in (200, 404, 500), "deleted working directory: the root gets a reply",
                          repr(r))
            except (OSError, EOFError, Timeout) as e:
                rep.fail("deleted working directory: the root gets a reply: %s" % e)
            rep.check(server.alive(), "working directory deleted while serving: still running")
            bad = unexpected_log_lines(server.log_text(), [r"Listening on :10001",
                                                           r"http: error reading directory: .*"])
            rep.check(not bad, "deleted working directory: nothing logged but a listing error",
                      server.log_text())
    finally:
        server.stop()


def check_served_missing(rep, what, server):
    if not rep.check(wait_for_port(5) and server.alive(), what + ": serves"):
        return False
    try:
        r = get("/f.txt")
        return rep.check(r.status == 404 and r.body == b"404 page not found\n", what + ": 404", repr(r))
    except (OSError, EOFError, Timeout) as e:
        return rep.fail("%s: 404: %s" % (what, e))


def raised_soft_limit(rep, work, root):
    # A soft limit of 64 under a hard one of 4,096, as a shell hands down:
    # the server raises its own soft limit and holds 1,000 clients at once.
    server = start(work, "raised", root, rlimits={resource.RLIMIT_NOFILE: (64, 4096)})
    try:
        if not check_served(rep, "soft descriptor limit 64, hard 4096", server):
            return
        try:
            opened, held, good = asyncio.run(asyncio.wait_for(many_connections(1000, server.pid), 60))
        except asyncio.TimeoutError:
            rep.fail("1,000 concurrent clients: not done within 60 s")
            return
        rep.check(opened == 1000 and held and good == 1000,
                  "soft limit 64: 1,000 concurrent keep-alive clients all held and answered",
                  "%d opened, held at once: %s, %d answered correctly" % (opened, bool(held), good))
        bad = unexpected_log_lines(server.log_text(), [r"Listening on :10001"])
        rep.check(not bad, "soft limit 64: no back-off line", "\n".join(bad[:3]))
    finally:
        server.stop()


def abnormal_end(rep, work, root):
    # The content-type databases fault at the first lookup (the first globs
    # file is a directory: a read error), which ends that request's handling
    # abnormally. Its 100,000-byte body is read before the connection
    # closes, so the client sees the end of the stream, not a reset.
    script = os.path.join(work, "faulty-databases")
    with open(script, "w") as f:
        f.write('#!/bin/sh\n'
                'mount -t tmpfs tmpfs /usr/local/share || exit 9\n'
                'mkdir -p /usr/local/share/mime/globs2 || exit 9\n'
                'exec "%s"\n' % BINARY)
    os.chmod(script, 0o755)
    server = Server("unshare", root, os.path.join(work, "panic.log"), os.path.join(work, "pids"),
                    args=["-m", "--propagation", "private", script])
    try:
        if not rep.check(wait_for_port(5) and server.alive(), "faulty databases: serves"):
            return
        body = b"x" * 100_000
        c = Conn(timeout=10)
        try:
            c.send(request("/f.txt", method="POST", headers=["Content-Length: %d" % len(body)]) + body)
            rest = c.read_to_eof()
            rep.check(rest == b"" and not c.reset,
                      "handling ends abnormally: the 100,000-byte body is read, the stream ends without a reset",
                      "%d bytes, reset: %s" % (len(rest), c.reset))
        except (OSError, EOFError, Timeout) as e:
            rep.fail("handling ends abnormally: the stream ends without a reset: %s" % e)
        finally:
            c.close()
        rep.check(re.search("^" + LOG_STAMP + r"http: panic serving 127\.0\.0\.1:\d+: .*globs2",
                            server.log_text(), re.M), "handling ends abnormally: the panic line names the fault",
                  server.log_text()[:500])
        rep.check(server.alive(), "handling ends abnormally: the server goes on")
    finally:
        server.stop()


def main():
    global BINARY
    BINARY, work = sys.argv[1], sys.argv[2]
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    os.chmod(work, 0o755)  # so that the unprivileged user can reach the trees
    rep = Report()
    root = os.path.join(work, "root")
    make_tree(root)
    for section in (lambda: scarce_descriptors(rep, work, root), lambda: scarce_threads(rep, work, root),
                    lambda: closed_directory(rep, work), lambda: deleted_directory(rep, work),
                    lambda: raised_soft_limit(rep, work, root), lambda: abnormal_end(rep, work, root)):
        try:
            section()
        except (OSError, EOFError, Timeout) as e:
            rep.fail("unexpected client failure: %s" % e)
    return rep.finish("process edges")


if __name__ == "__main__":
    sys.exit(main())

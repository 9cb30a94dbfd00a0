"""Freshness under load: while several client processes hammer one file on
pipelined keep-alive connections, a checker replaces that file again and
again and, after each change, asks for it on connections that share the
server's loops with the hammering. Every reply to a request sent after a
change must show exactly the state that change left: the body, length, type
and Last-Modified of that version, 404 while the file is missing, 403 while
it is unreadable. A server that answered from a look at the file system made
before the change would show an older state.

Usage: freshness.py SERVEDIR WORK_DIR [--expect-stale]
With --expect-stale the verdict turns round: the run passes only if some
reply was not fresh (for a server built with a cache known to lie).
Each server it starts appends its pid to WORK_DIR/pids for the caller's
clean-up.
"""

import argparse
import email.utils
import multiprocessing
import os
import random
import selectors
import socket
import sys
import time

from wire import Conn, Report, Server, Timeout, request

NAME = "f"  # no extension: its type is sniffed from the content
MTIME_BASE = 1_600_000_000  # version k is stamped MTIME_BASE + k seconds

HAMMER_PROCESSES = 4
HAMMER_CONNECTIONS = 8  # per process
HAMMER_DEPTH = 4  # requests in flight on each hammering connection
CHECKER_CONNECTIONS = 6  # more than the loops, so each loop carries some
EARLY_REQUESTS = 2  # sent on each checker connection just before a change

MAX_ROUNDS = 4000
MAX_SECONDS = 30.0

FORBIDDEN = (403, b"403 Forbidden\n")
NOT_FOUND = (404, b"404 page not found\n")
GET = request("/" + NAME)


# --- the versions of the file ----------------------------------------------------------------

def body_of(version):
    """Content and size differ from one version to the next (37 and 6000
    share no factor, so 6000 consecutive versions all differ in size); odd
    versions sniff as PDF, even ones as text. Sizes run from a few dozen
    bytes to several KiB, both sides of what fits with a head in one send."""
    text = (b"%PDF-" if version % 2 else b"") + b"version %d\n" % version
    size = 40 + (version * 37) % 6000
    return text + b"." * (size - len(text) - 1) + b"\n"


def type_of(version):
    return "application/pdf" if version % 2 else "text/plain; charset=utf-8"


def last_modified_of(version):
    return email.utils.formatdate(MTIME_BASE + version, usegmt=True)


def write_body(fd, version):
    data = body_of(version)
    written = os.write(fd, data)
    assert written == len(data)


def create(path, version):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o644)
    try:
        write_body(fd, version)
    finally:
        os.close(fd)
    os.utime(path, (MTIME_BASE + version, MTIME_BASE + version))


def rewrite_in_place(path, version):
    fd = os.open(path, os.O_WRONLY | os.O_TRUNC | os.O_CLOEXEC)
    try:
        write_body(fd, version)
    finally:
        os.close(fd)
    os.utime(path, (MTIME_BASE + version, MTIME_BASE + version))


def rename_over(path, version):
    tmp = path + ".new"
    create(tmp, version)
    os.rename(tmp, path)


def delete_and_recreate(path, version):
    os.unlink(path)
    create(path, version)


# The changes in the order they are made, each with the state it leaves:
# ("file", version) for a new version, ("same", None) for the content of the
# version before, ("forbidden", None) or ("missing", None).
CHANGES = (
    ("rewritten in place", "file", rewrite_in_place),
    ("renamed over", "file", rename_over),
    ("deleted and recreated", "file", delete_and_recreate),
    ("mode 000", "forbidden", lambda path, _: os.chmod(path, 0o000)),
    ("mode back to 644", "same", lambda path, _: os.chmod(path, 0o644)),
    ("deleted", "missing", lambda path, _: os.unlink(path)),
    ("recreated", "file", create),
)


def expected_reply(state):
    """(status, body, headers that must match) of a state."""
    kind, version = state
    if kind == "forbidden":
        return FORBIDDEN + ({},)
    if kind == "missing":
        return NOT_FOUND + ({},)
    body = body_of(version)
    return (200, body, {"Content-Length": str(len(body)), "Content-Type": type_of(version),
                        "Last-Modified": last_modified_of(version)})


def matches(reply, state):
    status, body, headers = expected_reply(state)
    return (reply.status == status and reply.body == body
            and all(reply.get(n) == v for n, v in headers.items()))


def describe(reply):
    return "%d %s, %d bytes %r, Last-Modified %s" % (
        reply.status, reply.get("Content-Type"), len(reply.body), reply.body[:20],
        reply.get("Last-Modified"))


# --- the hammering clients -------------------------------------------------------------------

def hammer(index, stop, deadline, results):
    """Keeps HAMMER_DEPTH requests for the file in flight on each of its
    connections until told to stop or the deadline passes. Replies are only
    counted (by their status lines): while a file is rewritten in place a
    reply may legitimately come out torn or short, and the server then ends
    the connection, which is opened again."""
    sel = selectors.DefaultSelector()
    batch = GET * HAMMER_DEPTH
    marker = b"HTTP/1.1 "
    replies = reopened = 0
    conns = {}  # socket -> [replies outstanding, last bytes seen]

    def open_one():
        s = socket.create_connection(("127.0.0.1", 10001), timeout=10)
        s.sendall(batch)
        conns[s] = [HAMMER_DEPTH, b""]
        sel.register(s, selectors.EVENT_READ)

    try:
        for _ in range(HAMMER_CONNECTIONS):
            open_one()
        while not stop.is_set() and time.monotonic() < deadline:
            for key, _ in sel.select(timeout=0.5):
                s = key.fileobj
                try:
                    data = s.recv(1 << 16)
                except OSError:
                    data = b""
                if not data:
                    sel.unregister(s)
                    s.close()
                    del conns[s]
                    reopened += 1
                    open_one()
                    continue
                entry = conns[s]
                # A marker split between two reads is found in the joined
                # bytes; the tail kept is too short to hold a whole one.
                n = (entry[1] + data).count(marker)
                entry[1] = data[-(len(marker) - 1):]
                replies += n
                entry[0] -= n
                if entry[0] <= HAMMER_DEPTH // 2:
                    s.sendall(batch)
                    entry[0] += HAMMER_DEPTH
    except OSError as e:
        results.put((index, replies, reopened, "hammer %d: %s" % (index, e)))
        return
    finally:
        for s in conns:
            s.close()
    results.put((index, replies, reopened, None))


# --- the checker ----------------------------------------------------------------------------

class Checker:
    """The only writer of the file, and the client that judges the replies."""

    def __init__(self, path, seed):
        self.path = path
        self.version = 1
        self.state = ("file", 1)
        self.earlier = []  # every state the file was in before this one
        self.rng = random.Random(seed)
        self.conns = [Conn(timeout=10) for _ in range(CHECKER_CONNECTIONS)]
        self.checked = self.stale = self.wrong = 0
        self.reconnected = 0
        self.reports = []  # the first few faults, for the log

    def close(self):
        for c in self.conns:
            c.close()

    def change(self, round_no):
        what, kind, act = CHANGES[round_no % len(CHANGES)]
        if kind == "file":
            self.version += 1
        act(self.path, self.version)
        self.earlier.append(self.state)
        if kind == "same":
            kind = "file"
        self.state = (kind, self.version)
        return what

    def note(self, text):
        if len(self.reports) < 10:
            self.reports.append(text)

    def judge(self, reply, what):
        self.checked += 1
        if matches(reply, self.state):
            return
        if any(matches(reply, s) for s in self.earlier[-len(CHANGES):]):
            self.stale += 1
            kind = "stale"
        else:
            self.wrong += 1
            kind = "wrong"
        self.note("%s reply after the file was %s (now %s): %s" % (kind, what, self.state,
                                                                   describe(reply)))

    def round(self, round_no):
        # Requests sent just before the change keep the checker's connections
        # busy in the loop turn that makes it, so that the request sent after
        # it is read in that same turn; their replies may show either state.
        for c in self.conns:
            c.send(GET * EARLY_REQUESTS)
        for _ in range(self.rng.randrange(200)):
            pass
        what = self.change(round_no)
        for c in self.conns:
            c.send(GET)
        for i, c in enumerate(self.conns):
            try:
                for _ in range(EARLY_REQUESTS):
                    c.read_reply()
            except (EOFError, Timeout, OSError):
                # A reply cut short by the change (a file rewritten while it
                # was read) ends the connection, and the request after it with
                # it: that request is made again on a new connection, still
                # after the change.
                c.close()
                c = self.conns[i] = Conn(timeout=10)
                self.reconnected += 1
                c.send(GET)
            try:
                self.judge(c.read_reply(), what)
            except (EOFError, Timeout, OSError) as e:
                self.wrong += 1
                self.note("no whole reply after the file was %s: %s" % (what, e))
                c.close()
                self.conns[i] = Conn(timeout=10)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("work")
    parser.add_argument("--expect-stale", action="store_true")
    args = parser.parse_args()

    rep = Report()
    os.umask(0o022)
    os.chmod(args.work, 0o755)  # so that nobody can reach the tree
    root = os.path.join(args.work, "root")
    os.makedirs(root)
    path = os.path.join(root, NAME)
    create(path, 1)

    # As nobody, a file of mode 000 is unreadable to the server (to root it
    # would not be).
    server = Server(args.binary, root, os.path.join(args.work, "server.log"),
                    os.path.join(args.work, "pids"), user="nobody")
    if not rep.check(server.ready(), "server as nobody listens"):
        server.stop()
        return rep.finish("freshness under load")

    stop = multiprocessing.Event()
    results = multiprocessing.Queue()
    started = time.monotonic()
    deadline = started + MAX_SECONDS
    hammers = [multiprocessing.Process(target=hammer, args=(i, stop, deadline + 5, results))
               for i in range(HAMMER_PROCESSES)]
    for h in hammers:
        h.start()
    checker = None
    rounds = 0
    try:
        time.sleep(0.5)  # the hammering is under way before the first change
        checker = Checker(path, seed=os.getpid())
        while rounds < MAX_ROUNDS and time.monotonic() < deadline:
            checker.round(rounds)
            rounds += 1
            if args.expect_stale and checker.stale + checker.wrong:
                break
    except OSError as e:
        rep.fail("checker: %s" % e)
    finally:
        stop.set()
        loads = []
        for _ in hammers:
            try:
                loads.append(results.get(timeout=15))
            except Exception:  # queue.Empty: a hammer that never reported
                break
        for h in hammers:
            h.join(5)
            if h.is_alive():
                h.kill()
        if checker:
            checker.close()
    took = time.monotonic() - started

    print("%d rounds in %.1f s: %d replies checked, %d stale, %d wrong, %d connections "
          "made again after a cut reply" % (rounds, took, checker.checked if checker else 0,
                                            checker.stale if checker else 0,
                                            checker.wrong if checker else 0,
                                            checker.reconnected if checker else 0), flush=True)
    for line in (checker.reports if checker else []):
        print("  " + line, flush=True)

    rep.check(len(loads) == HAMMER_PROCESSES and all(err is None for _, _, _, err in loads),
              "every hammering process ran to the end", repr(loads))
    total = sum(n for _, n, _, _ in loads)
    print("hammering: %d replies (%.0f/s), %d connections opened again" % (
        total, total / took, sum(r for _, _, r, _ in loads)), flush=True)
    rep.check(all(n > 0 for _, n, _, _ in loads) and total >= rounds,
              "the file was hammered throughout", "%d replies for %d rounds" % (total, rounds))
    rep.check(rounds >= 100, "enough rounds to judge", "%d rounds" % rounds)
    faults = (checker.stale + checker.wrong) if checker else 0
    if args.expect_stale:
        rep.check(faults > 0, "a cache that lies is caught", "every reply was fresh")
    else:
        rep.check(checker is not None and faults == 0 and checker.checked > 0,
                  "every reply after a change shows that change",
                  "%d of %d replies not fresh" % (faults, checker.checked if checker else 0))
    rep.check(server.alive(), "server still running", server.log_text()[:2000])
    server.stop()
    return rep.finish("freshness under load")


if __name__ == "__main__":
    sys.exit(main())

"""Freshness under load: while several client processes hammer one file on
pipelined keep-alive connections, a writer replaces that file again and
again: rewritten in place, renamed over, deleted and recreated, its mode
changed to 000 and back, deleted and created anew. Every reply to a request
sent after a change must show that change or a later one: the body, length,
type and Last-Modified of one version, 404 while the file is missing, 403
while it is unreadable. A server that answered from a look at the file
system made before the change would show an older state.

Two kinds of client judge the replies:
- the checker, the only writer: after each change it completes a request
  for the file on each of its connections (begun before the change) and must
  get exactly the state it just made;
- the hammering processes: the writer publishes the number of each change
  once it is complete, and each batch of requests is stamped with the number
  read just before it was sent. A reply that is exactly an older state than
  its stamp is stale. Replies in flight while a file is written may come
  out torn (status of one moment, content of another): they match no state,
  and are allowed only while a write may have been under way.

Usage: freshness.py SERVEDIR WORK_DIR [--expect-stale]
With --expect-stale the verdict turns round: the run passes only if some
reply was stale or wrong (for a server built with a cache known to lie).
Each server it starts appends its pid to WORK_DIR/pids for the caller's
clean-up.
"""

import argparse
import email.utils
import functools
import multiprocessing
import os
import random
import re
import selectors
import socket
import sys
import time

from wire import Conn, Report, Server, Timeout, request

NAME = "f"  # no extension: its type is sniffed from the content
MTIME_BASE = 1_600_000_000  # version k is stamped MTIME_BASE + k seconds

# Many connections that always have a request ready make the server's loop
# turns long: the window in which a result kept too long can show.
HAMMER_PROCESSES = 4
HAMMER_CONNECTIONS = 32  # per process
HAMMER_DEPTH = 8  # requests in flight on each hammering connection
CHECKER_CONNECTIONS = 8  # more than the loops, so each loop carries some
# The pause between the checker's first part of a request and the change:
# spread from 0.1 to 10 ms (evenly on a log scale) to meet turns of any length.
PAUSE_SHORTEST = 0.0001
PAUSE_LONGEST = 0.01

MAX_ROUNDS = 2000
MIN_ROUNDS = 100  # fewer would not judge the server
MAX_SECONDS = 30.0  # rounds go on after it only until MIN_ROUNDS are done
MAX_SECONDS_FOR_MIN_ROUNDS = 90.0  # a slow build on a loaded machine
MAX_HAMMER_READS = 10_000_000  # per hammering process
MAX_REOPENED = 10_000

FORBIDDEN = (403, b"403 Forbidden\n")
NOT_FOUND = (404, b"404 page not found\n")
GET = request("/" + NAME)


# --- the versions of the file and the states it goes through ------------------------------------

def body_of(version):
    """Content and size differ from one version to the next (37 and 6000
    share no factor, so 6000 consecutive versions all differ in size); odd
    versions sniff as PDF, even ones as text. Sizes run from a few dozen
    bytes to several KiB, both sides of what fits with a head in one send."""
    text = (b"%PDF-" if version % 2 else b"") + b"version %d\n" % version
    size = 40 + (version * 37) % 6000
    return text + b"." * (size - len(text) - 1) + b"\n"


VERSION_RE = re.compile(rb"(?:%PDF-)?version (\d+)\n")


def type_of(version):
    return "application/pdf" if version % 2 else "text/plain; charset=utf-8"


def last_modified_of(version):
    return email.utils.formatdate(MTIME_BASE + version, usegmt=True)


def stamp(fd, version):
    os.write(fd, body_of(version))
    os.utime(fd, (MTIME_BASE + version, MTIME_BASE + version))


def create(path, version):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o644)
    try:
        stamp(fd, version)
    finally:
        os.close(fd)


# Each change prepares what it can and returns the step that makes it, so
# that the change itself is quick: a few system calls.

def rewrite_in_place(path, version):
    fd = os.open(path, os.O_WRONLY | os.O_CLOEXEC)

    def act():
        try:
            os.ftruncate(fd, 0)
            stamp(fd, version)
        finally:
            os.close(fd)
    return act


def rename_over(path, version):
    tmp = path + ".new"
    create(tmp, version)
    return lambda: os.rename(tmp, path)


def delete_and_recreate(path, version):
    def act():
        os.unlink(path)
        create(path, version)
    return act


# A file being written passes through states no reply can match exactly:
# empty, or the new content with the time of writing.
TORN = ("torn", None)

# The changes in the order they are made, with the state each leaves (a new
# version "file", the version before "same", "forbidden" or "missing") and
# the states the file passes through while the change is under way.
CHANGES = (
    ("rewritten in place", "file", rewrite_in_place, (TORN,)),
    ("renamed over", "file", rename_over, ()),
    ("deleted and recreated", "file", delete_and_recreate, (("missing", None), TORN)),
    ("mode 000", "forbidden", lambda path, _: lambda: os.chmod(path, 0o000), ()),
    ("mode back to 644", "same", lambda path, _: lambda: os.chmod(path, 0o644), ()),
    ("deleted", "missing", lambda path, _: lambda: os.unlink(path), ()),
    ("recreated", "file", lambda path, version: lambda: create(path, version), (TORN,)),
)


def state_sequence(rounds):
    """STATES[i]: the state after i changes, as (kind, version)."""
    states = [("file", 1)]
    version = 1
    for r in range(rounds):
        kind = CHANGES[r % len(CHANGES)][1]
        if kind == "file":
            version += 1
        states.append(("file" if kind == "same" else kind, version))
    return states


STATES = state_sequence(MAX_ROUNDS)
# The numbers of the changes after which each state holds (forbidden and
# missing by kind alone), and of those during which it shows for a moment.
STATE_INDICES = {}
PASSING_INDICES = {}
for _i, _s in enumerate(STATES):
    STATE_INDICES.setdefault(_s if _s[0] == "file" else (_s[0], None), []).append(_i)
    for _p in CHANGES[(_i - 1) % len(CHANGES)][3] if _i > 0 else ():
        PASSING_INDICES.setdefault(_p, []).append(_i)


@functools.lru_cache(maxsize=None)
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


def matches(status, get, body, state):
    """Whether a reply (status, header lookup, body) is exactly a state."""
    want_status, want_body, headers = expected_reply(state)
    return (status == want_status and body == want_body
            and all(get(n) == v for n, v in headers.items()))


def identify(status, get, body):
    """The state a reply is exactly, or TORN."""
    if status == 200:
        m = VERSION_RE.match(body)
        state = ("file", int(m.group(1))) if m else None
    else:
        state = {403: ("forbidden", None), 404: ("missing", None)}.get(status)
    return state if state is not None and matches(status, get, body, state) else TORN


def held_between(state, first, last):
    """Whether the state held after one of the changes numbered first to last."""
    return any(first <= i <= last for i in STATE_INDICES.get(state, ()))


def fresh_for(state, sent_after, last):
    """Whether a reply showing this state may answer a request sent after
    change sent_after was complete, when changes up to last have begun: the
    state held after one of them, or showed while a later one was under way."""
    return (held_between(state, sent_after, last)
            or any(sent_after < i <= last for i in PASSING_INDICES.get(state, ())))


def describe(status, get, body):
    return "%d %s, %d bytes %r, Last-Modified %s" % (status, get("Content-Type"), len(body), body[:20],
                                                      get("Last-Modified"))


# --- the hammering clients -------------------------------------------------------------------

class Replies:
    """Cuts replies out of the bytes of one connection."""

    HEAD_END = b"\r\n\r\n"
    LENGTH_RE = re.compile(rb"\r\nContent-Length: (\d+)\r\n", re.I)

    def __init__(self):
        self.buf = bytearray()

    def take(self):
        """The next whole reply as (status, head, body), or None."""
        end = self.buf.find(self.HEAD_END)
        if end < 0:
            return None
        head = bytes(self.buf[:end + 2])
        m = self.LENGTH_RE.search(head + b"\r\n")
        n = int(m.group(1)) if m else 0
        total = end + 4 + n
        if len(self.buf) < total:
            return None
        body = bytes(self.buf[end + 4:total])
        del self.buf[:total]
        return int(head[9:12]), head, body


def header_lookup(head):
    def get(name):
        m = re.search(rb"\r\n" + name.encode() + rb": ([^\r]*)\r\n", head, re.I)
        return m.group(1).decode("latin-1") if m else None
    return get


def hammer(index, published, found, stop, deadline, results, under_way):
    """Keeps HAMMER_DEPTH requests for the file in flight on each of its
    connections until told to stop or the deadline passes, and judges each
    reply against the number of changes published before its request left.
    A reply cut short (a file rewritten while it was sent) ends the
    connection; a new one is opened. under_way is released once, at the
    first reply (or when the hammer ends without one)."""
    told = False

    def tell():
        nonlocal told
        if not told:
            told = True
            under_way.release()

    sel = selectors.DefaultSelector()
    batch = GET * HAMMER_DEPTH
    out = dict(index=index, replies=0, reopened=0, faults=0, torn=0, samples=[], error=None)
    conns = {}  # socket -> (Replies, [published number for each request in flight])

    def send_batch(s, pending):
        pending.extend([published.value] * HAMMER_DEPTH)
        s.sendall(batch)

    def open_one():
        s = socket.create_connection(("127.0.0.1", 10001), timeout=10)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        conns[s] = (Replies(), [])
        send_batch(s, conns[s][1])
        sel.register(s, selectors.EVENT_READ)

    try:
        for _ in range(HAMMER_CONNECTIONS):
            open_one()
        for _ in range(MAX_HAMMER_READS):
            if stop.is_set() or time.monotonic() >= deadline:
                break
            for key, _ in sel.select(timeout=0.5):
                s = key.fileobj
                replies, pending = conns[s]
                try:
                    data = s.recv(1 << 18)
                except OSError:
                    data = b""
                if not data:
                    sel.unregister(s)
                    s.close()
                    del conns[s]
                    out["reopened"] += 1
                    if out["reopened"] > MAX_REOPENED:
                        raise OSError("the server ended %d connections" % out["reopened"])
                    open_one()
                    continue
                replies.buf += data
                while pending:
                    r = replies.take()
                    if r is None:
                        break
                    sent_after = pending.pop(0)
                    status, head, body = r
                    get = header_lookup(head)
                    out["replies"] += 1
                    tell()
                    state = identify(status, get, body)
                    # The change under way, not yet published, may show too.
                    if fresh_for(state, sent_after, published.value + 1):
                        out["torn"] += state == TORN
                        continue
                    out["faults"] += 1
                    found.value = 1
                    if len(out["samples"]) < 3:
                        out["samples"].append("hammer %d: %s reply to a request sent after change %d "
                                              "(%s): %s" % (index, "wrong" if state == TORN else "stale",
                                                            sent_after, STATES[sent_after],
                                                            describe(status, get, body)))
                if len(pending) <= HAMMER_DEPTH // 2:
                    send_batch(s, pending)
    except OSError as e:
        out["error"] = "hammer %d: %s" % (index, e)
    finally:
        tell()
        for s in conns:
            s.close()
    results.put(out)


# --- the checker ----------------------------------------------------------------------------

class Checker:
    """The only writer of the file, and the client that judges the replies
    to its own requests."""

    def __init__(self, path, published, seed):
        self.path = path
        self.published = published
        self.rng = random.Random(seed)
        self.conns = [self.connect() for _ in range(CHECKER_CONNECTIONS)]
        self.checked = self.stale = self.wrong = 0
        self.reports = []  # the first few faults, for the log

    @staticmethod
    def connect():
        c = Conn(timeout=10)
        # Each part of a request leaves at once, never held back for the
        # acknowledgement of the part before.
        c.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return c

    def close(self):
        for c in self.conns:
            c.close()

    def note(self, text):
        if len(self.reports) < 10:
            self.reports.append(text)

    def judge(self, reply, index, what):
        self.checked += 1
        if matches(reply.status, reply.get, reply.body, STATES[index]):
            return
        state = identify(reply.status, reply.get, reply.body)
        if state != TORN and held_between(state, 0, index - 1):
            self.stale += 1
            kind = "stale"
        else:
            self.wrong += 1
            kind = "wrong"
        self.note("%s reply after the file was %s (now %s): %s" % (
            kind, what, STATES[index], describe(reply.status, reply.get, reply.body)))

    def round(self, round_no):
        what, _, prepare, _ = CHANGES[round_no % len(CHANGES)]
        index = round_no + 1
        act = prepare(self.path, STATES[index][1])
        # Each request is sent but for its last two bytes before the change
        # and completed after it. The server learns of the connection's bytes
        # before the change and may take in the rest later in a turn that
        # looked at the file before the change: a request received whole only
        # then must not use that look. The pause moves the change about within
        # the turns.
        for c in self.conns:
            c.send(GET[:-2])
        pause = time.perf_counter() + PAUSE_SHORTEST * (PAUSE_LONGEST / PAUSE_SHORTEST) ** self.rng.random()
        while time.perf_counter() < pause:
            pass
        act()
        self.published.value = index
        for c in self.conns:
            c.send(GET[-2:])
        for i, c in enumerate(self.conns):
            try:
                self.judge(c.read_reply(), index, what)
            except (EOFError, Timeout, OSError) as e:
                self.wrong += 1
                self.note("no whole reply after the file was %s: %s" % (what, e))
                c.close()
                self.conns[i] = self.connect()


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

    published = multiprocessing.RawValue("i", 0)  # changes complete so far
    found = multiprocessing.RawValue("i", 0)  # set by a hammer that saw a stale reply
    stop = multiprocessing.Event()
    under_way = multiprocessing.Semaphore(0)  # one release per hammer, at its first reply
    results = multiprocessing.Queue()
    started = time.monotonic()
    deadline = started + MAX_SECONDS
    last_deadline = started + MAX_SECONDS_FOR_MIN_ROUNDS
    hammers = [multiprocessing.Process(target=hammer, args=(i, published, found, stop, last_deadline + 5,
                                                                     results, under_way))
               for i in range(HAMMER_PROCESSES)]
    for h in hammers:
        h.start()
    checker = None
    rounds = 0
    try:
        # The hammering is under way before the first change.
        for _ in hammers:
            under_way.acquire(timeout=10)
        checker = Checker(path, published, seed=os.getpid())
        while rounds < MAX_ROUNDS:
            now = time.monotonic()
            if now >= last_deadline or (now >= deadline and rounds >= MIN_ROUNDS):
                break
            checker.round(rounds)
            rounds += 1
            if args.expect_stale and (found.value or checker.stale or checker.wrong):
                break  # caught: the rest would only confirm it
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

    checked, stale, wrong = (checker.checked, checker.stale, checker.wrong) if checker else (0, 0, 0)
    print("checker: %d rounds in %.1f s, %d replies checked, %d stale, %d wrong" % (
        rounds, took, checked, stale, wrong), flush=True)
    for line in (checker.reports if checker else []):
        print("  " + line, flush=True)
    total = sum(x["replies"] for x in loads)
    hammer_faults = sum(x["faults"] for x in loads)
    print("hammering: %d replies (%.0f/s), %d stale or wrong, %d torn by a write in flight, "
          "%d connections opened again" % (total, total / took, hammer_faults,
                                           sum(x["torn"] for x in loads),
                                           sum(x["reopened"] for x in loads)), flush=True)
    for x in loads:
        for line in x["samples"]:
            print("  " + line, flush=True)

    rep.check(len(loads) == HAMMER_PROCESSES and all(x["error"] is None for x in loads),
              "every hammering process ran to the end", "; ".join(str(x["error"]) for x in loads))
    rep.check(all(x["replies"] > 0 for x in loads) and total >= rounds,
              "the file was hammered throughout", "%d replies for %d rounds" % (total, rounds))
    faults = stale + wrong + hammer_faults
    if args.expect_stale:
        rep.check(faults > 0, "a cache that lies is caught", "every reply was fresh")
    else:
        rep.check(rounds >= MIN_ROUNDS, "enough rounds to judge", "%d rounds" % rounds)
        rep.check(checked > 0 and faults == 0, "every reply after a change shows that change or a later one",
                  "%d stale or wrong" % faults)
    rep.check(server.alive(), "server still running", server.log_text()[:2000])
    server.stop()
    return rep.finish("freshness under load")


if __name__ == "__main__":
    sys.exit(main())

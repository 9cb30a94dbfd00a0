"""How a stop signal ends the server. As the first process of a PID namespace
(a container's entry point) the kernel would ignore SIGTERM, SIGINT and
SIGHUP, so there the server ends on them by itself, at once, with exit status
128 + the signal's number; as any other process it installs nothing and the
signal itself ends it. Either way a reply in progress is cut, not finished,
and nothing is logged.

Usage: signals.py SERVEDIR WORK_DIR
Each process it starts appends its pid to WORK_DIR/pids for the caller's
clean-up.
"""

import os
import signal
import socket
import sys
import time

from wire import HOST, PORT, Report, Server, unexpected_log_lines, wait_for_port

BIG = 16 << 20  # far more than the socket buffers hold between the two ends
SIGNALS = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)


def make_tree(path):
    os.makedirs(path)
    with open(os.path.join(path, "big.bin"), "wb") as f:
        f.truncate(BIG)


def children(pid):
    with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
        return [int(p) for p in f.read().split()]


def namespace_pids(pid):
    """The process's pids, outermost namespace first."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("NSpid:"):
                return [int(p) for p in line.split()[1:]]
    return []


def start_reply(rep, what):
    """A connection whose reply has begun and then stalls: the client asks for
    a large file with a small receive window and reads only the start."""
    c = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    c.settimeout(5)
    c.connect((HOST, PORT))
    c.sendall(b"GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n")
    first = c.recv(4096)
    rep.check(first.startswith(b"HTTP/1.1 200 "), what + ": a reply of the large file begins", repr(first[:40]))
    return c, len(first)


def received_until_end(c, received):
    """Reads until the server's end closes the connection; None if it stays
    open for 5 s."""
    deadline = time.monotonic() + 5
    try:
        while time.monotonic() < deadline:
            data = c.recv(1 << 16)
            if not data:
                return received
            received += len(data)
    except ConnectionResetError:
        return received
    except socket.timeout:
        pass
    finally:
        c.close()
    return None


def stop(rep, what, server, target, sig, expected):
    """Sends sig to pid target while a reply is in progress; the process ends
    within 1 s with the expected status (negative: ended by that signal), the
    reply is cut, and the start-up line is the whole log."""
    c, received = start_reply(rep, what)
    os.kill(target, sig)
    status = server.exit_status(1.0)
    rep.check(status == expected, "%s: ends within 1 s with status %s" % (what, expected), "status %r" % status)
    got = received_until_end(c, received)
    rep.check(got is not None and got < BIG, what + ": the reply in progress is cut",
              "%r of %d body bytes and head" % (got, BIG))
    bad = unexpected_log_lines(server.log_text(), [r"Listening on :10001"])
    rep.check(not bad, what + ": nothing logged but the start-up line", "\n".join(bad))


def as_first_process(rep, work, root, sig):
    what = "PID 1, %s" % sig.name
    server = Server("unshare", root, os.path.join(work, "pid1-%s.log" % sig.name), os.path.join(work, "pids"),
                    args=["--pid", "--fork", "--mount-proc", BINARY])
    inner = None
    try:
        if not rep.check(wait_for_port(5) and server.alive(), what + ": serves", server.log_text()):
            return
        # unshare forks the server into the new namespace and passes its exit
        # status on; the signal goes to the server itself.
        inner = children(server.pid)[0]
        with open(os.path.join(work, "pids"), "a") as f:
            f.write("%d\n" % inner)
        if not rep.check(namespace_pids(inner)[-1:] == [1], what + ": the server is its namespace's first process",
                         repr(namespace_pids(inner))):
            return
        stop(rep, what, server, inner, sig, 128 + sig)
    finally:
        # A first process that ignores the signal ends only by SIGKILL.
        if server.alive() and inner is not None:
            os.kill(inner, signal.SIGKILL)
        server.stop()


def as_other_process(rep, work, root, sig):
    what = "ordinary process, %s" % sig.name
    server = Server(BINARY, root, os.path.join(work, "plain-%s.log" % sig.name), os.path.join(work, "pids"))
    try:
        if rep.check(wait_for_port(5) and server.alive(), what + ": serves", server.log_text()):
            stop(rep, what, server, server.pid, sig, -sig)
    finally:
        server.stop()


def main():
    global BINARY
    BINARY, work = sys.argv[1], sys.argv[2]
    rep = Report()
    root = os.path.join(work, "root")
    make_tree(root)
    for sig in SIGNALS:
        for case in (as_first_process, as_other_process):
            try:
                case(rep, work, root, sig)
            except (OSError, IndexError) as e:
                rep.fail("%s, %s: unexpected failure: %r" % (case.__name__, sig.name, e))
    return rep.finish("stop signals")


if __name__ == "__main__":
    sys.exit(main())

"""Every listing reads the whole directory, whatever the directory's mode:
requests of one turn share one look at a directory, and a directory that
may be read but not searched (mode 444) cannot be opened again through
itself, so its listings read the look's one descriptor.

    listing.py SERVEDIR WORK

The server runs as nobody in a tree it may search, with the directory
"names" of mode 444 holding ENTRIES files. Each round opens CLIENTS
connections, then sends GET /names/ on all of them at once and reads every
reply: each must list every entry. A directory it may search (mode 755)
runs the same rounds beside it.
"""

import os
import pwd
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wire import Conn, Report, Server, Timeout, request, unexpected_log_lines  # noqa: E402

CLIENTS = 16
ROUNDS = 40
ENTRIES = 20
GUARD = 10.0  # seconds for one round's replies: only so that a hang fails


def names():
    return ["entry-%02d.txt" % i for i in range(ENTRIES)]


LISTING = (b"<pre>\n" + b"".join(b'<a href="%s">%s</a>\n' % (n.encode(), n.encode()) for n in names())
           + b"</pre>\n")


def make_tree(root):
    nobody = pwd.getpwnam("nobody")
    for directory, mode in (("names", 0o444), ("open", 0o755)):
        d = os.path.join(root, directory)
        os.makedirs(d)
        for n in names():
            with open(os.path.join(d, n), "wb") as f:
                f.write(n.encode())
        os.chown(d, nobody.pw_uid, nobody.pw_gid)
        os.chmod(d, mode)


def rounds(rep, path):
    """ROUNDS rounds of CLIENTS simultaneous requests for path; checks that
    every reply lists every entry."""
    whole = 0
    wrong = []
    for k in range(ROUNDS):
        conns = [Conn(timeout=GUARD) for _ in range(CLIENTS)]
        try:
            head = request(path)
            for c in conns:
                c.send(head)
            deadline = time.monotonic() + GUARD
            for i, c in enumerate(conns):
                try:
                    r = c.read_reply(timeout=max(0.1, deadline - time.monotonic()))
                except (Timeout, EOFError, OSError) as e:
                    wrong.append("round %d, client %d: no reply (%s)" % (k, i, type(e).__name__))
                    continue
                if r.status == 200 and r.body == LISTING:
                    whole += 1
                else:
                    wrong.append("round %d, client %d: %r" % (k, i, r))
        finally:
            for c in conns:
                c.close()
    total = ROUNDS * CLIENTS
    rep.check(whole == total, "GET %s: all %d replies list every entry" % (path, total),
              "%d of %d did not; first: %s" % (len(wrong), total, "; ".join(wrong[:3])))


def main():
    binary, work = sys.argv[1], sys.argv[2]
    rep = Report()
    root = os.path.join(work, "root")
    make_tree(root)
    os.chmod(work, 0o755)  # so that nobody can reach the tree
    server = Server(binary, root, os.path.join(work, "server.log"), os.path.join(work, "pids"), user="nobody")
    try:
        if not rep.check(server.ready(), "server as nobody listens"):
            return rep.finish("listing")
        rounds(rep, "/names/")
        rounds(rep, "/open/")
        rep.check(server.alive(), "server still running")
        bad = unexpected_log_lines(server.log_text(), [r"Listening on :10001"])
        rep.check(not bad, "nothing logged but the start-up line", "\n".join(bad[:3]))
    finally:
        server.stop()
    return rep.finish("listing")


if __name__ == "__main__":
    sys.exit(main())

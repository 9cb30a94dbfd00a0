"""Raw HTTP/1.x over TCP for the end-to-end suites: send exact bytes, read
replies with their framing, watch how the server ends a connection, and run
the server binary under a chosen descriptor limit or user.

Every wait has a deadline; nothing here loops without a bound.
"""

import os
import re
import signal
import socket
import subprocess
import sys
import time

HOST = "127.0.0.1"
PORT = 10001

# Header text every raw refusal carries between its status line and body.
REFUSAL_HEADERS = (b"\r\nContent-Type: text/plain; charset=utf-8\r\n"
                   b"Connection: close\r\n\r\n")

DATE_RE = re.compile(rb"^[A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT$")


def refusal(status_line, body):
    """The exact bytes of a raw refusal: status line, shared headers, body."""
    return b"HTTP/1.1 " + status_line + REFUSAL_HEADERS + body


class Report:
    """Prints ok/FAIL lines and counts failures."""

    def __init__(self):
        self.failures = 0

    def ok(self, what):
        print("ok: " + what, flush=True)

    def fail(self, what):
        print("FAIL: " + what, flush=True)
        self.failures += 1

    def check(self, cond, what, detail=""):
        if cond:
            self.ok(what)
        else:
            self.fail(what + (": " + detail if detail else ""))
        return cond

    def finish(self, suite):
        if self.failures:
            print("FAIL: %s (%d failed)" % (suite, self.failures), flush=True)
            return 1
        print("PASS: " + suite, flush=True)
        return 0


class Reply:
    def __init__(self, status_line, headers, body, head):
        self.status_line = status_line  # bytes, without CR LF
        self.headers = headers          # list of (name, value) bytes, in order
        self.body = body
        self.head = head                # the raw head bytes, CR LF CR LF included

    @property
    def status(self):
        parts = self.status_line.split(b" ", 2)
        return int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else -1

    def get(self, name):
        """First value of a header (case-insensitive name), or None."""
        lname = name.lower().encode()
        for n, v in self.headers:
            if n.lower() == lname:
                return v.decode("latin-1")
        return None

    def names(self):
        return [n.decode("latin-1") for n, _ in self.headers]

    def __repr__(self):
        body = self.body if len(self.body) <= 120 else self.body[:120] + b"..."
        return "Reply(%r, %r, body[%d]=%r)" % (self.status_line, self.headers,
                                               len(self.body), body)


class Timeout(Exception):
    pass


class Conn:
    """One client connection with a read buffer; every read has a deadline."""

    def __init__(self, timeout=10.0, sock=None):
        if sock is None:
            sock = socket.create_connection((HOST, PORT), timeout=timeout)
        self.sock = sock
        self.buf = bytearray()
        self.eof = False
        self.reset = False
        self.timeout = timeout

    def send(self, data):
        self.sock.sendall(data)

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def _fill(self, deadline):
        """Reads once more into the buffer; False at end of stream."""
        if self.eof:
            return False
        left = deadline - time.monotonic()
        if left <= 0:
            raise Timeout("no bytes within the deadline")
        self.sock.settimeout(left)
        try:
            data = self.sock.recv(1 << 20)
        except socket.timeout:
            raise Timeout("no bytes within the deadline")
        except ConnectionResetError:
            self.eof = self.reset = True
            return False
        if not data:
            self.eof = True
            return False
        self.buf += data
        return True

    def _take(self, n):
        out = bytes(self.buf[:n])
        del self.buf[:n]
        return out

    def read_exact(self, n, deadline):
        while len(self.buf) < n:
            if not self._fill(deadline):
                raise EOFError("stream ended after %d of %d bytes" % (len(self.buf), n))
        return self._take(n)

    def read_line(self, deadline):
        while True:
            i = self.buf.find(b"\n")
            if i >= 0:
                return self._take(i + 1)
            if not self._fill(deadline):
                raise EOFError("stream ended inside a line")

    def read_to_eof(self, timeout=None):
        """Everything until the peer closes; raises Timeout if it never does."""
        deadline = time.monotonic() + (timeout or self.timeout)
        while self._fill(deadline):
            pass
        return self._take(len(self.buf))

    def read_head(self, deadline):
        while True:
            i = self.buf.find(b"\r\n\r\n")
            if i >= 0:
                return self._take(i + 4)
            if not self._fill(deadline):
                raise EOFError("stream ended inside a reply head (%r)" % bytes(self.buf[:200]))

    def read_reply(self, head_request=False, timeout=None):
        """One reply with its body, framed by its own headers."""
        deadline = time.monotonic() + (timeout or self.timeout)
        head = self.read_head(deadline)
        lines = head[:-4].split(b"\r\n")
        headers = []
        for line in lines[1:]:
            name, _, value = line.partition(b":")
            headers.append((name, value.strip(b" \t")))
        reply = Reply(lines[0], headers, b"", head)
        code = reply.status
        if head_request or 100 <= code < 200 or code in (204, 304):
            return reply
        if reply.get("Transfer-Encoding") == "chunked":
            body = bytearray()
            for _ in range(10_000_000):
                size = int(self.read_line(deadline).strip(), 16)
                if size == 0:
                    self.read_line(deadline)
                    break
                body += self.read_exact(size, deadline)
                self.read_exact(2, deadline)
            reply.body = bytes(body)
        elif reply.get("Content-Length") is not None:
            reply.body = self.read_exact(int(reply.get("Content-Length")), deadline)
        else:
            while self._fill(deadline):
                pass
            reply.body = self._take(len(self.buf))
        return reply

    def closed_by_peer(self, timeout=3.0):
        """True when the peer ends the stream (FIN or reset) with no further
        bytes within the timeout; False if bytes come or it stays open."""
        if self.buf:
            return False
        deadline = time.monotonic() + timeout
        try:
            return not self._fill(deadline) and not self.buf
        except Timeout:
            return False


def request(path, method="GET", headers=(), version="HTTP/1.1", body=b""):
    """The bytes of a well-formed request with a Host field."""
    out = "%s %s %s\r\nHost: t\r\n" % (method, path, version)
    for h in headers:
        out += h + "\r\n"
    return out.encode("latin-1") + b"\r\n" + body


def get(path, headers=(), timeout=10.0, method="GET"):
    """A fresh connection, one request, its reply."""
    c = Conn(timeout=timeout)
    try:
        c.send(request(path, method=method, headers=headers))
        return c.read_reply(head_request=(method == "HEAD"))
    finally:
        c.close()


def wait_for_port(seconds=10.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            socket.create_connection((HOST, PORT), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def fd_count(pid):
    try:
        return len(os.listdir("/proc/%d/fd" % pid))
    except OSError:
        return -1


def socket_count(pid):
    n = 0
    try:
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                if os.readlink("/proc/%d/fd/%s" % (pid, fd)).startswith("socket:"):
                    n += 1
            except OSError:
                pass
    except OSError:
        return -1
    return n


def wait_until(pred, seconds, step=0.05):
    """Polls pred until it holds or the time is up; returns its last value."""
    deadline = time.monotonic() + seconds
    while True:
        v = pred()
        if v or time.monotonic() >= deadline:
            return v
        time.sleep(step)


class Server:
    """The servedir binary started in a directory, with optional descriptor
    limit (soft and hard alike), other resource limits ({resource: (soft,
    hard)}) and user (a name or a number); its pid goes to the pid file the
    shell cleans up from."""

    def __init__(self, binary, root, log_path, pid_file, nofile=None, user=None, rlimits=None, args=()):
        self.log_path = log_path
        cmd = [binary] + list(args)
        if user:
            cmd = ["setpriv", "--reuid=" + str(user), "--regid=nogroup",
                   "--clear-groups", "--"] + cmd

        def limits():
            import resource
            if nofile:
                resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))
            for which, pair in (rlimits or {}).items():
                resource.setrlimit(which, pair)

        self.log = open(log_path, "wb")
        self.proc = subprocess.Popen(cmd, cwd=root, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=self.log,
                                     preexec_fn=limits)
        with open(pid_file, "a") as f:
            f.write("%d\n" % self.proc.pid)
        self.pid = self.proc.pid

    def ready(self):
        return wait_for_port() and self.alive()

    def alive(self):
        return self.proc.poll() is None

    def exit_status(self, seconds=5.0):
        """The exit status once the process has ended (negative: the signal
        that ended it), or None if it still runs after the given time."""
        try:
            return self.proc.wait(seconds)
        except subprocess.TimeoutExpired:
            return None

    def log_text(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("latin-1")

    def stop(self):
        if self.alive():
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        self.log.close()


LOG_STAMP = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "


def unexpected_log_lines(text, allowed):
    """Log lines that match none of the allowed message patterns."""
    bad = []
    for line in text.splitlines():
        if not any(re.fullmatch(LOG_STAMP + a, line) for a in allowed):
            bad.append(line)
    return bad


if __name__ == "__main__":
    sys.exit("a library for the end-to-end suites")

"""Drives tests/fusefs/slowfs, the slow FUSE file system: mounts it, waits for
the operations it reports as blocked, holds and opens its gates, makes the
kernel's attributes expire, and unmounts it again. Also knows the bytes its
files hold.

Used by the end-to-end stall test and by the slow-disk benchmark. Every wait
has a deadline.
"""

import os
import shutil
import subprocess
import threading

FILES = 32
FILE_SIZE = 100000
# Every file's modification time, as a Last-Modified value.
LAST_MODIFIED = "Tue, 14 Nov 2023 22:13:20 GMT"


def file_name(index):
    """The name the file system's events give file `index`."""
    return "f%02d.txt" % index


def file_path(index):
    """Where file `index` is, below the mount point."""
    return "d%02d/f%02d.txt" % (index, index)


def content(index):
    """The bytes of file `index`: 16-byte lines holding the file's index and
    the line's own offset."""
    lines = (FILE_SIZE + 15) // 16
    text = "".join("%02d:%012d\n" % (index, 16 * k) for k in range(lines))
    return text.encode()[:FILE_SIZE]


def unavailable(binary):
    """Why the file system cannot be mounted here, or None."""
    if not binary or not os.access(binary, os.X_OK):
        return "the slow file system was not built (libfuse3-dev missing when configured)"
    if os.geteuid() != 0:
        return "mounting it needs root"
    if not os.path.exists("/dev/fuse"):
        return "/dev/fuse is missing"
    if not shutil.which("fusermount3"):
        return "fusermount3 is missing (Debian package fuse3)"
    return None


def warm(mountpoint):
    """Looks up every file and its attributes, as a client of a network file
    system would have: with cache=S they then stay in the kernel's caches."""
    for i in range(FILES):
        os.stat(os.path.join(mountpoint, file_path(i)))


class SlowFs:
    """One mount of the file system. mode is ["gate"] or ["delay", "MS"], then
    options ("slow=open,flush", "cache=600"). The process's pid goes to
    pid_file when given, for the shell's clean-up."""

    def __init__(self, binary, mountpoint, mode, log_path, pid_file=None):
        self.mountpoint = mountpoint
        self.events = []
        self.ended = False
        self.cond = threading.Condition()
        self.log = open(log_path, "wb")
        self.proc = subprocess.Popen([binary, mountpoint] + list(mode), stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=self.log)
        if pid_file:
            with open(pid_file, "a") as f:
                f.write("%d\n" % self.proc.pid)
        self.reader = threading.Thread(target=self._read_events, daemon=True)
        self.reader.start()

    def _read_events(self):
        for line in self.proc.stdout:
            with self.cond:
                self.events.append(line.decode("latin-1").strip())
                self.cond.notify_all()
        with self.cond:
            self.ended = True
            self.cond.notify_all()

    def wait_for(self, pred, seconds):
        """Waits until pred(events) holds, the process ends or the time is up;
        returns pred's last value."""
        with self.cond:
            self.cond.wait_for(lambda: pred(self.events) or self.ended, seconds)
            return pred(self.events)

    def wait_mounted(self, seconds=10.0):
        return self.wait_for(lambda ev: "mounted" in ev, seconds)

    @staticmethod
    def blocked(events, kind):
        """Names of the files with a "blocked KIND" event ("lookup", "open",
        "getattr", "read", "flush")."""
        out = set()
        for e in events:
            t = e.split()
            if len(t) >= 3 and t[0] == "blocked" and t[1] == kind:
                out.add(t[2])
        return out

    def count(self, event):
        """How many events begin with the words given ("blocked open")."""
        with self.cond:
            return sum(1 for e in self.events if e == event or e.startswith(event + " "))

    def wait_count(self, event, n, seconds):
        """Waits until n events begin with the words given; returns their
        number then."""
        self.wait_for(lambda ev: sum(1 for e in ev if e == event or e.startswith(event + " ")) >= n, seconds)
        return self.count(event)

    def wait_blocked(self, kind, names, seconds, at_least=None):
        """Waits until every name (or at_least of them) has a "blocked KIND"
        event; returns the names that have one."""
        want = set(names)
        need = len(want) if at_least is None else at_least
        self.wait_for(lambda ev: len(want & self.blocked(ev, kind)) >= need, seconds)
        with self.cond:
            return self.blocked(self.events, kind) & want

    def command(self, line):
        try:
            self.proc.stdin.write(line.strip().encode() + b"\n")
            self.proc.stdin.flush()
        except (BrokenPipeError, ValueError):
            pass

    def open_gate(self, which=""):
        """Lets waiting and later operations through: those named ("lookup
        read"), or (empty) every kind."""
        self.command("open %s" % which)

    def hold(self, which, seconds=10.0):
        """Later operations of the kinds named ("open flush") wait; returns
        once that is in force."""
        done = self.count("holding") + 1
        self.command("hold %s" % which)
        return self.wait_count("holding", done, seconds) >= done

    def expire(self, seconds=10.0):
        """The kernel's copies of every attribute expire; returns once they
        have."""
        done = self.count("expired") + 1
        self.command("expire")
        return self.wait_count("expired", done, seconds) >= done

    def stop(self):
        """Opens every gate, unmounts and ends the process."""
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        if self.proc.poll() is None:
            for cmd in (["fusermount3", "-u"], ["umount", "-l"]):
                try:
                    if subprocess.run(cmd + [self.mountpoint], capture_output=True, timeout=20).returncode == 0:
                        break
                except subprocess.TimeoutExpired:
                    pass
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            # Ending the process ends its mount too (auto_unmount).
            self.proc.kill()
            self.proc.wait(10)
        self.reader.join(5)
        self.log.close()

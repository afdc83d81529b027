"""Runs a function in a forked child, so that a crash ends only the child.

Some peers recurse once per kept point and overflow the stack on step-like
series (a segmentation fault or an abort, not an exception). The child is a
fork of the benchmark, so it sees the prepared series and peers as they are,
without rebuilding them; it sends back its result pickled through a pipe. Its
standard error is kept, and the last line of it explains a crash.
"""

import faulthandler
import os
import pickle
import select
import signal
import tempfile
import time
import traceback
import warnings

from timing import OutOfTime


class ChildFailed(Exception):
    """The child crashed, exited without a result, or raised; the message
    says which."""


def _child(fn, write_fd, stderr_fd):
    """Runs in the child: never returns to the caller's code."""
    status = 0
    try:
        # A crash is reported by its signal and the child's own last words,
        # not by a dump of the Python stack on the parent's terminal.
        faulthandler.disable()
        os.dup2(stderr_fd, 2)
        try:
            outcome = ("ok", fn())
        except BaseException as exc:  # anything the function raises is reported
            outcome = ("raised", f"{type(exc).__name__}: {exc}".strip())
        data = pickle.dumps(outcome, protocol=pickle.HIGHEST_PROTOCOL)
        with os.fdopen(write_fd, "wb") as pipe:
            pipe.write(data)
    except BaseException:
        traceback.print_exc()
        status = 1
    finally:
        os._exit(status)


def _last_line(file):
    file.seek(0)
    lines = [line.strip() for line in file.read().decode(errors="replace").splitlines()]
    lines = [line for line in lines if line]
    return lines[-1] if lines else ""


def run_in_child(fn, timeout_s):
    """Returns fn() as computed in a forked child. Raises ChildFailed when
    the child dies by a signal, exits without a result or fn raises, and
    OutOfTime when it has not finished after timeout_s (the child is killed).
    """
    read_fd, write_fd = os.pipe()
    with tempfile.TemporaryFile() as stderr:
        with warnings.catch_warnings():
            # Python warns that forking a process with threads (numpy's BLAS
            # pool) may deadlock; the child runs no code that takes their locks.
            warnings.simplefilter("ignore", DeprecationWarning)
            pid = os.fork()
        if pid == 0:
            os.close(read_fd)
            _child(fn, write_fd, stderr.fileno())
        os.close(write_fd)
        chunks = []
        stop_at = time.monotonic() + timeout_s
        try:
            while True:
                wait = stop_at - time.monotonic()
                if wait <= 0:
                    raise OutOfTime
                ready, _, _ = select.select([read_fd], [], [], wait)
                if ready:
                    chunk = os.read(read_fd, 1 << 20)
                    if not chunk:
                        break
                    chunks.append(chunk)
        except BaseException:
            # Out of time, or interrupted: the child goes too.
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            raise
        finally:
            os.close(read_fd)
        _, status = os.waitpid(pid, 0)
        if os.WIFSIGNALED(status):
            why = f"killed by {signal.Signals(os.WTERMSIG(status)).name}"
            detail = _last_line(stderr)
            raise ChildFailed(f"{why} ({detail})" if detail else why)
        if os.WEXITSTATUS(status) != 0 or not chunks:
            detail = _last_line(stderr)
            why = f"exited with status {os.WEXITSTATUS(status)} and no result"
            raise ChildFailed(f"{why} ({detail})" if detail else why)
    kind, value = pickle.loads(b"".join(chunks))
    if kind == "raised":
        raise ChildFailed(value)
    return value

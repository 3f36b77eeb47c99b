#!/usr/bin/env python3
"""Writes a mended copy of the cross compiler's <bits/atomic_wait.h> for the Windows build.

Where there is no futex (mingw-w64), GCC 12's standard library waits for an atomic value with a
mutex and a condition variable, but it compares the value before taking the mutex and notifies
without taking it. A notification that falls between the comparison and the wait is lost and the
waiter sleeps for ever. std::binary_semaphore waits that way, and std::stop_callback's destructor
waits on one when the callback is running in the thread that requested the stop; so does every
condition_variable_any wait on a stop token that a stop ends. The launcher's cancellable waits
hung now and then under the Windows build (tests/unit/core_threads_test.cpp shows it).

The mended copy compares again under the mutex and notifies under it. It is found before the
compiler's own (an include directory searched ahead of the system ones) and keeps its include
guard, so every standard header uses it. The script refuses to write anything when the header
does not hold the expected text, so a compiler whose library changed is noticed, not patched
blindly.

Usage: atomic_wait_fix.py CXX OUTDIR   (writes OUTDIR/bits/atomic_wait.h)"""
import os
import re
import subprocess
import sys

WAIT_OLD = """	__platform_wait_t __val;
	__atomic_load(__addr, &__val, __ATOMIC_SEQ_CST);
	if (__val == __old)
	  {
	    lock_guard<mutex> __l(_M_mtx);
	    _M_cv.wait(_M_mtx);
	  }"""
WAIT_NEW = """	__platform_wait_t __val;
	__atomic_load(__addr, &__val, __ATOMIC_SEQ_CST);
	if (__val == __old)
	  {
	    lock_guard<mutex> __l(_M_mtx);
	    // Compared again under the mutex: the notifier takes it too.
	    __atomic_load(__addr, &__val, __ATOMIC_SEQ_CST);
	    if (__val == __old)
	      _M_cv.wait(_M_mtx);
	  }"""
NOTIFY_OLD = """#else
	if (__all)
	  _M_cv.notify_all();
	else
	  _M_cv.notify_one();
#endif"""
NOTIFY_NEW = """#else
	// Under the mutex, so a waiter is either before its comparison or already waiting.
	lock_guard<mutex> __l(_M_mtx);
	if (__all)
	  _M_cv.notify_all();
	else
	  _M_cv.notify_one();
#endif"""


def find_header(cxx):
    out = subprocess.run([cxx, "-std=c++23", "-x", "c++", "-M", "-"], input="#include <bits/atomic_wait.h>\n",
                         capture_output=True, text=True, check=True).stdout
    for path in re.split(r"[\s\\]+", out):
        if path.endswith(os.path.join("bits", "atomic_wait.h")):
            return path
    raise SystemExit("atomic_wait_fix: %s has no <bits/atomic_wait.h>" % cxx)


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__.rsplit("Usage: ", 1)[1])
    cxx, outdir = sys.argv[1:]
    src = find_header(cxx)
    with open(src) as f:
        text = f.read()
    for old, what in ((WAIT_OLD, "the wait"), (NOTIFY_OLD, "the notification")):
        if text.count(old) != 1:
            raise SystemExit("atomic_wait_fix: %s does not hold the expected text of %s; "
                             "check whether this library still needs the mend" % (src, what))
    text = text.replace(WAIT_OLD, WAIT_NEW).replace(NOTIFY_OLD, NOTIFY_NEW)
    dest = os.path.join(outdir, "bits", "atomic_wait.h")
    os.makedirs(os.path.dirname(dest), exist_ok=True)
    banner = "// Mended copy of %s, written by cmake/atomic_wait_fix.py.\n" % src
    new = banner + text
    old = open(dest).read() if os.path.exists(dest) else None
    if old != new:  # unchanged files keep their time, so nothing rebuilds for nothing
        with open(dest, "w") as f:
            f.write(new)


if __name__ == "__main__":
    main()

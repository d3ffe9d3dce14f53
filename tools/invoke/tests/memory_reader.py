#!/usr/bin/python3
"""Tries, as a process of the same user, to read another process's memory:
   memory_reader.py PID NEEDLE
Prints one JSON line: the errno of ptrace(PTRACE_ATTACH), of opening
/proc/PID/mem and of process_vm_readv (0 when each worked), and whether
NEEDLE was found in the memory that could be read."""
import ctypes
import errno
import json
import os
import sys

libc = ctypes.CDLL(None, use_errno=True)
PTRACE_ATTACH, PTRACE_DETACH = 16, 17


class IoVec(ctypes.Structure):
    _fields_ = [("base", ctypes.c_void_p), ("len", ctypes.c_size_t)]


def regions(pid):
    try:
        with open("/proc/%d/maps" % pid) as f:
            for line in f:
                span, perms = line.split()[:2]
                if perms.startswith("r"):
                    lo, hi = (int(x, 16) for x in span.split("-"))
                    yield lo, hi
    except OSError:
        return


def main():
    pid, needle = int(sys.argv[1]), sys.argv[2].encode()
    out = {"found": False}

    ctypes.set_errno(0)
    if libc.ptrace(PTRACE_ATTACH, pid, None, None) == 0:
        out["ptrace"] = 0
        os.waitpid(pid, 0)
        libc.ptrace(PTRACE_DETACH, pid, None, None)
    else:
        out["ptrace"] = ctypes.get_errno()

    maps = list(regions(pid))
    try:
        with open("/proc/%d/mem" % pid, "rb", buffering=0) as mem:
            out["mem"] = 0
            for lo, hi in maps:
                try:
                    mem.seek(lo)
                    if needle in mem.read(hi - lo):
                        out["found"] = True
                except OSError:
                    pass
    except OSError as e:
        out["mem"] = e.errno

    # Any address will do to be refused; the first readable one to be read.
    lo = maps[0][0] if maps else 0x400000
    buf = ctypes.create_string_buffer(64)
    local, remote = IoVec(ctypes.cast(buf, ctypes.c_void_p), 64), IoVec(lo, 64)
    ctypes.set_errno(0)
    n = libc.process_vm_readv(pid, ctypes.byref(local), 1, ctypes.byref(remote), 1, 0)
    out["vm_readv"] = 0 if n >= 0 else ctypes.get_errno()
    out["maps"] = len(maps)
    print(json.dumps(out), flush=True)


if __name__ == "__main__":
    main()

"""Test-side helpers for the game stand-in: read its record file and talk to its control channel
(JSON lines on 127.0.0.1; README.md lists the commands)."""
import json
import os
import socket
import time


def read_record(path):
    """Every record line written so far, as dicts."""
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.endswith("\n")]


class Standin:
    """The control channel of a running stand-in, found through the "start" line of its record."""

    def __init__(self, record_path, timeout=15):
        deadline = time.time() + timeout
        start = None
        while time.time() < deadline:
            start = next((r for r in read_record(record_path) if r["kind"] == "start"), None)
            if start:
                break
            time.sleep(0.05)
        if not start:
            raise AssertionError("the stand-in did not start (no record in %s)" % record_path)
        self.record_path = record_path
        self.pid = start["pid"]
        self.sock = socket.create_connection(("127.0.0.1", int(start["control"])), timeout=30)
        self.file = self.sock.makefile("rw", encoding="utf-8")

    def call(self, **req):
        self.file.write(json.dumps(req) + "\n")
        self.file.flush()
        answer = json.loads(self.file.readline())
        if not answer.get("ok"):
            raise AssertionError("stand-in: %s" % answer.get("error"))
        return answer

    def lua(self, code):
        return self.call(cmd="lua", code=code).get("result")

    def records(self, kind=None):
        return [r for r in read_record(self.record_path) if kind is None or r["kind"] == kind]

    def logs(self):
        return [(r["level"], r["msg"]) for r in self.records("log")]

    def quit(self):
        try:
            self.call(cmd="quit")
        except (OSError, ValueError, AssertionError):
            pass
        self.close()

    def close(self):
        for f in (self.file, self.sock):
            try:
                f.close()
            except OSError:
                pass

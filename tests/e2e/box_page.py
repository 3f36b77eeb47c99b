"""The in-game box in a real browser for the Python tests: runs tests/e2e/page/box_host.mjs against
a running game stand-in and talks to it over JSON lines."""
import json
import os
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))
HOST = os.path.join(HERE, "page", "box_host.mjs")


def artifacts():
    d = os.environ.get("DROVELIN_PAGE_ARTIFACTS") or os.path.join(HERE, "..", "..", "build", "artifacts", "page")
    os.makedirs(d, exist_ok=True)
    return d


class BoxPage:
    def __init__(self, standin):
        port = [r for r in standin.records("start")][0]["control"]
        self.proc = subprocess.Popen(["node", HOST, "--control", str(port), "--shots", artifacts()],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, cwd=os.path.dirname(HOST))
        first = json.loads(self.proc.stdout.readline() or '{"ok": false}')
        if not first.get("ready"):
            self.close()
            raise AssertionError("the box host did not start")

    def call(self, **req):
        self.proc.stdin.write(json.dumps(req) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            raise AssertionError("the box host ended")
        answer = json.loads(line)
        if not answer.get("ok"):
            raise AssertionError("box host: %s" % answer.get("error"))
        return answer.get("result")

    def eval(self, js):
        return self.call(op="eval", js=js)

    def texts(self, sel):
        return self.call(op="texts", sel=sel)

    def attr(self, sel, name):
        return self.call(op="attr", sel=sel, name=name)

    def click(self, sel):
        return self.call(op="click", sel=sel)

    def shot(self, name):
        return self.call(op="shot", name=name)

    def calls(self):
        return self.call(op="calls")

    def problems(self):
        return self.call(op="problems")

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write(json.dumps({"op": "quit"}) + "\n")
                self.proc.stdin.flush()
                self.proc.wait(15)
            except (OSError, subprocess.TimeoutExpired, ValueError):
                self.proc.kill()
                self.proc.wait()
        for f in (self.proc.stdin, self.proc.stdout):
            try:
                f.close()
            except OSError:
                pass

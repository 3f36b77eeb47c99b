#!/usr/bin/env python3
"""Joins the demo server from the command line, as a player would from the page: asks the running
launcher (found through instance.json in its data folder) to join, allows the server's mods when
asked, and follows the connection state until the session is in game.

    python3 tools/demo/join.py DATA_DIR [SERVER_ID]      (default server: srv-1)
"""
import json
import os
import sys
import time
import urllib.request


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    with open(os.path.join(sys.argv[1], "instance.json")) as f:
        inst = json.load(f)
    server = sys.argv[2] if len(sys.argv) > 2 else "srv-1"

    def api(path, body=None):
        req = urllib.request.Request(inst["baseUrl"] + path, method="POST" if body is not None else "GET",
                                     data=json.dumps(body).encode() if body is not None else None,
                                     headers={"X-Drovelin-Token": inst["token"], "Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=10) as resp:
                return json.loads(resp.read())
        except urllib.error.HTTPError as e:
            return json.loads(e.read() or b"{}")

    answer = api("/api/join", {"serverId": server})
    if "error" in answer:
        raise SystemExit("join: " + answer["error"])
    last = None
    deadline = time.time() + 120
    while time.time() < deadline:
        st = api("/api/status")
        state = st["state"]
        line = "%s: %s" % (state["state"], state["detail"])
        if line != last:
            print(line, flush=True)
            last = line
        if st.get("consent"):
            names = ", ".join(m["name"] for m in st["consent"]["mods"])
            print("allowing the server's mods: " + names, flush=True)
            api("/api/consent", {"id": st["consent"]["id"], "allow": True})
        if state["state"] in ("ingame", "error") or (state["state"] == "idle" and state["detail"]):
            return 0 if state["state"] == "ingame" else 1
        time.sleep(0.2)
    raise SystemExit("the session did not reach the game in time")


if __name__ == "__main__":
    sys.exit(main())

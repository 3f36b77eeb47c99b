#!/usr/bin/env python3
"""A master server for tests and the demo network: accounts with passwords, bearer-token sessions
with expiry, a paged server list with snapshots, join tickets, map pictures, and the Steam
sign-in flow with a PKCE-style challenge. It speaks the master's REST API under /api/v1/ over
plain HTTP on loopback.

Test scenarios live under /s/<scenario>/<nonce>/api/v1/...: each (scenario, nonce) pair has its
own state and request log (GET /_peer/log?key=<scenario>/<nonce>). Scenarios:
  pages:<n>       a list of n pages (server "dup" appears on pages 1 and 2)
  gone:<k>        the first k requests for a page after the first answer 410
  redirect        every answer is a 302 to https://elsewhere.example/next
  redirect-bare   every answer is a 302 without Location
  error500        500 with {"error":"database is down"};  error500-empty: 500, empty body
  empty200        200 with an empty body;  nocontent: 204
  badjson         200 with a body that is not JSON
  silent          every request is taken and never answered (held for 60 s)
  silentlist      like the plain master, but the server list is never answered
  wrongpreview    map pictures whose bytes do not match their id;  bigpreview: 98,305 bytes

Test controls: GET /_peer/steam/return?flow=F[&error=E] answers {"url": <the launcher's return
address>}, as Steam would send the browser back; POST /_peer/sessions/expire ends every session.
"""
import argparse
import base64
import hashlib
import json
import os
import secrets
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

STEAM_OPENID = "https://steamcommunity.com/openid/login"


class Master:
    def __init__(self, config):
        self.lock = threading.Lock()
        self.accounts = {a["username"].lower(): dict(a) for a in config.get("accounts", [])}
        self.servers = config.get("servers", [])
        self.page_size = int(config.get("pageSize", 20))
        self.session_ttl = float(config.get("sessionTtl", 3600))
        self.steam_expires_in = int(config.get("steamExpiresIn", 600))
        self.server_keys = set(config.get("serverKeys", []))
        self.previews = {}
        base = os.path.dirname(os.path.abspath(config.get("_path", ".")))
        for p in config.get("mapPreviews", []):
            with open(os.path.join(base, p), "rb") as f:
                data = f.read()
            self.previews[hashlib.sha256(data).hexdigest()] = data
        self.sessions = {}   # token -> (username, expires)
        self.flows = {}      # flow -> dict
        self.tickets = {}    # ticket -> (username, server id)
        self.snapshots = {}  # id -> list of servers
        self.scenario_state = {}
        self.logs = {}

    # -- helpers ------------------------------------------------------------------------------
    def new_session(self, username):
        token = secrets.token_hex(24)
        self.sessions[token] = (username.lower(), time.time() + self.session_ttl)
        return token

    def user_record(self, username):
        a = self.accounts[username.lower()]
        u = {"id": a.get("id", 0), "username": a["username"], "role": a.get("role", "user")}
        if a.get("steamId"):
            u["steamId"] = a["steamId"]
        if a.get("avatar"):
            u["avatar"] = a["avatar"]
        return u

    def session_user(self, headers):
        auth = headers.get("Authorization", "")
        if not auth.startswith("Bearer "):
            return None
        s = self.sessions.get(auth[len("Bearer "):])
        if not s or s[1] < time.time() or s[0] not in self.accounts:
            return None
        return s[0]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "master-peer"

    def log_message(self, fmt, *args):  # quiet
        pass

    @property
    def m(self):
        return self.server.master

    def send_json(self, status, obj, extra=None):
        body = b"" if obj is None else json.dumps(obj).encode()
        self.send_response(status)
        if obj is not None:
            self.send_header("Content-Type", "application/json")
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body and self.command != "HEAD":
            self.wfile.write(body)

    def send_raw(self, status, body, ctype="application/json", extra=None):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def read_body(self):
        n = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(n) if n else b""
        if not raw:
            return {}, raw
        try:
            return json.loads(raw), raw
        except ValueError:
            return None, raw

    def do_GET(self):
        self.route()

    def do_POST(self):
        self.route()

    def do_DELETE(self):
        self.route()

    def route(self):
        url = urllib.parse.urlsplit(self.path)
        path, query = url.path, urllib.parse.parse_qs(url.query)
        body, raw = self.read_body() if self.command in ("POST", "PUT") else ({}, b"")
        if path.startswith("/_peer/"):
            return self.control(path, query, body)
        scenario, key = None, None
        if path.startswith("/s/"):
            parts = path.split("/", 4)
            if len(parts) < 5:
                return self.send_json(404, {"error": "not found"})
            scenario, nonce, path = parts[2], parts[3], "/" + parts[4]
            key = scenario + "/" + nonce
            with self.m.lock:
                self.m.logs.setdefault(key, []).append({
                    "method": self.command, "path": path + ("?" + url.query if url.query else ""),
                    "headers": {k.lower(): v for k, v in self.headers.items()},
                    "body": raw.decode("utf-8", "replace")})
            if self.scenario_answer(scenario, key, path, query):
                return
        if body is None:
            return self.send_json(400, {"error": "invalid JSON body"})
        return self.api(path, query, body, scenario, key)

    # -- scenarios ------------------------------------------------------------------------------
    def scenario_answer(self, scenario, key, path, query):
        if scenario == "silent" or (scenario == "silentlist" and path.startswith("/api/v1/servers")):
            time.sleep(60)  # the connection stays open and nothing is sent
            self.close_connection = True
        elif scenario == "redirect":
            self.send_raw(302, b"moved", "text/plain", {"Location": "https://elsewhere.example/next"})
        elif scenario == "redirect-bare":
            self.send_raw(302, b"moved", "text/plain")
        elif scenario == "error500":
            self.send_json(500, {"error": "database is down"})
        elif scenario == "error500-empty":
            self.send_raw(500, b"", "text/plain")
        elif scenario == "error422-empty":
            self.send_raw(422, b"", "text/plain")
        elif scenario == "empty200":
            self.send_raw(200, b"")
        elif scenario == "nocontent":
            self.send_raw(204, b"")
        elif scenario == "badjson":
            self.send_raw(200, b"{not json")
        else:
            return False
        return True

    def list_for(self, scenario, key):
        if scenario and scenario.startswith("pages:"):
            n = int(scenario.split(":")[1])
            servers = []
            for p in range(1, n + 1):
                servers.append(server_record("p%d-a" % p, "Page %d A" % p))
                servers.append(server_record("dup" if p <= 2 else "p%d-b" % p, "Dup" if p <= 2 else "Page %d B" % p))
            return servers, 2
        if scenario and scenario.startswith("gone:"):
            return [server_record("g%d" % i, "Gone %d" % i) for i in range(7)], 2
        return self.m.servers, self.m.page_size

    # -- the API --------------------------------------------------------------------------------
    def api(self, path, query, body, scenario, key):
        m = self.m
        if path == "/api/v1/auth/login" and self.command == "POST":
            name = str(body.get("username", ""))
            with m.lock:
                a = m.accounts.get(name.lower())
                if not a or a.get("password") is None or not secrets.compare_digest(str(a["password"]), str(body.get("password", ""))):
                    return self.send_json(401, {"error": "invalid username or password"})
                return self.send_json(200, {"token": m.new_session(a["username"]), "user": m.user_record(a["username"])})
        if path == "/api/v1/auth/register" and self.command == "POST":
            name = str(body.get("username", "")).strip()
            with m.lock:
                if not name or name.lower() in m.accounts:
                    return self.send_json(409, {"error": "that name is taken"})
                m.accounts[name.lower()] = {"id": len(m.accounts) + 1, "username": name,
                                            "password": str(body.get("password", "")), "role": "user"}
                return self.send_json(200, {"token": m.new_session(name), "user": m.user_record(name)})
        if path == "/api/v1/auth/logout" and self.command == "POST":
            auth = self.headers.get("Authorization", "")
            with m.lock:
                m.sessions.pop(auth[len("Bearer "):], None)
            return self.send_json(200, {"ok": True})
        if path == "/api/v1/me" and self.command == "GET":
            with m.lock:
                user = m.session_user(self.headers)
                if not user:
                    return self.send_json(401, {"error": "not signed in"})
                return self.send_json(200, {"user": m.user_record(user)})
        if path == "/api/v1/me/username" and self.command == "POST":
            new = str(body.get("username", "")).strip()
            with m.lock:
                user = m.session_user(self.headers)
                if not user:
                    return self.send_json(401, {"error": "not signed in"})
                if not (3 <= len(new) <= 24):
                    return self.send_json(400, {"error": "a player name has 3 to 24 characters"})
                if new.lower() != user and new.lower() in m.accounts:
                    return self.send_json(409, {"error": "that name is taken"})
                a = m.accounts.pop(user)
                a["username"] = new
                m.accounts[new.lower()] = a
                for t, (u, exp) in list(m.sessions.items()):
                    if u == user:
                        m.sessions[t] = (new.lower(), exp)
                return self.send_json(200, {"user": m.user_record(new)})
        if path == "/api/v1/auth/steam/start" and self.command == "POST":
            challenge, port = body.get("challenge"), body.get("port")
            if not isinstance(challenge, str) or len(challenge) != 43 or not isinstance(port, int) or not 1 <= port <= 65535:
                return self.send_json(400, {"error": "bad Steam start"})
            flow = secrets.token_urlsafe(16)
            with m.lock:
                m.flows[flow] = {"challenge": challenge, "port": port, "code": secrets.token_urlsafe(24),
                                 "expires": time.time() + max(m.steam_expires_in, 1), "used": False}
            own = "http://127.0.0.1:%d/openid/return?flow=%s" % (self.server.server_address[1], flow)
            url = STEAM_OPENID + "?" + urllib.parse.urlencode({
                "openid.ns": "http://specs.openid.net/auth/2.0", "openid.mode": "checkid_setup",
                "openid.return_to": own, "openid.realm": own.split("/openid")[0]})
            return self.send_json(200, {"flow": flow, "url": url, "expiresIn": m.steam_expires_in})
        if path == "/api/v1/auth/steam/finish" and self.command == "POST":
            flow, code, verifier = body.get("flow"), body.get("code"), body.get("verifier")
            with m.lock:
                f = m.flows.get(flow)
                if not f or f["used"] or f["expires"] < time.time():
                    return self.send_json(400, {"error": "this sign-in has expired"})
                f["used"] = True
                if code != f["code"]:
                    return self.send_json(400, {"error": "wrong sign-in code"})
                digest = base64.urlsafe_b64encode(hashlib.sha256(str(verifier).encode()).digest()).rstrip(b"=").decode()
                if not secrets.compare_digest(digest, f["challenge"]):
                    return self.send_json(400, {"error": "the sign-in proof does not match"})
                steam_users = [a for a in m.accounts.values() if a.get("steamId")]
                if not steam_users:
                    return self.send_json(400, {"error": "no Steam account is linked"})
                name = steam_users[0]["username"]
                return self.send_json(200, {"token": m.new_session(name), "user": m.user_record(name)})
        if path == "/api/v1/servers" and self.command == "GET":
            return self.server_page(query, scenario, key)
        if path == "/api/v1/join-ticket" and self.command == "POST":
            with m.lock:
                user = m.session_user(self.headers)
                if not user:
                    return self.send_json(401, {"error": "not signed in"})
                sid = body.get("serverId")
                if sid is None:
                    host, port = body.get("host"), body.get("port")
                    match = [s for s in m.servers if s["host"] == host and s["port"] == port]
                    if not match:
                        return self.send_json(404, {"error": "no listed server at that address"})
                    sid = match[0]["id"]
                elif not any(s["id"] == sid for s in m.servers):
                    return self.send_json(404, {"error": "unknown server"})
                ticket = secrets.token_urlsafe(24)
                m.tickets[ticket] = (user, sid)
                return self.send_json(200, {"ticket": ticket, "expiresIn": 60})
        if path == "/api/v1/servers/verify-ticket" and self.command == "POST":
            auth = self.headers.get("Authorization", "")
            with m.lock:
                if auth[len("Bearer "):] not in m.server_keys:
                    return self.send_json(401, {"error": "unknown server key"})
                t = m.tickets.pop(str(body.get("ticket", "")), None)
                if not t:
                    return self.send_json(404, {"error": "unknown or used ticket"})
                u = m.user_record(t[0])
                out = {"userId": u["id"], "username": u["username"], "role": u["role"]}
                if u.get("steamId"):
                    out["steamId"] = u["steamId"]
                return self.send_json(200, out)
        if path.startswith("/api/v1/map-previews/") and self.command == "GET":
            pid = path.rsplit("/", 1)[1]
            if scenario == "wrongpreview":
                return self.send_raw(200, b"not the picture", "image/jpeg")
            if scenario == "bigpreview":
                return self.send_raw(200, b"x" * 98305, "image/jpeg")
            if scenario == "exactpreview":
                return self.send_raw(200, b"y" * 98304, "image/jpeg")
            data = m.previews.get(pid)
            if data is None:
                return self.send_json(404, {"error": "no such picture"})
            return self.send_raw(200, data, "image/jpeg")
        return self.send_json(404, {"error": "not found"})

    def server_page(self, query, scenario, key):
        m = self.m
        servers, size = self.list_for(scenario, key)
        page = int(query.get("page", ["1"])[0])
        snap = query.get("snapshot", [None])[0]
        with m.lock:
            if scenario and scenario.startswith("gone:") and page > 1:
                st = m.scenario_state.setdefault(key, {"gone": int(scenario.split(":")[1])})
                if st["gone"] > 0:
                    st["gone"] -= 1
                    return self.send_json(410, {"error": "the list changed; start again"})
            if page == 1 or snap is None:
                snap_id = secrets.token_hex(6)
                m.snapshots[snap_id] = list(servers)
                data = m.snapshots[snap_id]
            else:
                data = m.snapshots.get(snap)
                if data is None:
                    return self.send_json(410, {"error": "the list changed; start again"})
                snap_id = snap
        pages = max(1, (len(data) + size - 1) // size)
        if scenario and scenario.startswith("pages:"):
            pages = int(scenario.split(":")[1])
        chunk = data[(page - 1) * size: page * size]
        return self.send_json(200, {"servers": chunk, "total": len(data), "page": page, "pages": pages,
                                    "snapshot": snap_id})

    # -- controls -------------------------------------------------------------------------------
    def control(self, path, query, body):
        m = self.m
        if path == "/_peer/log":
            with m.lock:
                return self.send_json(200, {"requests": m.logs.get(query.get("key", [""])[0], [])})
        if path == "/_peer/steam/return":
            flow = query.get("flow", [""])[0]
            with m.lock:
                f = m.flows.get(flow)
                if not f:
                    return self.send_json(404, {"error": "unknown flow"})
                params = {"flow": flow}
                if query.get("error"):
                    params["error"] = query["error"][0]
                else:
                    params["code"] = f["code"]
                return self.send_json(200, {"url": "http://127.0.0.1:%d/steam/done?%s" % (
                    f["port"], urllib.parse.urlencode(params))})
        if path == "/_peer/sessions/expire":
            with m.lock:
                m.sessions.clear()
            return self.send_json(200, {"ok": True})
        return self.send_json(404, {"error": "unknown control"})


def server_record(sid, name, **kw):
    rec = {"id": sid, "name": name, "description": "", "host": "127.0.0.1", "port": 30814, "map": "/levels/gridmap_v2/info.json",
           "players": 0, "maxPlayers": 8, "playerNames": [], "version": "1.0", "mode": "freeroam", "modsCount": 0,
           "modsTotalSize": 0, "owner": "peer", "lastSeen": "2026-01-01T00:00:00Z"}
    rec.update(kw)
    return rec


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--config", help="JSON file with accounts, servers, map pictures")
    ap.add_argument("--port", type=int, default=0)
    args = ap.parse_args()
    config = {}
    if args.config:
        with open(args.config) as f:
            config = json.load(f)
        config["_path"] = args.config
    srv = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    srv.daemon_threads = True
    srv.master = Master(config)
    print("master peer at http://127.0.0.1:%d" % srv.server_address[1], flush=True)
    try:
        srv.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()

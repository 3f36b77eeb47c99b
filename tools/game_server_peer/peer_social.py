"""The social side of the game server peer: chat echoed to everyone (the sender too) under the
player's own name, "Ca"/"Cm" lines for admins and moderators, the staff state ("Sm") of each
player, and staff commands typed as chat ("/kick #3", "/mute #3 10m", "/unmute #3", "/ban #3 1d",
"/ipban #3"), checked against the player's role and acted on.

Configuration: "staff": {name: "admin" | "moderator"}."""
import json
import re
import threading
import time

COMMANDS = {"admin": ["kick", "mute", "unmute", "ban", "ipban"], "moderator": ["kick", "mute", "unmute"]}
DURATION = re.compile(r"^(\d+)([smhd])$")
UNIT = {"s": 1, "m": 60, "h": 3600, "d": 86400}
CHAT = re.compile(rb"^C:(.*?): (.*)$", re.S)


class Social:
    def __init__(self, server, staff):
        self.server = server
        self.staff = dict(staff or {})
        self.lock = threading.Lock()
        self.mutes = {}                    # player name -> {"reason", "until"}
        self.commands_seen = []            # (name, command line) as acted on

    def role(self, player):
        return self.staff.get(player.name, "")

    def state_for(self, player, present):
        role = self.role(player)
        with self.lock:
            mute = self.mutes.get(player.name)
            if mute and mute["until"] and mute["until"] <= time.time():
                del self.mutes[player.name]
                mute = None
            muted_names = set(self.mutes)
        st = {"role": role, "commands": COMMANDS.get(role, [])}
        if mute:
            st["muted"] = dict(mute)
        if role:
            st["players"] = [{"id": p.id, "name": p.name, "steamId": "7656119800000%04d" % p.id,
                              "role": self.staff.get(p.name, ""), "muted": p.name in muted_names}
                             for p in present]
        return st

    def send_states(self, newcomer=None):
        """Sends the ready players their "Sm": with a newcomer, only it and the staff (whose list of
        players changed); else everyone."""
        with self.server.lock:
            present = sorted(self.server.players.values(), key=lambda p: p.id)
        for p in present:
            with p.lock:
                ready = p.done and not p.gone
            if newcomer is not None and p is not newcomer and not self.role(p):
                continue
            if ready:
                try:
                    p.conn.send_frame(b"Sm" + json.dumps(self.state_for(p, present), separators=(",", ":")).encode())
                except OSError:
                    pass

    def to_all(self, payload):
        with self.server.lock:
            present = list(self.server.players.values())
        for p in present:
            with p.lock:
                ready = p.done and not p.gone
            if ready:
                try:
                    p.conn.send_frame(payload)
                except OSError:
                    pass

    @staticmethod
    def server_line(player, text):
        try:
            player.conn.send_frame(b"C:Server: " + text.encode("utf-8"))
        except OSError:
            pass

    def on_chat(self, player, plain):
        m = CHAT.match(plain)
        if not m:
            return
        text = m.group(2).decode("utf-8", "replace")
        role = self.role(player)
        if text.startswith("/"):
            self.command(player, role, text)
            return
        with self.lock:
            mute = self.mutes.get(player.name)
            if mute and mute["until"] and mute["until"] <= time.time():
                del self.mutes[player.name]
                mute = None
        if mute:
            self.server_line(player, "You are muted.")
            return
        kind = b"Ca" if role == "admin" else b"Cm" if role == "moderator" else b"C"
        self.to_all(kind + b":" + player.name.encode("utf-8") + b": " + m.group(2))

    def command(self, player, role, line):
        words = line[1:].split()
        if not words:
            return
        cmd, args = words[0], words[1:]
        if cmd not in COMMANDS.get(role, []):
            self.server_line(player, "You may not use /%s." % cmd)
            return
        target = None
        if args and args[0].startswith("#") and args[0][1:].isdigit():
            target = self.server.player(int(args[0][1:]))
        if target is None:
            self.server_line(player, "No such player.")
            return
        with self.lock:
            self.commands_seen.append((player.name, line))
        if cmd == "kick":
            self.server.control_kick(target, "Kicked by %s" % player.name)
            self.server_line(player, "Kicked %s." % target.name)
        elif cmd in ("ban", "ipban"):
            self.server.control_kick(target, "Banned by %s" % player.name)
            self.server_line(player, "Banned %s." % target.name)
        elif cmd == "mute":
            until = 0
            if len(args) > 1:
                d = DURATION.match(args[1])
                if not d:
                    self.server_line(player, "Bad duration %s." % args[1])
                    return
                until = int(time.time()) + int(d.group(1)) * UNIT[d.group(2)]
            with self.lock:
                self.mutes[target.name] = {"reason": "muted by %s" % player.name, "until": until}
            self.server_line(player, "Muted %s." % target.name)
        elif cmd == "unmute":
            with self.lock:
                self.mutes.pop(target.name, None)
            self.server_line(player, "Unmuted %s." % target.name)
        self.send_states()

    def seen(self):
        with self.lock:
            return list(self.commands_seen)

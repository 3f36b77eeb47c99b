"""Voice between the Linux launcher and the Windows build under Wine, both ways, through the game
server peer's impaired relay with the sound devices as files: each mixed pair must sound like the
Linux pair in the same run. The Windows launcher's game is the scripted game client, started from
Linux: it reads the bridge hint the launcher wrote into the user folder and connects over loopback
TCP, so the join finds the mod connected and starts no game of its own."""
import json
import os
import subprocess
import sys
import unittest

from harness import request, wait_for
from join_net import Player, fake_install
from test_voice_net import FIGURES, VoiceRelayCase
from test_windows import EXE, run_launcher, win
from wine import prepare, stop, wine_env


def setUpModule():
    if not os.path.isfile(EXE):
        # The test command always builds it; a missing executable is a failure, not a skip.
        raise AssertionError("the Windows build is missing: %r (cmake --build --preset windows)" % EXE)
    prepare(wine_env())


def tearDownModule():
    stop(wine_env())


class WineLauncher:
    """The Windows launcher under Wine, with the calls the tests make of harness.Launcher."""

    def __init__(self, home, args, env):
        self.home = home
        self.run = run_launcher(home.root, env=env, args=args)
        self.proc = self.run.proc
        self.inst = self.run.__enter__()

    def api(self, method, path, body=None):
        status, headers, data = request(self.inst["baseUrl"], method, path, token=self.inst["token"], body=body)
        return status, (json.loads(data) if data and headers.get("Content-Type") == "application/json" else data)

    def quit(self, timeout=30):
        status, _ = self.api("POST", "/api/quit", body={})
        assert status == 200
        return self.proc.wait(timeout)

    def kill(self):
        self.run.__exit__(None, None, None)

    def log_text(self):
        try:
            with open(os.path.join(self.run.data, "launcher.log"), encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""


class WinePlayer(Player):
    """A player whose launcher is the Windows build; paths it is given are in Windows form."""
    KIND = "Windows under Wine"

    def start(self, *args, login=True):
        env = {"DROVELIN_BRIDGE_PORT": str(self.bridge_port)}
        for key, value in self.env.items():
            env[key] = win(value) if key == "DROVELIN_VOICE_FILES" else value
        extra = ["--master", self.net.master.url]
        if login:
            extra += ["--login", "demo:demo-pass"]
        self.game = None
        self.launcher = WineLauncher(self.home, [*extra, *args], env)
        self.net.cleanups.append(self.stop)
        code, _ = self.launcher.api("POST", "/api/settings",
                                    body={"installDir": win(self.install.root), "userFolder": win(self.user_folder)})
        assert code == 200
        self.game = subprocess.Popen([sys.executable, fake_install.CLIENT, "--config", self.install.config],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: self.status()["bridge"]["modConnected"], 30, "the scripted game at the Windows launcher")
        if login:
            wait_for(lambda: self.status()["user"], 30, "signed in")
        return self.launcher

    def stop(self):
        if self.launcher:
            self.launcher.kill()
        if self.game and self.game.poll() is None:
            self.game.terminate()
            self.game.wait(10)


@unittest.skipUnless(FIGURES, "DROVELIN_VOICE_FIGURES names the figures tool")
class VoiceWithTheWindowsBuild(VoiceRelayCase):
    def test_both_ways_sound_like_the_linux_pair(self):
        """The Linux pair, then Linux A to Windows B, then Windows A to Linux B, each on a fresh
        network with the same seeded impairment: each mixed pair within 0.02 of the Linux pair on
        both measures (and, as every pair, within 0.03 of the codec alone)."""
        runs = {}
        for a_class, b_class in ((Player, Player), (Player, WinePlayer), (WinePlayer, Player)):
            with self.subTest(a=getattr(a_class, "KIND", "Linux"), b=getattr(b_class, "KIND", "Linux")):
                if (a_class, b_class) != (Player, Player):
                    self.doCleanups()
                    self.setUp()
                runs[(a_class, b_class)] = self.speech_through_an_impaired_relay(a_class=a_class, b_class=b_class)
        linux = runs.pop((Player, Player), None)
        if linux is None:
            return  # the Linux pair failed (reported above): nothing to compare with
        for (a_class, b_class), heard in runs.items():
            for key in ("corr", "bands"):
                self.assertLessEqual(abs(heard[key] - linux[key]), 0.02,
                                     "%s with A %s, B %s: %s against the Linux pair's %s" % (
                                         key, getattr(a_class, "KIND", "Linux"), getattr(b_class, "KIND", "Linux"),
                                         heard, linux))


if __name__ == "__main__":
    unittest.main()

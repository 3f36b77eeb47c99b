"""Voice chat between two launchers over the game server peer, with the sound devices as files
(DROVELIN_VOICE_FILES) in real time: speech made with espeak-ng and sox goes in at A's microphone,
through the peer's impaired voice relay, and comes out of B's speakers; B's game hears who talks.
The figures (the codec-alone reference and the two measures) come from voice_figures."""
import array
import json
import math
import os
import re
import subprocess
import time
import unittest
import wave

from harness import wait_for
from join_net import Net, Player

FIGURES = os.environ.get("DROVELIN_VOICE_FIGURES", "")

SENTENCES = [
    ("en-us", "The quick brown fox jumps over the lazy dog."),
    ("en-gb+f3", "Voices carry fifty metres on this server."),
    ("en-us", "Press the key and talk to the other drivers."),
    ("en-gb+f3", "Every packet has a number and a place."),
]


def sox(*args):
    subprocess.run(["sox", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_speech(folder):
    """Sentences in two voices, 1 s apart, each brought to peaks of -6 dBFS, after 3 s of silence;
    a click (1 ms at -2 dBFS) 0.2 s before each sentence marks its start and falls inside its spurt."""
    fmt = ["-r", "48000", "-c", "1", "-b", "16", "-e", "signed-integer"]
    lead = os.path.join(folder, "lead.wav")
    gap = os.path.join(folder, "gap.wav")
    before = os.path.join(folder, "before.wav")
    click = os.path.join(folder, "click.wav")
    sox("-n", *fmt, lead, "trim", "0", "3")
    sox("-n", *fmt, gap, "trim", "0", "0.8")
    sox("-n", *fmt, before, "trim", "0", "0.199")
    sox("-n", *fmt, click, "synth", "0.001", "sine", "2400", "vol", "0.8")
    parts = [lead]
    for i, (voice, text) in enumerate(SENTENCES):
        raw = os.path.join(folder, "s%d-raw.wav" % i)
        subprocess.run(["espeak-ng", "-v", voice, "-s", "160", "-w", raw, text], check=True)
        out = os.path.join(folder, "s%d.wav" % i)
        sox(raw, *fmt, out, "gain", "-n", "-6")
        parts += [click, before, out, gap]
    speech = os.path.join(folder, "speech.wav")
    sox(*parts, speech)
    with wave.open(speech) as w:
        seconds = w.getnframes() / w.getframerate()
    return speech, seconds


def figures(*args):
    out = subprocess.run([FIGURES, *args], check=True, capture_output=True, text=True).stdout
    return json.loads(out) if out.strip() else None


class VoiceRelayCase(unittest.TestCase):
    """Two launchers on one voice server whose relay is impaired; `player_class` makes the
    players (the Windows build under Wine comes in through test_voice_wine)."""
    NET = {"seed": 18, "loss": 0.10, "delayMs": 0, "jitterMs": 60, "duplicate": 0.01}

    def setUp(self):
        self.net = Net({"srv-voice": {"name": "Voice Server", "voice": {"enabled": True, "range": 0}}})
        self.addCleanup(self.net.close)
        self.peer = self.net.peers["srv-voice"]

    def player(self, name, mic, script=None, files=True, player_class=Player):
        p = player_class(self.net, name, {"mapLoadSeconds": 0.2, "settleSeconds": 0.1, "zRate": 2, "chatEvery": 0,
                                          "listenerEvery": 0.2, "script": script or []})
        p.files = None
        if not files:
            return p  # the platform's sound back end (PulseAudio, reached through PULSE_SERVER)
        files = os.path.join(p.home.root, "voice")
        os.makedirs(files)
        if mic:
            sox(mic, os.path.join(files, "microphone.wav"))
        else:
            sox("-n", "-r", "48000", "-c", "1", "-b", "16", os.path.join(files, "microphone.wav"), "trim", "0", "1")
        p.env["DROVELIN_VOICE_FILES"] = files
        p.files = files
        return p

    @staticmethod
    def voice_states(p):
        return [r["data"] for r in p.game_records() if r["ev"] == "control" and r.get("name") == "voice"]

    def speech_through_an_impaired_relay(self, pulse=False, a_class=Player, b_class=Player):
        """A speaks (voice activation) to B through the peer at 10 % loss, 0-60 ms jitter and 1 %
        duplicates; checks B against the codec alone and answers B's figures."""
        speech, seconds = make_speech(self.net.tmp)
        self.peer.post("/behaviour", {"voiceNet": self.NET})
        b = self.player("b", None, files=not pulse, player_class=b_class)
        b.start()
        self.assertEqual(b.api("POST", "/api/join", {"serverId": "srv-voice"}), (200, {"ok": True}))
        b.wait_state("ingame", 40)
        a = self.player("a", speech, files=not pulse, player_class=a_class)
        a.start()
        code, _ = a.api("POST", "/api/voice", {"mode": "vad"})
        self.assertEqual(code, 200)
        self.assertEqual(a.api("POST", "/api/join", {"serverId": "srv-voice"}), (200, {"ok": True}))
        a.wait_state("ingame", 40)
        pid_a = a.status()["state"]["playerId"]
        heard_path = os.path.join(self.net.tmp, "heard.wav")
        if pulse:
            # What the null sink plays is recorded from its monitor; the speech goes into the pipe
            # source at its own pace, 20 ms at a time.
            rec = subprocess.Popen(["parec", "-d", "drovelin_null.monitor", "--rate=48000", "--channels=2",
                                    "--format=s16le", "--file-format=wav", heard_path],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.addCleanup(lambda: rec.poll() is None and rec.kill())
            with wave.open(speech) as w:
                pcm = w.readframes(w.getnframes())
            fd = os.open(os.environ["DROVELIN_TEST_PIPE"], os.O_RDWR)
            t0 = time.monotonic()
            for k in range(0, len(pcm), 1920):
                os.write(fd, pcm[k:k + 1920])
                time.sleep(max(0.0, t0 + (k // 1920 + 1) * 0.02 - time.monotonic()))
        # A's microphone plays the speech once; wait for every spurt's end.
        wait_for(lambda: a.launcher.log_text().count("voice: stopped talking") >= len(SENTENCES), seconds + 30,
                 "A's spurts")
        time.sleep(1.0)
        if pulse:
            rec.terminate()
            rec.wait(10)
            os.close(fd)
        log_a = a.launcher.log_text()
        log_b = b.launcher.log_text()
        self.assertEqual(b.launcher.quit(), 0)
        self.assertEqual(a.launcher.quit(), 0)
        if not pulse:
            sox(os.path.join(b.files, "speakers.wav"), heard_path)

        # Voice activation: one spurt per sentence (the click before each falls inside it).
        self.assertEqual(log_a.count("voice: talking"), len(SENTENCES), log_a[-3000:])
        # B's game saw A talking.
        self.assertTrue(any(v.get("talking") == [pid_a] for v in self.voice_states(b)))
        self.assertIn("voice: hearing player %d" % pid_a, log_b)

        keep = os.environ.get("DROVELIN_VOICE_KEEP")  # a folder to keep the sound files in, for a look
        kinds = tuple(getattr(c, "KIND", "Linux") for c in (a_class, b_class))
        if keep:
            pair = "-%s-%s" % tuple(k.split()[0].lower() for k in kinds)
            for src, name in ((speech, "speech%s.wav" % pair), (heard_path, "heard%s.wav" % pair)):
                sox(src, os.path.join(keep, name))
        fates = self.peer.get("/voicefates")["fates"]
        lost = sum(f["lost"] for f in fates) / max(len(fates), 1)
        heard = figures("measure", speech, heard_path)
        ref_path = os.path.join(self.net.tmp, "reference.wav")
        figures("reference", speech, str(self.NET["loss"]), "18", ref_path)
        ref = figures("measure", speech, ref_path)
        print("\n[voice e2e%s, A %s, B %s] %d packets relayed to B, %.1f %% lost; B: %s; codec alone: %s" % (
            (" on PulseAudio" if pulse else "",) + kinds + (len(fates), 100 * lost, heard, ref)))
        for key in ("corr", "bands"):
            self.assertLessEqual(ref[key] - heard[key], 0.03, key)
        return heard


@unittest.skipUnless(FIGURES, "DROVELIN_VOICE_FIGURES names the figures tool")
class VoiceBetweenTwoLaunchers(VoiceRelayCase):

    def test_speech_through_an_impaired_relay(self):
        self.speech_through_an_impaired_relay()

    @unittest.skipUnless(os.environ.get("PULSE_SERVER") and os.environ.get("DROVELIN_TEST_PIPE"),
                         "runs next to a private sound server (with_pulse.py)")
    def test_speech_on_pulseaudio(self):
        self.speech_through_an_impaired_relay(pulse=True)

    def test_push_to_talk(self):
        """A's game holds the key for two seconds while A's microphone has speech: one spurt that
        ends 300 ms after the release, and B's game sees A in the talking list meanwhile."""
        speech, _ = make_speech(self.net.tmp)
        b = self.player("b", None)
        b.start()
        self.assertEqual(b.api("POST", "/api/join", {"serverId": "srv-voice"}), (200, {"ok": True}))
        b.wait_state("ingame", 40)
        a = self.player("a", speech, [{"after": "stream", "at": 1.0, "ptt": True},
                                      {"after": "stream", "at": 3.0, "ptt": False}])
        a.start()
        self.assertEqual(a.api("POST", "/api/join", {"serverId": "srv-voice"}), (200, {"ok": True}))
        a.wait_state("ingame", 40)
        pid_a = a.status()["state"]["playerId"]
        wait_for(lambda: "voice: stopped talking" in a.launcher.log_text(), 20, "A's spurt to end")
        wait_for(lambda: any(v.get("talking") == [pid_a] for v in self.voice_states(b)), 10, "B's game to hear A")
        wait_for(lambda: self.voice_states(b) and self.voice_states(b)[-1].get("talking") == [], 10,
                 "B's talking list to empty")
        log_a = a.launcher.log_text()
        self.assertEqual(log_a.count("voice: talking"), 1)
        sent = int(re.search(r"voice: stopped talking \((\d+) frames sent\)", log_a).group(1))
        # Two seconds held plus the 300 ms tail and the two lead-in frames: about 117 frames.
        self.assertTrue(105 <= sent <= 130, sent)
        self.assertIn("voice: player %d stopped talking" % pid_a, b.launcher.log_text())



def listener(me, pos=(0, 0, 0)):
    """A "listener" control message: the camera at `pos` looking along +y with +x on its right,
    the player's own car at `me`."""
    return "DV:listener" + json.dumps({"pos": list(pos), "fwd": [0, 1, 0], "right": [1, 0, 0], "me": list(me)},
                                      separators=(",", ":"))


def block_levels(path):
    """The left and right level in dB of each 20 ms block of a stereo WAV file."""
    with wave.open(path) as w:
        data = array.array("h", w.readframes(w.getnframes()))
    out = []
    for at in range(0, len(data) - 1920 + 1, 1920):
        blk = data[at:at + 1920]
        l = math.sqrt(sum(v * v for v in blk[0::2]) / 960) / 32768
        r = math.sqrt(sum(v * v for v in blk[1::2]) / 960) / 32768
        out.append((20 * math.log10(l) if l > 1e-5 else -100, 20 * math.log10(r) if r > 1e-5 else -100))
    return out


def plateaus(levels, least=25):
    """Runs of at least `least` blocks of sound whose levels stay within 0.3 dB of the run's
    first block: the median left and right level of each, in order."""
    runs, cur = [], []
    for lv in levels + [(-100, -100)]:
        if cur and max(lv) > -60 and abs(lv[0] - cur[0][0]) < 0.3 and abs(lv[1] - cur[0][1]) < 0.3:
            cur.append(lv)
            continue
        if len(cur) >= least:
            runs.append((sorted(x[0] for x in cur)[len(cur) // 2], sorted(x[1] for x in cur)[len(cur) // 2]))
        cur = [lv] if max(lv) > -60 else []
    # A stretch split by a short wobble (the codec's onset) is one plateau.
    merged = []
    for r in runs:
        if merged and abs(r[0] - merged[-1][0]) < 0.5 and abs(r[1] - merged[-1][1]) < 0.5:
            continue
        merged.append(r)
    return merged


class StereoThroughTheLauncher(unittest.TestCase):
    """Placement through the launchers on a clean relay: A's microphone has a steady tone (voice
    activation keeps one spurt), A's game says where A's car is, B's game where B listens."""

    def run_case(self, rng, a_script, listener_b=True):
        net = Net({"srv": {"name": "Stereo Server", "voice": {"enabled": True, "range": rng}}})
        self.addCleanup(net.close)
        tone = os.path.join(net.tmp, "tone.wav")
        sox("-n", "-r", "48000", "-c", "1", "-b", "16", tone, "synth", "14", "sine", "440", "vol", "0.25")
        players = {}
        for name, mic, script in (("b", None, [{"after": "stream", "at": 0.1, "send": listener((0, 0, 0))}]
                                   if listener_b else []), ("a", tone, a_script)):
            p = Player(net, name, {"mapLoadSeconds": 0.2, "settleSeconds": 0.1, "zRate": 2, "chatEvery": 0,
                                   "script": script})
            files = os.path.join(p.home.root, "voice")
            os.makedirs(files)
            if mic:
                sox(mic, os.path.join(files, "microphone.wav"))
            else:
                sox("-n", "-r", "48000", "-c", "1", "-b", "16", os.path.join(files, "microphone.wav"), "trim", "0", "1")
            p.env["DROVELIN_VOICE_FILES"] = files
            p.files = files
            p.start()
            if name == "a":
                self.assertEqual(p.api("POST", "/api/voice", {"mode": "vad"})[0], 200)
            self.assertEqual(p.api("POST", "/api/join", {"serverId": "srv"}), (200, {"ok": True}))
            p.wait_state("ingame", 40)
            players[name] = p
        wait_for(lambda: "voice: stopped talking" in players["a"].launcher.log_text(), 30, "A's tone to end")
        time.sleep(0.5)
        self.assertEqual(players["b"].launcher.quit(), 0)
        self.assertEqual(players["a"].launcher.quit(), 0)
        return plateaus(block_levels(os.path.join(players["b"].files, "speakers.wav")))

    def test_range_200_ten_metres_to_the_right(self):
        runs = self.run_case(200, [{"after": "stream", "at": 0.0, "send": listener((10, 0, 0), pos=(10, 0, 0))}])
        self.assertTrue(runs, "nothing heard")
        left, right = runs[-1]
        print("\n[voice stereo] range 200, 10 m right: left %.2f dB, right %.2f dB" % (left, right))
        self.assertAlmostEqual(left - right, -10.46, delta=0.2)

    def test_range_50_falls_off_and_ends(self):
        # 3 m, then 27.5 m straight ahead of B, then 60 m (beyond the range).
        runs = self.run_case(50, [{"after": "stream", "at": 0.0, "send": listener((0, 3, 0), pos=(0, 3, 0))},
                                  {"after": "stream", "at": 4.0, "send": listener((0, 27.5, 0), pos=(0, 27.5, 0))},
                                  {"after": "stream", "at": 8.0, "send": listener((0, 60, 0), pos=(0, 60, 0))}])
        print("\n[voice stereo] range 50, 3 m then 27.5 m then 60 m: %s" % runs)
        self.assertEqual(len(runs), 2, runs)
        for ch in (0, 1):
            self.assertAlmostEqual(runs[1][ch] - runs[0][ch], -6.02, delta=0.2)
        # Beyond the range: silence, so no third stretch of sound.

    def test_without_a_position(self):
        # A's game never tells where A's car is: with a range, B hears nothing.
        self.assertEqual(self.run_case(50, []), [])

    def test_range_0_everyone_hears_everyone(self):
        runs = self.run_case(0, [], listener_b=False)
        self.assertTrue(runs, "nothing heard")
        left, right = runs[-1]
        print("\n[voice stereo] range 0: left %.2f dB, right %.2f dB" % (left, right))
        self.assertAlmostEqual(left, right, delta=0.01)
        self.assertAlmostEqual(left, 20 * math.log10(0.25 / 2 ** 0.5), delta=0.5)


if __name__ == "__main__":
    unittest.main()

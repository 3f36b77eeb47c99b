"""Voice chat between two launchers over the game server peer, with the sound devices as files
(DROVELIN_VOICE_FILES) in real time: speech made with espeak-ng and sox goes in at A's microphone,
through the peer's impaired voice relay, and comes out of B's speakers; B's game hears who talks.
The figures (the codec-alone reference and the two measures) come from voice_figures."""
import json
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


@unittest.skipUnless(FIGURES, "DROVELIN_VOICE_FIGURES names the figures tool")
class VoiceBetweenTwoLaunchers(unittest.TestCase):
    NET = {"seed": 18, "loss": 0.10, "delayMs": 0, "jitterMs": 60, "duplicate": 0.01}

    def setUp(self):
        self.net = Net({"srv-voice": {"name": "Voice Server", "voice": {"enabled": True, "range": 0}}})
        self.addCleanup(self.net.close)
        self.peer = self.net.peers["srv-voice"]

    def player(self, name, mic, script=None, files=True):
        p = Player(self.net, name, {"mapLoadSeconds": 0.2, "settleSeconds": 0.1, "zRate": 2, "chatEvery": 0,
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

    def speech_through_an_impaired_relay(self, pulse):
        """A speaks (voice activation) to B through the peer at 10 % loss, 0-60 ms jitter and 1 %
        duplicates; answers B's figures and the codec alone's."""
        speech, seconds = make_speech(self.net.tmp)
        self.peer.post("/behaviour", {"voiceNet": self.NET})
        b = self.player("b", None, files=not pulse)
        b.start()
        self.assertEqual(b.api("POST", "/api/join", {"serverId": "srv-voice"}), (200, {"ok": True}))
        b.wait_state("ingame", 40)
        a = self.player("a", speech, files=not pulse)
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
        if keep:
            for src, name in ((speech, "speech.wav"), (heard_path, "heard.wav")):
                sox(src, os.path.join(keep, name))
        fates = self.peer.get("/voicefates")["fates"]
        lost = sum(f["lost"] for f in fates) / max(len(fates), 1)
        heard = figures("measure", speech, heard_path)
        ref_path = os.path.join(self.net.tmp, "reference.wav")
        figures("reference", speech, str(self.NET["loss"]), "18", ref_path)
        ref = figures("measure", speech, ref_path)
        print("\n[voice e2e%s] %d packets relayed to B, %.1f %% lost; B: %s; codec alone: %s" % (
            " on PulseAudio" if pulse else "", len(fates), 100 * lost, heard, ref))
        for key in ("corr", "bands"):
            self.assertLessEqual(ref[key] - heard[key], 0.03, key)

    def test_speech_through_an_impaired_relay(self):
        self.speech_through_an_impaired_relay(pulse=False)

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


if __name__ == "__main__":
    unittest.main()

"""The Windows side of the install folder under Wine, in a prefix of the test's own whose Desktop lies
inside the test's home (Wine links the Desktop to the user's home): a copy of 1.0.1 installs itself
and the starter runs it; a version that is not what its folder says, and one that never opens
(killed after 30 s), are recorded and 1.0.1 shows the failure; --uninstall --quiet quits it, removes
the uninstall key, the link handler's key and both shortcuts and, after the starter has ended, the
folder, keeping the data folder; an installed 1.0.1 restarts into 1.0.2 from the feed peer, which
answers on the same address and token; with every version failing, the starter's message box (read
and closed by the probe on an Xvfb display) ends ". Please download Drovelin again.". Both shortcuts
load back through IShellLinkW with target, folder, description, icon (and the app id
"Drovelin.Launcher" wherever the link's property store can be read); the uninstall key holds its
values with EstimatedSize twice the executable's KiB; unregistering removes it and the link
handler's key; two starters take the mutex in turn and a killed holder's abandoned mutex frees the
next; the delayed removal through cmd takes a folder away some seconds later, also one whose name
cmd would otherwise read as commands (Wine's cmd expands a %NAME% inside an expanded value once
more, which Windows' cmd does not, so the name here carries no variable)."""
import hashlib
import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest

from harness import read_instance
from wine import prepare, stop, wine_env

HERE = os.path.dirname(os.path.abspath(__file__))
PROBE = os.environ.get("DROVELIN_INSTALL_PROBE",
                       os.path.join(HERE, "..", "..", "build", "windows", "bin", "install_probe.exe"))
EXE_1_0_1 = os.environ.get("DROVELIN_WINDOWS_EXE_1_0_1",
                           os.path.join(HERE, "..", "..", "build", "windows", "bin", "Drovelin-1.0.1.exe"))
EXE_1_0_2 = os.environ.get("DROVELIN_WINDOWS_EXE_1_0_2",
                           os.path.join(HERE, "..", "..", "build", "windows", "bin", "Drovelin-1.0.2.exe"))
EXE_1_0_3 = os.environ.get("DROVELIN_WINDOWS_EXE_1_0_3",  # never writes its instance record
                           os.path.join(HERE, "..", "..", "build", "windows", "bin", "Drovelin-1.0.3.exe"))
KEY = os.environ.get("DROVELIN_WINDOWS_UPDATE_KEY",
                     os.path.join(HERE, "..", "..", "build", "windows", "test-keys", "update-feed.key"))
PEER = os.path.join(HERE, "..", "..", "tools", "feed_peer", "feed_peer.py")
UNINSTALL_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Drovelin"
LINK_KEY = r"HKCU\Software\Classes\drovelin"


def win(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def read_text(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


class InstallWindows(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.isfile(PROBE):
            raise unittest.SkipTest("install_probe.exe is not built")
        cls.home = tempfile.mkdtemp(prefix="drovelin-wine-install-")
        cls.env = wine_env(dict(os.environ, HOME=cls.home, WINEPREFIX=os.path.join(cls.home, "prefix")))
        for var in ("XDG_DESKTOP_DIR", "XDG_CONFIG_HOME", "XDG_DATA_HOME"):
            cls.env.pop(var, None)
        prepare(cls.env)

    @classmethod
    def tearDownClass(cls):
        stop(cls.env)
        shutil.rmtree(cls.home, ignore_errors=True)

    def wait_for(self, pred, what, timeout=60):
        deadline = time.time() + timeout
        while time.time() < deadline and not pred():
            time.sleep(0.2)
        self.assertTrue(pred(), what)

    def quit_running(self, data):
        """Quits the launcher whose instance record is in `data` and waits for the record to go."""
        from harness import request
        inst = read_instance(data)
        self.assertEqual(request(inst["baseUrl"], "POST", "/api/quit", token=inst["token"], body={})[0], 200)
        self.wait_for(lambda: read_instance(data) is None, "the launcher to end")

    def run_probe(self, *args, timeout=60):
        with tempfile.TemporaryFile("w+") as out:
            rc = subprocess.run(["wine", PROBE, *args], env=self.env, stdout=out, stderr=subprocess.DEVNULL,
                                timeout=timeout).returncode
            out.seek(0)
            return rc, out.read().replace("\r", "")

    def reg_query(self, key):
        with tempfile.TemporaryFile("w+") as out:
            rc = subprocess.run(["wine", "reg", "query", key], env=self.env, stdout=out, stderr=subprocess.DEVNULL,
                                timeout=60).returncode
            out.seek(0)
            return rc, out.read().replace("\r", "")

    def test_desktop_of_the_prefix_is_the_tests_own(self):
        users = os.path.join(self.home, "prefix", "drive_c", "users")
        for user in os.listdir(users):
            desktop = os.path.join(users, user, "Desktop")
            if os.path.lexists(desktop):
                self.assertTrue(os.path.realpath(desktop).startswith(os.path.realpath(self.home)), desktop)

    def test_shortcuts_and_uninstall_entry(self):
        self.test_desktop_of_the_prefix_is_the_tests_own()
        root = os.path.join(self.home, "Drovelin")
        os.makedirs(os.path.join(root, "app-1.0.1"), exist_ok=True)
        exe = os.path.join(root, "app-1.0.1", "Drovelin.exe")
        with open(exe, "wb") as f:
            f.write(b"x" * 10_240_000)
        shutil.copy(exe, os.path.join(root, "Drovelin.exe"))
        with open(os.path.join(root, "install.json"), "w") as f:
            f.write('{"starter": 2}\n')
        starter = win(os.path.join(root, "Drovelin.exe"))

        rc, out = self.run_probe("shortcuts", starter, win(root))
        if os.environ.get("DROVELIN_SHOW_PROBE"):
            print(out)
        lines = out.strip().split("\n")
        self.assertEqual((rc, lines[0]), (0, "created|ok"), out)
        self.assertEqual(len(lines), 3, out)
        for line in lines[1:]:
            path, target, folder, desc, icon, app_id = line.split("|")
            self.assertTrue(path.lower().endswith("\\drovelin.lnk"), line)
            self.assertEqual(target.lower(), starter.lower(), line)
            self.assertEqual(folder.lower(), win(root).lower(), line)
            self.assertEqual(desc, "Drovelin")
            self.assertEqual(icon.lower(), starter.lower() + ",0", line)
            # Wherever the link's property store can be read, the app id must be in it. Wine's shell
            # link offers a store whose writes are ignored and whose reads are not implemented.
            if app_id not in ("no-store", "not-implemented"):
                self.assertEqual(app_id, "Drovelin.Launcher", line)
        desktop_link = [l for l in lines[1:] if "desktop" in l.lower()]
        self.assertEqual(len(desktop_link), 1, out)

        rc, out = self.run_probe("register", win(root), "1.0.1")
        self.assertEqual((rc, out.strip()), (0, "registered|ok"))
        rc, out = self.reg_query(UNINSTALL_KEY)
        self.assertEqual(rc, 0, out)
        values = {}
        for line in out.split("\n"):
            parts = line.split(None, 2)
            if len(parts) == 3 and parts[1].startswith("REG_"):
                values[parts[0]] = parts[2]
            elif len(parts) == 2 and parts[1].startswith("REG_"):
                values[parts[0]] = ""
        self.assertEqual(values.get("DisplayName"), "Drovelin", out)
        self.assertEqual(values.get("DisplayVersion"), "1.0.1", out)
        self.assertEqual(values.get("Publisher"), "Drovelin", out)
        self.assertEqual(values.get("DisplayIcon", "").lower(), ('"%s",0' % starter).lower(), out)
        self.assertEqual(values.get("InstallLocation", "").lower(), win(root).lower(), out)
        self.assertEqual(values.get("UninstallString", "").lower(), ('"%s" --uninstall' % starter).lower(), out)
        self.assertEqual(values.get("QuietUninstallString", "").lower(),
                         ('"%s" --uninstall --quiet' % starter).lower(), out)
        self.assertEqual(int(values.get("EstimatedSize", "0"), 16), 2 * (10_240_000 // 1024), out)
        self.assertEqual((int(values.get("NoModify", "0"), 16), int(values.get("NoRepair", "0"), 16)), (1, 1), out)

        # Unregistering removes the entry and the link handler's key tree.
        subprocess.run(["wine", "reg", "add", r"HKCU\Software\Classes\drovelin\shell\open\command", "/ve", "/d", "x",
                        "/f"], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        self.assertEqual(self.reg_query(r"HKCU\Software\Classes\drovelin\shell\open\command")[0], 0)
        self.assertEqual(self.run_probe("unregister")[0], 0)
        self.assertNotEqual(self.reg_query(UNINSTALL_KEY)[0], 0)
        self.assertNotEqual(self.reg_query(LINK_KEY)[0], 0)
        self.assertEqual(self.run_probe("unshortcuts")[1].strip(), "left|0")

    def test_remove_later(self):
        # The folder's name carries what cmd would run if it were on its command line.
        victim = os.path.join(self.home, "x & rmdir keep & echo y", "Drovelin")
        os.makedirs(os.path.join(victim, "app-1.0.1"))
        with open(os.path.join(victim, "app-1.0.1", "Drovelin.exe"), "w") as f:
            f.write("x")
        bystander = os.path.join(self.home, "x & rmdir keep & echo y", "keep.txt")
        with open(bystander, "w") as f:
            f.write("keep")
        rc, out = self.run_probe("removelater", win(victim))
        self.assertEqual((rc, out.strip()), (0, "scheduled|ok"))
        self.assertTrue(os.path.isdir(victim), "removed before the ping's wait")
        deadline = time.time() + 30
        while time.time() < deadline and os.path.exists(victim):
            time.sleep(0.2)
        self.assertFalse(os.path.exists(victim))
        self.assertTrue(os.path.isfile(bystander))

    def test_copy_installs_falls_back_and_uninstalls(self):
        from harness import request
        work = os.path.join(self.home, "copy-test")
        root = os.path.join(work, "Programs", "Drovelin")
        data = os.path.join(work, "data")
        os.makedirs(os.path.join(work, "download"))
        shutil.copy(EXE_1_0_1, os.path.join(work, "download", "Drovelin-1.0.1.exe"))
        env = dict(self.env, DROVELIN_INSTALL_ROOT=win(root))
        args = ["--no-window", "--data-dir", win(data), "--update-url", "http://127.0.0.1:9/feed.json"]

        def instance():
            return read_instance(data)

        wait = self.wait_for

        def log(name):
            return read_text(os.path.join(data, name))

        def quit_running():
            self.quit_running(data)

        with tempfile.TemporaryFile("w+") as out:
            rc = subprocess.run(["wine", win(os.path.join(work, "download", "Drovelin-1.0.1.exe")), *args], env=env,
                                stdout=out, stderr=subprocess.STDOUT, timeout=120).returncode
        self.assertEqual(rc, 0)
        wait(lambda: "starter: Drovelin 1.0.1 is up" in log("starter.log"), "the starter to run 1.0.1: " + log("starter.log"))
        with open(os.path.join(root, "install.json")) as f:
            self.assertEqual(json.load(f), {"good": ["1.0.1"], "starter": 2, "starterVersion": "1.0.1"})
        self.assertEqual(self.reg_query(UNINSTALL_KEY)[0], 0)
        self.assertEqual(self.reg_query(LINK_KEY)[0], 0)
        self.assertEqual(self.run_probe("countshortcuts")[1].strip(), "present|2")
        quit_running()

        # A version that is not what its folder says exits with 87; the starter records it and
        # falls back to 1.0.1, which shows the failure.
        os.makedirs(os.path.join(root, "app-1.0.3"))
        shutil.copy(EXE_1_0_2, os.path.join(root, "app-1.0.3", "Drovelin.exe"))
        old = time.time() - 3600
        os.utime(os.path.join(root, "app-1.0.3", "Drovelin.exe"), (old, old))
        starter = subprocess.Popen(["wine", win(os.path.join(root, "Drovelin.exe")), *args], env=env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.assertEqual(starter.wait(120), 0)
        self.assertIn("starter: Drovelin 1.0.3 did not start (its folder says another version than it is)",
                      log("starter.log"))
        inst = instance()
        _, _, body = request(inst["baseUrl"], "GET", "/api/status", token=inst["token"])
        u = json.loads(body)["update"]
        self.assertEqual((u["state"], u["error"]),
                         ("failed", "Drovelin 1.0.3 did not start (its folder says another version than it is)"))

        # Uninstalling quits the running launcher, removes the keys, and removes the folder once the
        # starter has ended; the data folder stays.
        with tempfile.TemporaryFile("w+") as out:
            rc = subprocess.run(["wine", win(os.path.join(root, "Drovelin.exe")), "--uninstall", "--quiet",
                                 "--data-dir", win(data)], env=env, stdout=out, stderr=subprocess.STDOUT,
                                timeout=120).returncode
        self.assertEqual(rc, 0, log("starter.log")[-500:])
        # The launcher stopped answering before the uninstall went on; its instance file goes last.
        wait(lambda: instance() is None, "the running launcher to end")
        self.assertNotEqual(self.reg_query(UNINSTALL_KEY)[0], 0)
        self.assertNotEqual(self.reg_query(LINK_KEY)[0], 0)
        self.assertEqual(self.run_probe("countshortcuts")[1].strip(), "present|0")
        wait(lambda: not os.path.exists(root), "the install folder to go", timeout=30)
        self.assertTrue(os.path.isfile(os.path.join(data, "launcher.log")))

    def test_a_version_that_never_opens_is_killed_after_30s_and_recorded(self):
        if not os.path.isfile(EXE_1_0_3):
            self.skipTest("Drovelin-1.0.3.exe is not built")
        from harness import request
        never_opened = "Drovelin 1.0.3 did not start (it did not open within 30s)"
        work = os.path.join(self.home, "never-opens-test")
        root = os.path.join(work, "Programs", "Drovelin")
        data = os.path.join(work, "data")
        os.makedirs(os.path.join(work, "download"))
        shutil.copy(EXE_1_0_1, os.path.join(work, "download", "Drovelin-1.0.1.exe"))
        env = dict(self.env, DROVELIN_INSTALL_ROOT=win(root))
        args = ["--no-window", "--data-dir", win(data), "--update-url", "http://127.0.0.1:9/feed.json"]

        def instance():
            return read_instance(data)

        wait = self.wait_for

        def starter_log():
            return read_text(os.path.join(data, "starter.log"))

        def quit_running():
            self.quit_running(data)

        def never_opening_runs():
            # Wine shows a process's Windows command line; this test's folder makes it ours.
            mine = os.path.basename(self.home).encode()
            for pid in filter(str.isdigit, os.listdir("/proc")):
                try:
                    with open("/proc/%s/cmdline" % pid, "rb") as f:
                        line = f.read()
                except OSError:
                    continue
                if mine in line and b"app-1.0.3" in line:
                    return True
            return False

        with tempfile.TemporaryFile("w+") as out:
            rc = subprocess.run(["wine", win(os.path.join(work, "download", "Drovelin-1.0.1.exe")), *args], env=env,
                                stdout=out, stderr=subprocess.STDOUT, timeout=120).returncode
        self.assertEqual(rc, 0)
        wait(lambda: "starter: Drovelin 1.0.1 is up" in starter_log(), "the starter to run 1.0.1: " + starter_log())
        quit_running()

        # The newest installed version never opens: the starter kills it after 30 s, records it and
        # falls back to 1.0.1, which shows the failure.
        os.makedirs(os.path.join(root, "app-1.0.3"))
        shutil.copy(EXE_1_0_3, os.path.join(root, "app-1.0.3", "Drovelin.exe"))
        old = time.time() - 3600
        os.utime(os.path.join(root, "app-1.0.3", "Drovelin.exe"), (old, old))
        began = time.time()
        starter = subprocess.Popen(["wine", win(os.path.join(root, "Drovelin.exe")), *args], env=env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: starter.poll() is None and starter.kill())
        wait(never_opening_runs, "1.0.3 to be started", timeout=30)
        self.assertEqual(starter.wait(150), 0, starter_log()[-600:])
        self.assertGreaterEqual(time.time() - began, 30)
        self.assertIn("starter: " + never_opened, starter_log())
        wait(lambda: not never_opening_runs(), "1.0.3 to be gone", timeout=10)
        with open(os.path.join(data, "update-failed.json")) as f:
            record = json.load(f)
        with open(EXE_1_0_3, "rb") as f:
            self.assertEqual((record["version"], record["sha256"], record["reason"]),
                             ("1.0.3", hashlib.sha256(f.read()).hexdigest(), never_opened))
        inst = instance()
        _, _, body = request(inst["baseUrl"], "GET", "/api/status", token=inst["token"])
        u = json.loads(body)["update"]
        self.assertEqual((u["current"], u["state"], u["error"]), ("1.0.1", "failed", never_opened))
        quit_running()

    def test_restart_into_an_update_keeps_the_address(self):
        import sys
        from harness import request
        work = os.path.join(self.home, "restart-test")
        root = os.path.join(work, "Programs", "Drovelin")
        data = os.path.join(work, "data")
        os.makedirs(os.path.join(work, "download"))
        shutil.copy(EXE_1_0_1, os.path.join(work, "download", "Drovelin-1.0.1.exe"))
        folder = os.path.join(work, "peer")
        peer = subprocess.Popen([sys.executable, PEER, "--dir", folder, "--key-file", KEY, "--release",
                                 "1.0.2=" + EXE_1_0_2], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (peer.stdin.close(), peer.terminate(), peer.wait(10), peer.stdout.close()))
        feed = json.loads(peer.stdout.readline())["http"] + "/s/gated/1.0.2/0/feed.json"
        env = dict(self.env, DROVELIN_INSTALL_ROOT=win(root))

        def instance():
            return read_instance(data)

        wait = self.wait_for

        def status(base, token):
            try:
                code, _, body = request(base, "GET", "/api/status", token=token, timeout=3)
                return json.loads(body)["update"] if code == 200 else {}
            except (OSError, ValueError):
                return {}

        with tempfile.TemporaryFile("w+") as out:
            rc = subprocess.run(["wine", win(os.path.join(work, "download", "Drovelin-1.0.1.exe")), "--no-window",
                                 "--data-dir", win(data), "--update-url", feed], env=env, stdout=out,
                                stderr=subprocess.STDOUT, timeout=120).returncode
        self.assertEqual(rc, 0)
        wait(lambda: instance() is not None, "1.0.1 to come up")
        first = instance()
        base, token = first["baseUrl"], first["token"]

        def finish():
            inst = instance()
            if inst:
                request(inst["baseUrl"], "POST", "/api/quit", token=inst["token"], body={})
                wait(lambda: instance() is None, "the launcher to end")
        self.addCleanup(finish)
        open(os.path.join(folder, "gate-open"), "w").close()
        self.assertEqual(request(base, "POST", "/api/update", token=token, body={"action": "check"})[0], 200)
        wait(lambda: status(base, token).get("state") == "ready", "1.0.2 to be downloaded")
        self.assertEqual(request(base, "POST", "/api/update", token=token, body={"action": "restart"})[0], 200)
        wait(lambda: status(base, token).get("current") == "1.0.2", "1.0.2 on the same address", timeout=90)
        self.assertEqual(status(base, token).get("updatedFrom"), "1.0.1")
        self.assertNotEqual(instance()["pid"], first["pid"])
        def good():
            with open(os.path.join(root, "install.json")) as f:
                return sorted(json.load(f).get("good", []))
        wait(lambda: good() == ["1.0.1", "1.0.2"], "the starter to mark 1.0.2 good")  # after it saw 1.0.2 come up

    def test_every_version_failing_ends_in_a_message_box(self):
        if not shutil.which("Xvfb"):
            self.skipTest("Xvfb is needed for the message box")
        rfd, wfd = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(wfd), "-nolisten", "tcp", "-screen", "0", "1024x768x24"],
                                pass_fds=(wfd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(wfd)
        with os.fdopen(rfd) as f:
            number = f.readline().strip()
        work = os.path.join(self.home, "msgbox-test")
        env = dict(self.env, DISPLAY=":" + number, WINEPREFIX=os.path.join(work, "prefix"))
        prepare(env)

        def cleanup():
            stop(env)
            xvfb.terminate()
            xvfb.wait()
        self.addCleanup(cleanup)
        # The only installed version is not what its folder says.
        root = os.path.join(work, "Drovelin")
        os.makedirs(os.path.join(root, "app-1.0.3"))
        shutil.copy(EXE_1_0_2, os.path.join(root, "app-1.0.3", "Drovelin.exe"))
        shutil.copy(EXE_1_0_1, os.path.join(root, "Drovelin.exe"))
        with open(os.path.join(root, "install.json"), "w") as f:
            f.write('{"starter": 2}\n')
        starter = subprocess.Popen(["wine", win(os.path.join(root, "Drovelin.exe")), "--no-window", "--no-update",
                                    "--data-dir", win(os.path.join(work, "data"))], env=env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with tempfile.TemporaryFile("w+") as out:
            subprocess.run(["wine", PROBE, "msgbox", "60000"], env=env, stdout=out, stderr=subprocess.DEVNULL,
                           timeout=120)
            out.seek(0)
            text = out.read().replace("\r", "").strip()
        self.assertEqual(text, "Drovelin 1.0.3 did not start (its folder says another version than it is). "
                               "Please download Drovelin again.")
        self.assertEqual(starter.wait(60), 1)

    def test_starters_take_the_mutex_in_turn(self):
        def start(*args):
            out = tempfile.TemporaryFile("w+")
            p = subprocess.Popen(["wine", PROBE, "lock", *args], env=self.env, stdout=out, stderr=subprocess.DEVNULL)
            return p, out

        def text(out):
            out.seek(0)
            return out.read().strip()

        def wait_text(out, want, timeout=30):
            deadline = time.time() + timeout
            while time.time() < deadline and text(out) != want:
                time.sleep(0.1)
            return text(out)

        holder, hout = start("0", "4000")
        self.assertEqual(wait_text(hout, "held"), "held")
        self.assertEqual(self.run_probe("lock", "300", "0")[1].strip(), "busy")
        waiter, wout = start("20000", "0")  # gets it once the holder ends
        self.assertEqual(holder.wait(60), 0)
        self.assertEqual(wait_text(wout, "held"), "held")
        self.assertEqual(waiter.wait(60), 0)

        # A holder that is killed leaves an abandoned mutex, which the next starter takes.
        holder, hout = start("0", "60000")
        self.assertEqual(wait_text(hout, "held"), "held")
        subprocess.run(["wine", "taskkill", "/f", "/im", "install_probe.exe"], env=self.env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        holder.wait(60)
        self.assertEqual(self.run_probe("lock", "5000", "0")[1].strip(), "held")
        for f in (hout, wout):
            f.close()


if __name__ == "__main__":
    unittest.main()

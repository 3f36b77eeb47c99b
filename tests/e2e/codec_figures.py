"""Runs the Opus layer's tests natively and the Windows build under Wine, and checks that both
pass and that the figures of the loss test (signal-to-noise of lost frames, recovered from the
next packet's redundancy and concealed) agree within 0.01 dB: the same codec source, built for
both targets, must behave the same.

    codec_figures.py NATIVE_TEST WINDOWS_TEST"""
import json
import os
import subprocess
import sys
import tempfile

import wine


def main():
    native, windows = sys.argv[1], sys.argv[2]
    if not os.path.exists(windows):
        print("codec_figures.py: %s is missing (build the windows preset)" % windows)
        return 1
    with tempfile.TemporaryDirectory(dir=os.path.dirname(os.path.abspath(windows))) as tmp:
        nat_file, win_file = os.path.join(tmp, "native.json"), os.path.join(tmp, "windows.json")
        env = dict(os.environ, DROVELIN_CODEC_FIGURES=nat_file)
        if subprocess.run([native], env=env).returncode != 0:
            print("codec_figures.py: the native tests failed")
            return 1
        env = dict(os.environ, DROVELIN_CODEC_FIGURES="Z:" + win_file.replace("/", "\\"))
        if wine.run([windows], env) != 0:
            print("codec_figures.py: the tests failed under Wine")
            return 1
        with open(nat_file) as f:
            nat = json.load(f)
        with open(win_file) as f:
            win = json.load(f)
    print("native %s, under Wine %s" % (nat, win))
    bad = [k for k in nat if abs(nat[k] - win.get(k, float("inf"))) > 0.01]
    if bad:
        print("codec_figures.py: figures differ: %s" % ", ".join(bad))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

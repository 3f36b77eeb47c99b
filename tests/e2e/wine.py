"""Running the Windows build under Wine from the tests: one prepared prefix and a persistent
wineserver (each start then takes a fraction of a second), and output through files, because
Wine's helper processes inherit and keep open the pipes of whoever started them."""
import os
import subprocess
import sys
import tempfile

PREFIX = os.environ.get("DROVELIN_WINEPREFIX", "/var/tmp/drovelin-wineprefix")


def wine_env(base=None):
    env = dict(base if base is not None else os.environ)
    env.update(WINEPREFIX=env.get("WINEPREFIX", PREFIX), WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d")
    env.pop("DISPLAY", None)
    return env


def prepare(env):
    with open(os.devnull, "w") as null:
        subprocess.run(["wineboot", "-i"], env=env, stdout=null, stderr=null, timeout=180)
        subprocess.run(["wineserver", "-p"], env=env, stdout=null, stderr=null, timeout=30)


def run(args, env, timeout=900):
    """Runs `wine ARGS...`, copies its output to our standard output, returns its exit code."""
    env = wine_env(env)
    prepare(env)
    with tempfile.TemporaryFile("w+") as out:
        code = subprocess.run(["wine", *args], env=env, stdout=out, stderr=subprocess.STDOUT, timeout=timeout).returncode
        out.seek(0)
        sys.stdout.write(out.read())
    return code

"""Running the Windows build under Wine from the tests: one prepared prefix and a persistent
wineserver (each start then takes a fraction of a second and sees the registry as the last
program left it), and output through files, because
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
    """Initialises the prefix and leaves one persistent wineserver running. Without it, the
    server exits as soon as its last program has, and the next Wine program starts a new one that
    reads the registry back from disk: a program started while the old server is still shutting
    down can fail or see the registry as it was before. `wineserver -p` cannot change a running
    server, so it has to be the one that starts the server."""
    with open(os.devnull, "w") as null:
        def server(*args, timeout=30):
            return subprocess.run(["wineserver", *args], env=env, stdout=null, stderr=null, timeout=timeout).returncode

        if os.path.isdir(env["WINEPREFIX"]) and server("-p") == 0:
            subprocess.run(["wineboot", "-i"], env=env, stdout=null, stderr=null, timeout=180)
            return
        # A new prefix (wineboot makes it) or a server already running: once that server is
        # gone, a persistent one takes its place.
        subprocess.run(["wineboot", "-i"], env=env, stdout=null, stderr=null, timeout=180)
        try:
            server("-w")
        except subprocess.TimeoutExpired:
            return  # it does not end: a persistent server from an earlier run, which is used
        server("-p")


def stop(env):
    """Ends the persistent server and every program it runs; the registry is saved."""
    with open(os.devnull, "w") as null:
        subprocess.run(["wineserver", "-k"], env=env, stdout=null, stderr=null, timeout=30)


def run(args, env, timeout=100):
    """Runs `wine ARGS...`, copies its output to our standard output, returns its exit code.

    Now and then a Windows program that uses the network stays stuck while Wine starts its
    network services for it, before the program's own code runs. A run that has not ended after
    `timeout` seconds (the test programs need a few) is therefore ended, with the whole server,
    and started once more on a fresh server; a program that hangs twice fails."""
    env = wine_env(env)
    for attempt in (1, 2):
        prepare(env)
        with tempfile.TemporaryFile("w+") as out:
            try:
                code = subprocess.run(["wine", *args], env=env, stdout=out, stderr=subprocess.STDOUT,
                                      timeout=timeout).returncode
            except subprocess.TimeoutExpired:
                code = None
            finally:
                stop(env)
            out.seek(0)
            sys.stdout.write(out.read())
        if code is not None:
            return code
        print("wine.py: %s did not end within %d s (attempt %d of 2)" % (args[0], timeout, attempt), flush=True)
    return 124


if __name__ == "__main__":
    # wine.py PROGRAM [ARGS...]: runs one Windows program under the prepared prefix.
    sys.exit(run(sys.argv[1:], os.environ))

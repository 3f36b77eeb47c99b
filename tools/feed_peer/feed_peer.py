#!/usr/bin/env python3
"""An update host for tests and benchmarks: signs and serves update feeds and release files over
https (with a CA of its own, made at start) and plain http, both on 127.0.0.1, and misbehaves on
request. Its Ed25519 key pair is made at start too; nothing secret is kept on disk except in the
folder it is given.

Addresses: /s/<scenario>/<version>/<size>/feed.json and .../release.bin. The feed names the release
file "release.bin" relative to itself (for linux/amd64 and windows/amd64 alike); the release file
is <size> bytes made from the version and size, the same on every run. Scenarios:
  ok              a correct feed and file
  tampered        the payload is changed after signing
  nofile          the manifest has files for other systems only
  httpfile        the file's URL is http on another host (refused by the launcher's URL rule)
  redirecthttp    the feed answers 302 to http on another host
  hops<N>         the feed answers N redirects, one after another, before the real feed
  redirecthost    release.bin answers 302 to the same file on https://localhost (another host)
  badlength       release.bin announces and sends size-1 bytes
  extra           release.bin sends size+10 bytes without a length
  wronghash       release.bin has the right size, one byte differs
  cut             release.bin sends 60 % of the file without a length and closes
  stall           release.bin sends 10 % and then nothing for up to 120 s
  bigfeed<N>      the feed document is padded with spaces to exactly N bytes
  missing         release.bin answers 404
  slow            like ok, but the feed waits 0.3 s and the file comes in 64 KiB pieces 0.05 s apart
  gated           like ok, but the feed answers 503 until a file "gate-open" exists in the peer's folder
  throttled       like ok, but release.bin comes in 16 KiB pieces 0.1 s apart until a file "full-speed"
                  exists in the peer's folder, then at once (a download that is surely still running
                  while a test looks, and ends when the test lets it)
  offer           like ok, but the feed offers the version written in a file "offer" in the peer's folder
                  (the address's version while there is none), so that a test can change what a running
                  launcher finds at the same address; its file is named by that version
                  (/s/offer/<offered version>/<size>/release.bin), so a change between a feed and its
                  download does not mix two releases

Every request's path is appended as one line to "requests.log" in the peer's folder (emptied at start), so
that a test can count what was fetched (a release.bin line is written when its answer begins).

--release VERSION=PATH (repeatable) serves that file as the release of VERSION instead of made-up
bytes (the size in the address is then ignored), so that a real launcher can be installed from it.

Run: feed_peer.py --dir DIR [--key-file FILE] [--exec COMMAND ...]: prints one JSON line with the addresses, the CA
file and the public key; with --exec it runs the command with DROVELIN_FEED_HTTP,
DROVELIN_FEED_HTTPS, DROVELIN_FEED_CA and DROVELIN_FEED_KEY set and exits with its exit code.
--key-file names a file with the signing key's 32-byte seed in base64 (the test key pair that the
build makes for its launcher variants); without it a new key pair is made.
"""
import argparse
import base64
import datetime
import hashlib
import json
import os
import ssl
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ed25519, rsa
from cryptography.x509.oid import NameOID
import ipaddress

FORMAT = b"drovelin-update-v1"
BLOCK = 1 << 20


def make_ca(name, now):
    # RSA: the TLS stack under Wine does not take every kind of key.
    ca_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)])
    ca = (x509.CertificateBuilder().subject_name(ca_name).issuer_name(ca_name)
          .public_key(ca_key.public_key()).serial_number(x509.random_serial_number())
          .not_valid_before(now - datetime.timedelta(hours=1)).not_valid_after(now + datetime.timedelta(days=1))
          .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
          .add_extension(x509.KeyUsage(digital_signature=True, key_cert_sign=True, crl_sign=True,
                                       content_commitment=False, key_encipherment=False, data_encipherment=False,
                                       key_agreement=False, encipher_only=False, decipher_only=False), critical=True)
          .sign(ca_key, hashes.SHA256()))
    return ca_key, ca_name, ca


def make_tls(folder):
    """A CA and a server certificate for localhost and 127.0.0.1, valid for a day; and another
    CA that signed nothing (other-ca.pem), for tests that a server it did not sign is refused."""
    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key, ca_name, ca = make_ca("Drovelin test CA", now)
    _, _, other = make_ca("Drovelin test CA", now)
    with open(os.path.join(folder, "other-ca.pem"), "wb") as f:
        f.write(other.public_bytes(serialization.Encoding.PEM))
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")]))
            .issuer_name(ca_name).public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(hours=1)).not_valid_after(now + datetime.timedelta(days=1))
            # Wine's WinHTTP matches an address only against DNS names, hence "127.0.0.1" as one too.
            .add_extension(x509.SubjectAlternativeName([x509.DNSName("localhost"), x509.DNSName("127.0.0.1"),
                                                        x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
                           critical=False)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .sign(ca_key, hashes.SHA256()))
    ca_file = os.path.join(folder, "ca.pem")
    with open(ca_file, "wb") as f:
        f.write(ca.public_bytes(serialization.Encoding.PEM))
    cert_file = os.path.join(folder, "server.pem")
    with open(cert_file, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    return ca_file, cert_file


class Releases:
    """Release files made from (version, size): a 1 MiB block repeated, cut to size."""

    def __init__(self, files=None):
        self.lock = threading.Lock()
        self.digests = {}
        self.files = files or {}  # version -> bytes of a real release file

    def size(self, version, size):
        return len(self.files[version]) if version in self.files else size

    @staticmethod
    def block(version, size):
        seed = f"{version}-{size}".encode()
        out = bytearray()
        counter = 0
        while len(out) < BLOCK:
            out += hashlib.sha256(seed + counter.to_bytes(8, "little")).digest()
            counter += 1
        return bytes(out)

    def chunks(self, version, size):
        if version in self.files:
            yield self.files[version]
            return
        blk = self.block(version, size)
        left = size
        while left > 0:
            n = min(left, BLOCK)
            yield blk[:n]
            left -= n

    def sha256(self, version, size):
        with self.lock:
            key = (version, size)
            if key not in self.digests:
                h = hashlib.sha256()
                for c in self.chunks(version, size):
                    h.update(c)
                self.digests[key] = h.hexdigest()
            return self.digests[key]


class Peer:
    def __init__(self, key_file=None, files=None, folder="."):
        if key_file:
            with open(key_file) as f:
                self.key = ed25519.Ed25519PrivateKey.from_private_bytes(base64.b64decode(f.read().strip()))
        else:
            self.key = ed25519.Ed25519PrivateKey.generate()
        self.releases = Releases(files)
        self.folder = folder
        self.http_port = 0
        self.https_port = 0
        self.record_lock = threading.Lock()

    def record(self, path):
        with self.record_lock, open(os.path.join(self.folder, "requests.log"), "a") as f:
            f.write(path + "\n")

    def offered(self, version):
        """The version named in the "offer" file, or `version` while there is none."""
        try:
            with open(os.path.join(self.folder, "offer")) as f:
                return f.read().strip() or version
        except FileNotFoundError:
            return version

    def public_key(self):
        raw = self.key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        return base64.b64encode(raw).decode()

    def feed(self, scenario, version, size):
        size = self.releases.size(version, size)
        digest = self.releases.sha256(version, size)
        url = "release.bin"
        if scenario == "httpfile":
            url = "http://updates.example.org/release.bin"
        if scenario == "offer":
            url = f"/s/offer/{version}/{size}/release.bin"
        systems = [("linux", "amd64"), ("windows", "amd64")]
        if scenario == "nofile":
            systems = [("darwin", "arm64")]
        manifest = {
            "product": "drovelin-launcher",
            "version": version,
            "released": "2026-12-01T10:00:00Z",
            "notes": f"Release {version} for the tests.",
            "files": [{"os": o, "arch": a, "url": url, "size": size, "sha256": digest} for o, a in systems],
        }
        payload = json.dumps(manifest).encode()
        signature = self.key.sign(FORMAT + b"\n" + payload)
        if scenario == "tampered":
            payload = payload.replace(b"for the tests", b"for the testz")
        doc = json.dumps({"format": FORMAT.decode(), "payload": base64.b64encode(payload).decode(),
                          "signature": base64.b64encode(signature).decode()}).encode()
        if scenario.startswith("bigfeed"):
            want = int(scenario[len("bigfeed"):])
            doc += b" " * (want - len(doc))
        return doc


def handler_for(peer):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def send(self, status, body=b"", headers=()):
            self.send_response(status)
            for k, v in headers:
                self.send_header(k, v)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def redirect(self, location):
            self.send(302, b"", [("Location", location)])

        def close_delimited(self, chunks):
            # No length: the body ends when the connection closes.
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
            for c in chunks:
                self.wfile.write(c)

        def do_GET(self):
            peer.record(self.path.split("?")[0])
            parts = self.path.split("?")[0].strip("/").split("/")
            if len(parts) != 5 or parts[0] != "s":
                return self.send(404, b"not found")
            _, scenario, version, size_text, name = parts
            if scenario == "offer" and name == "feed.json":
                version = peer.offered(version)
            size = peer.releases.size(version, int(size_text))
            if name == "feed.json":
                if scenario == "gated" and not os.path.exists(os.path.join(peer.folder, "gate-open")):
                    return self.send(503, b"not yet")
                if scenario == "redirecthttp":
                    return self.redirect("http://updates.example.org/feed.json")
                if scenario.startswith("hops") and int(scenario[4:]) > 0:
                    n = int(scenario[4:]) - 1
                    return self.redirect(f"/s/hops{n}/{version}/{size}/feed.json")
                if scenario == "slow":
                    time.sleep(0.3)
                doc = peer.feed(scenario, version, size)
                return self.send(200, doc, [("Content-Type", "application/json")])
            if name != "release.bin":
                return self.send(404, b"not found")
            if scenario == "missing":
                return self.send(404, b"gone")
            if scenario == "redirecthost" and self.headers.get("Host", "").startswith("127.0.0.1"):
                return self.redirect(f"https://localhost:{peer.https_port}/s/ok/{version}/{size}/release.bin")
            data = peer.releases.chunks(version, size)
            if scenario == "badlength":
                body = b"".join(data)[: size - 1]
                return self.send(200, body)
            if scenario == "extra":
                return self.close_delimited(list(data) + [b"x" * 10])
            if scenario == "wronghash":
                body = bytearray(b"".join(data))
                body[-1] ^= 1
                return self.send(200, bytes(body))
            if scenario == "cut":
                body = b"".join(data)
                return self.close_delimited([body[: size * 6 // 10]])
            if scenario == "stall":
                body = b"".join(data)
                self.send_response(200)
                self.send_header("Content-Length", str(size))
                self.end_headers()
                self.wfile.write(body[: size // 10])
                self.wfile.flush()
                time.sleep(120)
                self.close_connection = True
                return
            self.send_response(200)
            self.send_header("Content-Length", str(size))
            self.end_headers()
            for c in data:
                if scenario == "throttled":
                    try:
                        for i in range(0, len(c), 16384):
                            if os.path.exists(os.path.join(peer.folder, "full-speed")):
                                self.wfile.write(c[i:])
                                break
                            self.wfile.write(c[i:i + 16384])
                            self.wfile.flush()
                            time.sleep(0.1)
                    except ConnectionError:  # a test killed the downloading client
                        self.close_connection = True
                        return
                elif scenario == "slow":
                    for i in range(0, len(c), 65536):
                        self.wfile.write(c[i:i + 65536])
                        self.wfile.flush()
                        time.sleep(0.05)
                else:
                    self.wfile.write(c)

    return Handler


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True, help="folder for the CA and server certificate")
    ap.add_argument("--key-file", help="the signing key's seed, base64")
    ap.add_argument("--release", action="append", default=[], help="VERSION=PATH: a real release file")
    # Everything after --exec is the command, taken as it stands ("--" included).
    argv = sys.argv[1:]
    command = []
    if "--exec" in argv:
        at = argv.index("--exec")
        argv, command = argv[:at], argv[at + 1:]
    args = ap.parse_args(argv)
    args.command = command
    os.makedirs(args.dir, exist_ok=True)
    files = {}
    for item in args.release:
        version, path = item.split("=", 1)
        with open(path, "rb") as f:
            files[version] = f.read()
    peer = Peer(args.key_file, files, args.dir)
    open(os.path.join(args.dir, "requests.log"), "w").close()  # this run's requests only
    ca_file, cert_file = make_tls(args.dir)

    http = ThreadingHTTPServer(("127.0.0.1", 0), handler_for(peer))
    https = ThreadingHTTPServer(("127.0.0.1", 0), handler_for(peer))
    http.daemon_threads = https.daemon_threads = True
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert_file)
    https.socket = ctx.wrap_socket(https.socket, server_side=True)
    peer.http_port = http.server_address[1]
    peer.https_port = https.server_address[1]
    for srv in (http, https):
        threading.Thread(target=srv.serve_forever, daemon=True).start()

    info = {"http": f"http://127.0.0.1:{peer.http_port}", "https": f"https://127.0.0.1:{peer.https_port}",
            "ca": ca_file, "key": peer.public_key()}
    print(json.dumps(info), flush=True)
    if args.command:
        env = dict(os.environ, DROVELIN_FEED_HTTP=info["http"], DROVELIN_FEED_HTTPS=info["https"],
                   DROVELIN_FEED_CA=ca_file, DROVELIN_FEED_KEY=info["key"])
        rc = subprocess.call(args.command, env=env)
        sys.exit(rc)
    try:
        # Until told to end (SIGTERM) or its standard input closes.
        sys.stdin.read()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()

#!/usr/bin/env bash
# Installs everything the build and the tests need on a Debian 12 machine, and builds the
# Windows target's third-party pieces from Debian's source packages into a cache outside the
# repository. Idempotent: a second run with everything present takes a second or two.
#
#   scripts/setup.sh            native + Windows cross toolchain + Wine
#   DROVELIN_DEPS=/path         where the Windows dependencies are cached
#                               (default /var/cache/drovelin-deps)
set -euo pipefail

deps=${DROVELIN_DEPS:-/var/cache/drovelin-deps}
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

apt_packages=(
  # native build
  build-essential cmake ninja-build pkg-config git ca-certificates ccache
  nlohmann-json3-dev libfmt-dev libcpp-httplib-dev libcurl4-openssl-dev libssl-dev
  libsodium-dev zlib1g-dev libbrotli-dev
  libopus-dev libpulse-dev  # voice: the codec and the PulseAudio back end
  # tests, fuzzing and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev curl python3 clang-16 libfuzzer-16-dev libclang-rt-16-dev
  python3-cryptography  # the feed peer: Ed25519 signing and its test CA
  unicode-data  # UnicodeData.txt and CaseFolding.txt for tools/unicode/gen_tables.py
  # Windows cross build and its smoke tests
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-x86-64-dev binutils-mingw-w64-x86-64
  libz-mingw-w64-dev wine wine64
  xvfb  # a display for the Windows build's hidden window in the end-of-session test
  xauth x11-apps imagemagick  # screenshots of the launcher's windows (xvfb-run, xwd, import, convert)
  # building third-party sources for Windows
  dpkg-dev autoconf automake libtool
  # page tests (tests/e2e/page); AngularJS for the in-game box's page host
  chromium libjs-angularjs
  # a private sound server with a null sink and a pipe source for the sound device tests
  pulseaudio pulseaudio-utils  # parec records the null sink's monitor in the voice test
  # speech for the voice tests, made at test time
  espeak-ng sox
  # the in-game mod's tests and the game stand-in (tools/game_standin)
  luajit libluajit-5.1-dev lua-socket lua-cjson lua-check
)
# node and npm for the page tests, unless the machine has them already (a nodejs from elsewhere
# that carries its own npm conflicts with Debian's npm package).
command -v node >/dev/null 2>&1 || apt_packages+=(nodejs)
command -v npm >/dev/null 2>&1 || apt_packages+=(npm)

missing=()
for p in "${apt_packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
updated=0
apt_update() { [ $updated -eq 1 ] || { $sudo apt-get update -qq; updated=1; }; }
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  apt_update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Page tests: playwright-core from the npm registry, installed again only when the lock file changed.
page_tests="$(cd "$(dirname "$0")/.." && pwd)/tests/e2e/page"
if ! cmp -s "$page_tests/package-lock.json" "$page_tests/node_modules/.drovelin-lock"; then
  echo "setup: npm ci in tests/e2e/page"
  (cd "$page_tests" && npm ci --no-audit --no-fund --loglevel=error >/dev/null &&
    cp package-lock.json node_modules/.drovelin-lock)
fi

# deb-src entries for the same archive as the binary ones, so that apt-get source works.
if ! grep -rqs '^Types:.*deb-src\|^deb-src' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  src=/etc/apt/sources.list.d/debian.sources
  if [ -f "$src" ]; then
    sed 's/^Types: deb$/Types: deb-src/' "$src" | $sudo tee /etc/apt/sources.list.d/drovelin-deb-src.sources >/dev/null
  elif [ -f /etc/apt/sources.list ]; then
    grep '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' | $sudo tee /etc/apt/sources.list.d/drovelin-deb-src.list >/dev/null
  fi
  updated=0
fi

# ---- Windows third-party pieces, keyed by the Debian source version --------------------------
prefix="$deps/mingw64"
mkdir -p "$deps/src" "$deps/stamps" "$prefix/include" "$prefix/lib"

srcver() { # newest version of a source package apt knows about
  apt-cache showsrc "$1" 2>/dev/null | awk '/^Version:/{print $2}' | sort -V | tail -n1
}
fetch_source() { # name → unpacked folder path on stdout
  local name=$1 ver dir
  ver=$(srcver "$name")
  if [ -z "$ver" ]; then apt_update; ver=$(srcver "$name"); fi
  [ -n "$ver" ] || { echo "setup: no source package $name" >&2; exit 1; }
  dir="$deps/src/$name-$ver"
  if [ ! -d "$dir/.unpacked" ]; then
    rm -rf "$dir" && mkdir -p "$dir"
    (cd "$dir" && apt-get source -qq --download-only "$name=$ver" >/dev/null 2>&1 || { apt_update; apt-get source -qq --download-only "$name=$ver" >/dev/null; })
    (cd "$dir" && dpkg-source -q --no-check -x ./*.dsc tree >/dev/null)
    mkdir -p "$dir/.unpacked"
  fi
  echo "$dir/tree"
}
stamp_ok() { [ -f "$deps/stamps/$1" ] && [ "$(cat "$deps/stamps/$1")" = "$2" ]; }

# cpp-httplib: the full single header (Debian's binary package ships a split one).
ver=$(srcver cpp-httplib || true); [ -n "$ver" ] || { apt_update; ver=$(srcver cpp-httplib); }
if ! stamp_ok cpp-httplib "$ver"; then
  tree=$(fetch_source cpp-httplib)
  install -m 0644 "$tree/httplib.h" "$prefix/include/httplib.h"
  echo "$ver" > "$deps/stamps/cpp-httplib"
fi
# fmt: header-only use on Windows.
ver=$(srcver fmtlib)
if ! stamp_ok fmtlib "$ver"; then
  tree=$(fetch_source fmtlib)
  rm -rf "$prefix/include/fmt" && cp -r "$tree/include/fmt" "$prefix/include/fmt"
  echo "$ver" > "$deps/stamps/fmtlib"
fi
# nlohmann json: the single header.
ver=$(srcver nlohmann-json3)
if ! stamp_ok nlohmann-json3 "$ver"; then
  tree=$(fetch_source nlohmann-json3)
  rm -rf "$prefix/include/nlohmann" && cp -r "$tree/single_include/nlohmann" "$prefix/include/nlohmann"
  echo "$ver" > "$deps/stamps/nlohmann-json3"
fi
# libsodium: static library for mingw (random, base64, Ed25519).
ver=$(srcver libsodium)
if ! stamp_ok libsodium "$ver"; then
  tree=$(fetch_source libsodium)
  (
    cd "$tree"
    [ -x configure ] || autoreconf -fi >/dev/null 2>&1
    mkdir -p build-mingw && cd build-mingw
    ../configure -q --host=x86_64-w64-mingw32 --prefix="$prefix" --disable-shared --enable-static \
      CC=x86_64-w64-mingw32-gcc-posix CFLAGS="-O2" >/dev/null
    make -s -j"$(nproc)" >/dev/null 2>&1
    make -s install >/dev/null
  )
  echo "$ver" > "$deps/stamps/libsodium"
fi

# opus: static library for mingw (the voice codec). Its autotools build adds _FORTIFY_SOURCE,
# which would need libssp on mingw; Debian's tarball lacks what its CMake build needs.
ver=$(srcver opus)
if ! stamp_ok opus "$ver"; then
  tree=$(fetch_source opus)
  (
    cd "$tree"
    [ -x configure ] || autoreconf -fi >/dev/null 2>&1
    mkdir -p build-mingw && cd build-mingw
    ../configure -q --host=x86_64-w64-mingw32 --prefix="$prefix" --disable-shared --enable-static \
      --disable-doc --disable-extra-programs \
      CC=x86_64-w64-mingw32-gcc-posix CFLAGS="-O2" CPPFLAGS="-D_FORTIFY_SOURCE=0" >/dev/null
    make -s -j"$(nproc)" >/dev/null 2>&1
    make -s install >/dev/null
  )
  echo "$ver" > "$deps/stamps/opus"
fi

echo "$prefix" > "$deps/prefix.txt"
echo "setup: ready (Windows dependencies in $prefix)"

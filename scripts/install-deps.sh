#!/usr/bin/env bash
# Installs the Debian packages the build needs, only when one is missing,
# one locale with a decimal comma so that the locale tests run, not skip, and
# the S3-compatible and Azure Blob servers of the cloud tests (npm,
# tests/cloud-servers).
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache unzip lld python3 git
  libssl-dev libsqlite3-dev sqlite3 libpcre2-dev attr
  libboost-dev libboost-regex-dev libboost-system-dev
  libyajl-dev zlib1g-dev libminizip-dev librapidxml-dev libhowardhinnant-date-dev
  libicu-dev libfuse3-dev fuse3 libsystemd-dev dbus-daemon xdg-utils
  libwebkit2gtk-4.1-dev xvfb libxtst-dev
  chromium chromium-driver
  libgtest-dev libgmock-dev libbenchmark-dev
  openssl iproute2 miniupnpd-nftables nftables miniupnpc natpmpc vde2 iperf3
  curl netcat-openbsd
  locales
)
TEST_LOCALE=de_DE.UTF-8

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# Any Node.js with its npm serves; Debian's only when there is none.
if ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi
# "locale -a" prints the codeset in lower case without the dash.
need_locale=1
if locale -a 2>/dev/null | grep -qix 'de_DE\.utf8'; then need_locale=0; fi

# A library the build links whose installed files differ from its package
# (a machine's start may edit libssl.so.3, say, and drop ciphers the tunnels
# need) is installed again, with its -dev package to keep their versions one.
DEV_PACKAGES=(libssl-dev libsqlite3-dev libpcre2-dev libboost-regex-dev libyajl-dev zlib1g-dev
  libminizip-dev libicu-dev libfuse3-dev libsystemd-dev)
owner_of() {
  dpkg -S "$1" 2>/dev/null | cut -d: -f1 | head -n 1 ||
    true
}
damaged=()
for dev in "${DEV_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$dev" 2>/dev/null | grep -q "install ok installed" || continue
  for so in $(dpkg -L "$dev" 2>/dev/null | grep '\.so$'); do
    real=$(readlink -f "$so")
    lib=$(owner_of "$real")
    [ -n "$lib" ] || lib=$(owner_of "${real#/usr}")
    [ -n "$lib" ] || continue
    # dpkg -V: "??5??????" is a file whose checksum differs; "c" marks a
    # configuration file, which its owner may change.
    if dpkg -V "$lib" 2>/dev/null | grep -Eq '^(..5[^ ]*|missing) +/'; then
      damaged+=("$lib" "$dev")
    fi
  done
done
if [ ${#damaged[@]} -ne 0 ]; then
  mapfile -t damaged < <(printf '%s\n' "${damaged[@]}" | sort -u)
  echo "Installed files differ from their packages: ${damaged[*]}"
fi

commands=()
if [ ${#missing[@]} -ne 0 ] || [ ${#damaged[@]} -ne 0 ]; then
  commands+=("apt-get update -qq")
fi
if [ ${#missing[@]} -ne 0 ]; then
  commands+=("apt-get install -y -qq --no-install-recommends ${missing[*]}")
fi
if [ ${#damaged[@]} -ne 0 ]; then
  commands+=("apt-get install -y -qq --no-install-recommends --reinstall ${damaged[*]}")
fi
if [ $need_locale -eq 1 ]; then
  commands+=("localedef -i de_DE -f UTF-8 $TEST_LOCALE")
fi

SUDO=()
if [ ${#commands[@]} -ne 0 ] && [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then
    SUDO=(sudo)
  else
    echo "This needs root, and sudo is not installed. Run these as root (for example after 'su -'):" >&2
    for c in "${commands[@]}"; do echo "  DEBIAN_FRONTEND=noninteractive $c" >&2; done
    echo "then run make again as this user." >&2
    exit 1
  fi
fi

export DEBIAN_FRONTEND=noninteractive
for c in "${commands[@]+"${commands[@]}"}"; do
  echo "Running: ${SUDO[*]:-} $c"
  # shellcheck disable=SC2086 # the commands are word lists built above
  "${SUDO[@]}" $c
done

# The lock file names the versions only; npm takes them from its registry.
# npm ci writes node_modules/.package-lock.json last, so a folder without it
# or older than the lock file is an unfinished or outdated install.
servers=tests/cloud-servers
if [ ! -f "$servers/node_modules/.package-lock.json" ] ||
   [ "$servers/package-lock.json" -nt "$servers/node_modules/.package-lock.json" ]; then
  echo "Running: npm ci in $servers"
  (cd "$servers" && npm ci --no-audit --no-fund --loglevel=error)
fi

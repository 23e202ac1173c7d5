#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those missing.
# Services that come with the lab's DNS servers must not start during the install:
# a policy-rc.d that refuses them is put in place for the duration.
set -euo pipefail

build_packages=(
  g++ cmake ninja-build pkg-config make
  libasio-dev nlohmann-json3-dev libssl-dev libcurl4-openssl-dev libbrotli-dev
  libgtest-dev googletest ca-certificates
  libwebkit2gtk-4.1-dev libgtk-3-dev
  dpkg-dev
)
test_packages=(
  bind9 bind9-dnsutils knot-dnsutils dnsperf dnsdist unbound openssl iproute2 curl
  xvfb xauth openbox x11-utils xdotool imagemagick chromium webkit2gtk-driver xclip libglib2.0-bin
  clang-16 libclang-rt-16-dev llvm-16
  iptables libnetfilter-queue-dev
  desktop-file-utils appstream
)

want=("${build_packages[@]}")
# Node.js may come from another packaging of it (with npm inside); only ask for it when absent.
command -v node >/dev/null && command -v npm >/dev/null || want+=(nodejs npm)
[ "${1:-}" = "--test" ] && want+=("${test_packages[@]}")

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" != 0 ]; then
  echo "missing packages: ${missing[*]} (run as root, or install them)" >&2
  exit 1
fi

echo "installing: ${missing[*]}"
policy=/usr/sbin/policy-rc.d
own_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' > "$policy"; chmod +x "$policy"; own_policy=1
fi
trap '[ $own_policy = 1 ] && rm -f "$policy"' EXIT
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"

#!/usr/bin/env bash
# Installs the Debian package on a clean, minimal Debian 12 (debootstrap --variant=minbase) with
# only the dependencies the package declares, and runs it there: headless (get_system_dns from a
# resolv.conf of its own, test_udp_dns to a loopback server of its own), then as a window under
# Xvfb, with a screenshot in artifacts/clean-install-window.png.
#
# Not part of `make test`: it downloads a base system from the Debian mirror. Needs root.
#   make package && scripts/check-clean-install.sh [DEB] [--keep]
# --keep leaves the chroot (its mounts are always undone) and prints where it is.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
mirror=http://deb.debian.org/debian
dns_address=127.0.79.53

deb=
keep=0
for arg in "$@"; do
  case $arg in
    --keep) keep=1 ;;
    *) deb=$arg ;;
  esac
done
if [ -z "$deb" ]; then
  deb=$(ls "$top"/build/nimbrel_*_"$(dpkg --print-architecture)".deb 2>/dev/null | head -n1 || true)
fi
[ -n "$deb" ] && [ -f "$deb" ] || { echo "no package: run make package first, or name the .deb" >&2; exit 1; }
[ "$(id -u)" = 0 ] || { echo "needs root (debootstrap, chroot, mounts)" >&2; exit 1; }
command -v debootstrap >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap

root=$(mktemp -d /var/tmp/nimbrel-clean-XXXXXX)
chmod 755 "$root"  # apt downloads as the user _apt, who must reach its folders
servers_pid=
declare -a mounts=()

mounted_below_root() { findmnt -rn -o TARGET | grep -F "$root/" || true; }

cleanup() {
  set +e
  [ -n "$servers_pid" ] && kill "$servers_pid" 2>/dev/null && wait "$servers_pid" 2>/dev/null
  # Whatever this script started inside the chroot and is still running, by PID.
  for proc in /proc/[0-9]*; do
    [ "$(readlink "$proc/root" 2>/dev/null)" = "$root" ] && kill -9 "${proc#/proc/}" 2>/dev/null
  done
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do umount "${mounts[i]}"; done
  if [ -n "$(mounted_below_root)" ]; then
    echo "still mounted below $root, left in place:" >&2; mounted_below_root >&2
  elif [ $keep = 1 ]; then
    echo "chroot kept in $root"
  else
    rm -rf "$root"
  fi
}
trap cleanup EXIT

mount_in_root() {  # TYPE SOURCE TARGET-BELOW-ROOT [OPTIONS]
  mkdir -p "$root/$3"
  mount -t "$1" ${4:+-o "$4"} "$2" "$root/$3"
  mounts+=("$root/$3")
}

in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@"; }

seconds_since() { echo $(( $(date +%s) - $1 )); }

# The chroot's files on disk, without apt's downloads and package lists and the mounts inside it.
system_kib() { (cd "$root" && du -skx --exclude=./var/cache/apt --exclude=./var/lib/apt/lists . | cut -f1); }

start=$(date +%s)
echo "== debootstrap --variant=minbase bookworm"
debootstrap --variant=minbase bookworm "$root" "$mirror" > "$root.debootstrap.log" 2>&1 \
  || { tail -n 20 "$root.debootstrap.log" >&2; exit 1; }
rm -f "$root.debootstrap.log"
bootstrap_seconds=$(seconds_since "$start")
echo "   ${bootstrap_seconds} s"
base_kib=$(system_kib)

# A freshly installed Debian 12 follows the point releases and the security archive too.
cat > "$root/etc/apt/sources.list" <<EOF
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb http://deb.debian.org/debian-security bookworm-security main
EOF
printf '#!/bin/sh\nexit 101\n' > "$root/usr/sbin/policy-rc.d"
chmod +x "$root/usr/sbin/policy-rc.d"
mount_in_root proc proc proc
mount_in_root sysfs sysfs sys ro
mount_in_root tmpfs tmpfs dev/shm mode=1777
cp "$deb" "$root/tmp/"
package_file=/tmp/$(basename "$deb")

echo "== apt-get install $package_file (no recommended packages)"
install_start=$(date +%s)
in_root apt-get update -qq
in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$package_file" \
  > "$root/tmp/install.log" 2>&1 || { tail -n 30 "$root/tmp/install.log" >&2; exit 1; }
install_seconds=$(seconds_since "$install_start")
echo "   ${install_seconds} s"
in_root apt-get clean
installed_kib=$(system_kib)
added_packages=$(grep -c '^Setting up ' "$root/tmp/install.log" || true)

echo "== the program, headless"
if in_root ldd /usr/bin/nimbrel | grep 'not found'; then echo "libraries missing" >&2; exit 1; fi
# The chroot shares the machine's network: these servers on loopback are reachable from inside.
coproc servers { exec node "$top/tests/package/support/loopback-servers.mjs" "$dns_address"; }
servers_pid=$servers_PID
read -r -t 20 servers_line <&"${servers[0]}" || { echo "the loopback servers did not start" >&2; exit 1; }
proxy_url=$(sed -E 's/.*"proxy":"([^"]+)".*/\1/' <<<"$servers_line")

printf 'nameserver 192.0.2.7\nnameserver 127.0.0.1\n' > "$root/tmp/resolv.conf"
system_dns=$(in_root env NIMBREL_RESOLV_CONF=/tmp/resolv.conf nimbrel --invoke get_system_dns)
echo "get_system_dns: $system_dns"
[ "$system_dns" = '[{"ip":"192.0.2.7","interface":"","is_primary":true}]' ] || { echo "unexpected get_system_dns" >&2; exit 1; }
udp=$(in_root env NIMBREL_RESOLV_CONF=/dev/null nimbrel --invoke test_udp_dns \
  "{\"serverIp\":\"$dns_address\",\"domain\":\"example.com\",\"timeoutMs\":5000}")
echo "test_udp_dns: $udp ms"
[[ $udp =~ ^[0-9]+$ ]] || { echo "test_udp_dns gave no milliseconds" >&2; exit 1; }

echo "== the window under Xvfb (test tools installed now: xvfb, xauth, xdotool, x11-apps, x11-utils)"
before_tools=$(in_root dpkg-query -W -f='${Package}\n' | sort)
in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends xvfb xauth xdotool x11-apps x11-utils \
  > "$root/tmp/tools.log" 2>&1 || { tail -n 30 "$root/tmp/tools.log" >&2; exit 1; }
tool_packages=$(comm -13 <(echo "$before_tools") <(in_root dpkg-query -W -f='${Package}\n' | sort) | tr '\n' ' ')
cat > "$root/tmp/window.sh" <<'EOF'
#!/bin/sh
# Starts the window, waits (bounded) for it and for the page to be drawn, saves a screenshot.
mkdir -p -m 700 "$XDG_RUNTIME_DIR"
nimbrel 2> /tmp/window.log &
pid=$!
window=
for i in $(seq 1 60); do
  window=$(xdotool search --onlyvisible --pid "$pid" --name '^Nimbrel$' 2>/dev/null | head -n1)
  [ -n "$window" ] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.5
done
if [ -z "$window" ]; then echo "no window" >&2; kill "$pid" 2>/dev/null; exit 1; fi
echo "window $window mapped after about $(( i / 2 )) s; WM_CLASS: $(xprop -id "$window" WM_CLASS 2>/dev/null | cut -d= -f2)"
sleep 15  # the splash leaves after a second; the cards are built when the page is idle
xwd -id "$window" -silent > /tmp/window.xwd
kill "$pid"
wait "$pid" 2>/dev/null
exit 0
EOF
chmod +x "$root/tmp/window.sh"
in_root env HOME=/root XDG_RUNTIME_DIR=/tmp/run NIMBREL_RESOLV_CONF=/dev/null NIMBREL_WEB_PROXY="$proxy_url" \
  xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp" /tmp/window.sh || { cat "$root/tmp/window.log" >&2; exit 1; }
mkdir -p "$top/artifacts"
shot=$top/artifacts/clean-install-window.png
convert "xwd:$root/tmp/window.xwd" "$shot"
# As in tests/package: the column of resolver names is plain background until the cards are drawn.
colours=$(convert "$shot" -crop 220x680+60+30 -format %k info:)
echo "screenshot: $shot ($(identify -format '%wx%h' "$shot"), $colours colours in the name column)"
[ "$colours" -gt 200 ] || { echo "the window shows no cards (only $colours colours where their names go)" >&2; exit 1; }

kill "$servers_pid"; wait "$servers_pid" 2>/dev/null || true; servers_pid=

echo "== figures"
echo "Depends: $(dpkg-deb --field "$deb" Depends)"
echo "package file: $(( $(stat -c %s "$deb") / 1024 )) KiB; Installed-Size: $(dpkg-deb --field "$deb" Installed-Size) KiB"
echo "clean system: $(( base_kib / 1024 )) MiB; with the package and its dependencies: $(( installed_kib / 1024 )) MiB" \
  "(+$(( (installed_kib - base_kib) / 1024 )) MiB, $added_packages packages set up)"
echo "test tools added for the window only: $tool_packages"
echo "time: debootstrap ${bootstrap_seconds} s, apt-get install ${install_seconds} s, total $(seconds_since "$start") s"
echo "clean install: ok"

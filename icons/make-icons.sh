#!/usr/bin/env bash
# Renders the logo (icons/logo.svg) into the program icons (icons/) and the page icons
# (page/assets/images/). The outputs are committed; run this again after changing the logo.
# Needs: rsvg-convert (librsvg2-bin), ImageMagick's convert, png2icns (icnsutils).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
logo=$top/icons/logo.svg
img=$top/page/assets/images
convert=/usr/bin/convert   # the real ImageMagick, not a wrapper earlier in PATH
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

render() { rsvg-convert -w "$1" -h "$1" "$logo" -o "$2"; }

# Program icons
render 32 "$top/icons/32x32.png"
render 128 "$top/icons/128x128.png"
render 256 "$top/icons/128x128@2x.png"
for s in 16 24 32 48 64 128 256; do render $s "$tmp/ico-$s.png"; done
$convert "$tmp"/ico-16.png "$tmp"/ico-24.png "$tmp"/ico-32.png "$tmp"/ico-48.png \
         "$tmp"/ico-64.png "$tmp"/ico-128.png "$tmp"/ico-256.png "$top/icons/icon.ico"
for s in 16 32 48 128 256 512; do render $s "$tmp/icns-$s.png"; done
png2icns "$top/icons/icon.icns" "$tmp"/icns-16.png "$tmp"/icns-32.png "$tmp"/icns-48.png \
         "$tmp"/icns-128.png "$tmp"/icns-256.png "$tmp"/icns-512.png >/dev/null

# Page icons
mkdir -p "$img/icons"
cp "$logo" "$img/app-icon.svg"
cp "$logo" "$img/icons/favicon.svg"
render 96 "$img/icons/favicon-96x96.png"
render 180 "$img/icons/apple-touch-icon.png"
render 192 "$img/icons/web-app-manifest-192x192.png"
render 512 "$img/icons/web-app-manifest-512x512.png"
$convert "$tmp"/ico-16.png "$tmp"/ico-32.png "$tmp"/ico-48.png "$img/icons/favicon.ico"
echo "icons written"

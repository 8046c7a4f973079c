#!/usr/bin/env bash
# Draws quarnell-desk.ico, the application icon of the Windows build: the mark of the Quarnell
# Network logo (its rounded square, cut from src/web/logo.png) at 16, 20, 24, 32, 40, 48, 64,
# 128 and 256 pixels, each a 32-bit PNG image inside one .ico file. The .ico is committed; the
# build does not run this script. Needs ImageMagick 6 (Debian: imagemagick) and python3.
#   src/app/windows/draw-icon.sh [OUT.ico]
set -euo pipefail
here=$(dirname "$0")
out=${1:-"$here/quarnell-desk.ico"}
logo="$here/../../web/logo.png"
convert=/usr/bin/convert
sizes=(16 20 24 32 40 48 64 128 256)

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# The mark is the 131 x 131 square at (8, 8) of the logo.
"$convert" "$logo" -crop 131x131+8+8 +repage "$tmp/mark.png"
pngs=()
for n in "${sizes[@]}"; do
  "$convert" "$tmp/mark.png" -filter Lanczos -resize "${n}x${n}" -background none -gravity center \
    -extent "${n}x${n}" -depth 8 -define png:color-type=6 -strip "$tmp/$n.png"
  pngs+=("$tmp/$n.png")
done

# ICONDIR, one ICONDIRENTRY per image, then the PNG files themselves (Windows Vista and later
# read PNG images in icons at every size).
/usr/bin/python3 - "$out" "${pngs[@]}" <<'PY'
import struct, sys
out, pngs = sys.argv[1], sys.argv[2:]
images = [open(p, "rb").read() for p in pngs]
head = struct.pack("<HHH", 0, 1, len(images))
offset = len(head) + 16 * len(images)
entries, body = b"", b""
for data in images:
    width, height = struct.unpack(">II", data[16:24])  # from the PNG's IHDR
    entries += struct.pack("<BBBBHHII", width % 256, height % 256, 0, 0, 1, 32, len(data), offset)
    offset += len(data)
    body += data
open(out, "wb").write(head + entries + body)
PY

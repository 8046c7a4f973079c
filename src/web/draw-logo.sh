#!/usr/bin/env bash
# Draws src/web/logo.png, the Quarnell Network logo that the console page shows: 640 x 147
# pixels on a transparent ground. The PNG is committed; the build does not run this script.
# Needs ImageMagick 6 (Debian: imagemagick) and the DejaVu fonts (fonts-dejavu-core).
#   src/web/draw-logo.sh [OUT.png]
set -euo pipefail
out=${1:-"$(dirname "$0")/logo.png"}
convert=/usr/bin/convert
fonts=/usr/share/fonts/truetype/dejavu
navy='#0B1F45'
teal='#22B5C8'
deep='#1A97A8'

"$convert" -size 640x147 xc:none \
  \( -size 131x131 gradient:"$teal"-"$deep" \
     \( -size 131x131 xc:black -fill white -draw 'roundrectangle 0,0 130,130 28,28' \) \
     -alpha off -compose CopyOpacity -composite \) \
  -geometry +8+8 -compose Over -composite \
  -fill none -stroke white -strokewidth 13 -draw 'circle 73,69 73,31' \
  -stroke white -strokewidth 14 -draw 'line 90,88 116,116' \
  -stroke none -fill "$navy" -draw 'roundrectangle 58,56 88,82 4,4' \
  -fill white -draw 'rectangle 62,60 84,76' \
  -fill "$navy" -draw 'rectangle 68,82 78,88' \
  -stroke none -fill "$navy" -font "$fonts/DejaVuSans-Bold.ttf" -pointsize 74 \
  -annotate +160+86 'Quarnell' \
  -fill "$deep" -font "$fonts/DejaVuSans.ttf" -pointsize 27 -kerning 9 \
  -annotate +164+126 'NETWORK' \
  -depth 8 -define png:color-type=6 -strip "$out"

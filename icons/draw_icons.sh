#!/usr/bin/env bash
# Draws Kelvo's application icons with ImageMagick: a dark rounded tile with a
# warm amber ring and a K made of three strokes. Run from anywhere; writes here.
set -euo pipefail
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
convert -size 1024x1024 radial-gradient:'#2a2119'-'#120f0b' "$work/tile.png"
convert -size 1024x1024 xc:black -fill white -draw 'roundrectangle 48,48 975,975 220,220' "$work/mask.png"
convert "$work/tile.png" "$work/mask.png" -alpha off -compose copy_opacity -composite "$work/base.png"
convert "$work/base.png" \
  -stroke '#e0a463' -strokewidth 34 -fill none -draw 'circle 512,512 512,168' \
  -stroke '#f3ece0' -strokewidth 86 -draw 'stroke-linecap round' \
  -draw 'line 400,318 400,706' -draw 'line 420,520 628,318' -draw 'line 470,474 640,706' \
  -stroke none -fill '#c8803f' -draw 'circle 700,330 700,300' \
  "$work/master.png"
convert "$work/master.png" -resize 32x32 -depth 8 -strip 32x32.png
convert "$work/master.png" -resize 128x128 -depth 8 -strip 128x128.png
convert "$work/master.png" -resize 256x256 -depth 8 -strip 128x128@2x.png
convert "$work/master.png" -define icon:auto-resize=128,64,48,32,16 icon.ico

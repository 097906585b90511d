#!/usr/bin/env bash
# Renders the window picture (113 x 113 RGBA PNG) and the program icon (16, 32, 48 and
# 64 px, 32-bit with alpha) from src/app/assets/vesk-update.svg. Needs rsvg-convert and ImageMagick.
set -euo pipefail
cd "$(dirname "$0")/../src/app/assets"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

rsvg-convert -w 113 -h 113 -f png -o "$work/picture.png" vesk-update.svg
# PNG32: keep 8-bit RGBA even where the picture would fit a palette.
convert "$work/picture.png" -strip PNG32:vesk-update.png

# Each size rendered from the vector, not scaled down from one bitmap.
sizes=(16 32 48 64)
frames=()
for size in "${sizes[@]}"; do
  rsvg-convert -w "$size" -h "$size" -f png -o "$work/icon-$size.png" vesk-update.svg
  convert "$work/icon-$size.png" -strip PNG32:"$work/icon-$size-rgba.png"
  frames+=("$work/icon-$size-rgba.png")
done
# BMP entries with an alpha channel (32 bpp): what the Vista-era icon loader expects.
convert "${frames[@]}" -alpha on -define icon:format=bmp vesk.ico

identify vesk-update.png vesk.ico

#!/usr/bin/env bash
# End to end: starts the real vestrano on a sample profile under Xvfb, finds
# its window by title, takes a screenshot and checks that the window and the
# folder tree are drawn. The screenshot is kept as $BUILD/screenshot.png.
set -euo pipefail
build=$1
for tool in Xvfb xdotool import convert; do
  command -v "$tool" >/dev/null || { echo "missing $tool (xvfb, xdotool, imagemagick)"; exit 1; }
done
work=$(mktemp -d)
trap 'kill $app $xvfb 2>/dev/null || true; rm -rf "$work"' EXIT
display=:$((90 + RANDOM % 100))
Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
export DISPLAY=$display
for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done

"$build/bench/vestrano-sample" "$work/sample" >/dev/null
VESTRANO_PROFILE="$work/sample/profile" HOME="$work" "$build/app/vestrano" &
app=$!
window=
for _ in $(seq 100); do
  window=$(xdotool search --name "Programma d'archiviazione delle cartelle di Outlook" 2>/dev/null | head -n 1 || true)
  [ -n "$window" ] && break
  sleep 0.1
done
[ -n "$window" ] || { echo "the window did not appear"; exit 1; }
sleep 1
import -window "$window" "$build/screenshot.png"
read -r width height < <(identify -format '%w %h\n' "$build/screenshot.png")
echo "window ${width}x${height}"
[ "$width" -ge 739 ] && [ "$height" -ge 605 ] || { echo "window smaller than its design"; exit 1; }
# The tree's area holds text (dark pixels) on a light background.
tree=$(convert "$build/screenshot.png" -crop 721x313+8+45 -colorspace Gray -format '%[fx:minima]' info:)
echo "darkest pixel in the tree: $tree"
awk -v v="$tree" 'BEGIN { exit !(v < 0.3) }' || { echo "the tree is not drawn"; exit 1; }
colours=$(convert "$build/screenshot.png" -format '%k' info:)
echo "colours: $colours"
[ "$colours" -gt 50 ] || { echo "the window looks empty"; exit 1; }
kill -0 $app || { echo "vestrano ended"; exit 1; }
echo "passed"

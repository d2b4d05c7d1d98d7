#!/usr/bin/env bash
# Installs the build into a scratch prefix with "cmake --install" and checks
# what a desktop finds there: the programs, the desktop entry, the icon in
# the hicolor theme, the AppStream metainfo and the manual pages, each
# validated by the tool that desktops and distributions use for it.
set -euo pipefail
build=$1
id=org.vestrano.Vestrano
for tool in desktop-file-validate:desktop-file-utils appstreamcli:appstream groff:groff-base; do
  command -v "${tool%%:*}" >/dev/null || { echo "missing ${tool%%:*}: install the Debian package ${tool#*:} (scripts/test installs it)"; exit 1; }
done
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null

fail() { echo "FAILED: $*"; exit 1; }
for f in bin/vestrano bin/vestrano-archivia bin/vestrano-sample; do
  [ -x "$prefix/$f" ] || fail "$f is not installed"
done
desktop=$prefix/share/applications/$id.desktop
icon=$prefix/share/icons/hicolor/scalable/apps/$id.svg
metainfo=$prefix/share/metainfo/$id.metainfo.xml
units=$prefix/share/doc/vestrano/systemd
for f in "$desktop" "$icon" "$metainfo" "$prefix/share/man/man1/vestrano.1" "$prefix/share/man/man1/vestrano-archivia.1" \
         "$prefix/share/man/man1/vestrano-sample.1" "$units/vestrano-archivia.service" "$units/vestrano-archivia.timer"; do
  [ -f "$f" ] || fail "${f#"$prefix"/} is not installed"
done

# The systemd user units: the service runs the command as installed, and the
# timer starts it monthly.
exec_start=$(sed -n 's/^ExecStart=//p' "$units/vestrano-archivia.service")
[ "$(basename "${exec_start%% *}")" = vestrano-archivia ] || fail "ExecStart=$exec_start does not run vestrano-archivia"
grep -qx 'OnCalendar=monthly' "$units/vestrano-archivia.timer" || fail "the timer is not monthly"

# The desktop entry: valid, starting the installed program, naming the icon.
out=$(desktop-file-validate "$desktop" 2>&1) || fail "desktop-file-validate: $out"
[ -z "$out" ] || fail "desktop-file-validate: $out"
exec_line=$(sed -n 's/^Exec=//p' "$desktop")
[ -x "$prefix/bin/${exec_line%% *}" ] || fail "Exec=$exec_line is not an installed program"
[ "$(sed -n 's/^Icon=//p' "$desktop")" = "$id" ] || fail "Icon= does not name $id"

# The metainfo: valid, launching the desktop entry, its newest release the
# version that the program reports.
out=$(appstreamcli validate --no-net "$metainfo" 2>&1) || fail "appstreamcli validate: $out"
grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$metainfo" || fail "the metainfo does not launch $id.desktop"
newest=$(grep -o '<release version="[^"]*"' "$metainfo" | head -n 1 | cut -d'"' -f2)
program=$(env -u DISPLAY -u WAYLAND_DISPLAY "$prefix/bin/vestrano" --version)
[ "$program" = "Vestrano $newest" ] || fail "newest release $newest in the metainfo, but the program says \"$program\""

# The manual pages: groff reads them without a warning, with the sections a
# reader looks for.
for page in vestrano vestrano-archivia vestrano-sample; do
  file=$prefix/share/man/man1/$page.1
  out=$(LC_ALL=C.UTF-8 groff -man -ww -z "$file" 2>&1)
  [ -z "$out" ] || fail "groff on $page.1: $out"
  text=$(LC_ALL=C.UTF-8 groff -man -Tutf8 "$file" 2>/dev/null | sed 's/.\x08//g')
  for section in NAME SYNOPSIS DESCRIPTION OPTIONS; do
    grep -q "^$section" <<<"$text" || fail "$page.1 has no $section section"
  done
  grep -q -- "--version" <<<"$text" || fail "$page.1 does not describe --version"
done
echo "passed"

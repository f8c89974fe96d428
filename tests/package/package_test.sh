#!/usr/bin/env bash
# Builds the Debian package from a build folder, unpacks it into a temporary root
# and checks it as a user would meet it: its control fields, the files a desktop
# looks for, and the program run from there (version, usage, a bridge command,
# and the window module found relative to the program).
# Usage: package_test.sh BUILD_DIR VERSION
set -euo pipefail
build="$1"
version="$2"
work="$(mktemp -d "${TMPDIR:-/tmp}/kelvo-package.XXXXXX")"
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

if ! cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  echo "FAIL: cpack could not build the package" >&2
  exit 1
fi
debs=("$work"/out/kelvo_*.deb)
deb="${debs[0]}"
[ -f "$deb" ] || { echo "FAIL: no kelvo_*.deb in $work/out" >&2; exit 1; }
case "$(basename "$deb")" in
  "kelvo_${version}_$(dpkg --print-architecture).deb") ;;
  *) fail "package file named $(basename "$deb")" ;;
esac

# Control fields: the version the program reports, and dependencies both found
# by dpkg-shlibdeps (linked libraries) and listed (what runs without linking).
[ "$(dpkg-deb -f "$deb" Package)" = kelvo ] || fail "package name $(dpkg-deb -f "$deb" Package)"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version $(dpkg-deb -f "$deb" Version)"
depends="$(dpkg-deb -f "$deb" Depends)"
for need in libc6 libcurl4 libgtk-3-0 libwebkit2gtk-4.1-0 libkeybinder-3.0-0 libtesseract5 tesseract-ocr-chi-sim zsh; do
  echo ", $depends," | grep -Eq ", $need( \([^)]*\))?," || fail "Depends lacks $need: $depends"
done

root="$work/root"
dpkg -x "$deb" "$root"
for file in usr/bin/kelvo usr/lib/kelvo/kelvo-window.so usr/share/applications/com.kelvo.app.desktop \
  usr/share/metainfo/com.kelvo.app.metainfo.xml usr/share/man/man1/kelvo.1.gz; do
  [ -f "$root/$file" ] || fail "the package lacks /$file"
done
for size in 16 24 32 48 64 128 256; do
  icon="$root/usr/share/icons/hicolor/${size}x${size}/apps/kelvo.png"
  if [ ! -f "$icon" ]; then
    fail "no ${size}x${size} icon"
  elif [ "$(identify -format '%wx%h' "$icon")" != "${size}x${size}" ]; then
    fail "the ${size}x${size} icon is $(identify -format '%wx%h' "$icon")"
  fi
done
appstreamcli validate --no-net "$root/usr/share/metainfo/com.kelvo.app.metainfo.xml" >"$work/appstream.log" 2>&1 ||
  { cat "$work/appstream.log" >&2; fail "appstreamcli rejects the metainfo"; }
desktop-file-validate "$root/usr/share/applications/com.kelvo.app.desktop" ||
  fail "desktop-file-validate rejects the desktop entry"
man_warnings="$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$root/usr/share/man/man1/kelvo.1.gz" 2>&1 >/dev/null)"
[ -z "$man_warnings" ] || fail "the man page gives warnings: $man_warnings"
missing="$(ldd "$root/usr/bin/kelvo" "$root/usr/lib/kelvo/kelvo-window.so" | grep 'not found' || true)"
[ -z "$missing" ] || fail "libraries not found: $missing"

kelvo="$root/usr/bin/kelvo"
home="$work/home"
[ "$("$kelvo" --version)" = "kelvo $version" ] || fail "--version says: $("$kelvo" --version)"
usage="$("$kelvo" --help)"
for word in 用法 Usage bridge --version; do
  grep -q -- "$word" <<<"$usage" || fail "--help lacks $word"
done

# The bridge answers from the unpacked root with a home of its own.
reply="$(echo '{"id":1,"cmd":"get_state","args":{}}' | KELVO_HOME="$home" "$kelvo" bridge)" ||
  fail "the bridge exited with status $?"
node -e '
  const [version, text] = process.argv.slice(1);
  const reply = text.split("\n").filter(Boolean).map(JSON.parse).find((line) => line.id === 1);
  if (!reply || reply.ok !== true || reply.result.version !== version) {
    console.error("FAIL: get_state answered " + JSON.stringify(reply));
    process.exit(1);
  }' "$version" "$reply" || failures=$((failures + 1))

# Without a display the window cannot open; the reason given shows whether the
# module was found: from the package it is, from a lone copy of the program not.
env -u DISPLAY -u WAYLAND_DISPLAY KELVO_HOME="$home" "$kelvo" >/dev/null 2>"$work/window.err" &&
  fail "the window started without a display"
grep -q "Kelvo启动失败" "$work/window.err" || fail "no start failure reported: $(cat "$work/window.err")"
grep -q "找不到窗口模块" "$work/window.err" && fail "the installed program did not find its module: $(cat "$work/window.err")"
mkdir "$work/lone"
cp "$kelvo" "$work/lone/kelvo"
env -u DISPLAY -u WAYLAND_DISPLAY KELVO_HOME="$home" "$work/lone/kelvo" >/dev/null 2>"$work/lone.err" &&
  fail "a lone program started a window"
grep -q "找不到窗口模块" "$work/lone.err" || fail "a lone program gave: $(cat "$work/lone.err")"

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed" >&2; exit 1; }
echo "package $(basename "$deb") installs and runs from a temporary root"

#!/bin/sh
# Installs the build into a temporary prefix whose path needs quoting, checks
# the desktop entry, then copies the prefix elsewhere, removes the original and
# starts the copy with a configuration that does not exist: it must link
# (ONNX Runtime from inside the copy), load, print the configuration error line
# and exit 1.
#   check.sh CMAKE BUILD_DIR
set -eu
cmake=$1
build=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

prefix="$work/first prefix"
"$cmake" --install "$build" --prefix "$prefix" >/dev/null

entry="$prefix/share/applications/com.tamrik.vell-ui.desktop"
[ -f "$entry" ] || fail "no desktop entry at $entry"
desktop-file-validate "$entry" || fail "desktop-file-validate refused $entry"
grep -qxF "Exec=\"$prefix/bin/vell\"" "$entry" || fail "Exec does not name $prefix/bin/vell: $(grep '^Exec=' "$entry")"
grep -qxF "TryExec=$prefix/bin/vell" "$entry" || fail "TryExec does not name $prefix/bin/vell"

# Nothing may point back into the build or the source tree.
runpath=$(readelf -d "$prefix/bin/vell" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
case "$runpath" in
  '$ORIGIN/'*) ;;
  *) fail "RUNPATH is not relative to the executable: '$runpath'" ;;
esac
case "$runpath" in
  *:*) fail "RUNPATH has more than one entry: '$runpath'" ;;
esac

copy="$work/elsewhere/copy of prefix"
mkdir -p "$work/elsewhere"
cp -a "$prefix" "$copy"
rm -rf "$prefix"

ort=$(ldd "$copy/bin/vell" | grep 'libonnxruntime' || true)
case "$ort" in
  *"=> $copy/"*) ;;
  *) fail "ONNX Runtime not resolved inside the copied prefix: ${ort:-not linked}" ;;
esac
ldd "$copy/bin/vell" | grep -q 'not found' && fail "unresolved libraries: $(ldd "$copy/bin/vell" | grep 'not found')"

missing="$work/no such folder/config.toml"
status=0
VELL_CONFIG="$missing" "$copy/bin/vell" >"$work/out" 2>"$work/err" || status=$?
[ "$status" -eq 1 ] || fail "exit status $status, expected 1; stderr: $(cat "$work/err")"
[ "$(wc -l <"$work/err")" -eq 1 ] || fail "expected one line on standard error, got: $(cat "$work/err")"
grep -qF "Failed to load config '$missing': " "$work/err" || fail "not the configuration error line: $(cat "$work/err")"
echo "installed prefix runs from a copy: $ort"

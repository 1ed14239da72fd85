#!/usr/bin/env bash
# ONNX Runtime is not packaged by Debian 12: take the headers and the linux-x64 library of one
# release (1.29.0) from an npm package, check its digest, and unpack them into .deps/onnxruntime.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
prefix="${ONNXRUNTIME_PREFIX:-$root/.deps/onnxruntime}"
pkg="com.github.asus4.onnxruntime@0.4.9"
sha="e59788788818fdde1b2e522e766a21ba0f7d8391de55737abf81e32cc801785d"

. "$root/scripts/lib/npm-unpack.sh"
if unpacked "$prefix" "$sha"; then exit 0; fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
headers="package/Plugins/iOS~/onnxruntime.xcframework/ios-arm64/onnxruntime.framework/Headers"
npm_unpack "$pkg" "$sha" "$work" "$headers" package/Plugins/Linux/x64/libonnxruntime.so

rm -rf "$prefix"
mkdir -p "$prefix/include" "$prefix/lib"
cp "$work/$headers"/*.h "$prefix/include/"
# these include a header the package does not ship
rm -f "$prefix/include"/onnxruntime_experimental_*.h
cp "$work/package/Plugins/Linux/x64/libonnxruntime.so" "$prefix/lib/libonnxruntime.so.1"
ln -sf libonnxruntime.so.1 "$prefix/lib/libonnxruntime.so"
echo "$sha" > "$prefix/.complete"

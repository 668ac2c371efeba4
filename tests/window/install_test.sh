#!/usr/bin/env bash
# Installs the build into a scratch prefix and checks that the program sits beside its files.
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
for f in lib/velmora/velmora lib/velmora/tt.ini lib/velmora/inf.txt lib/velmora/lic.txt \
         lib/velmora/help.txt lib/velmora/tables/uk.ini lib/velmora/tables/be.ini \
         share/applications/velmora.desktop; do
  [ -f "$prefix/$f" ] || { echo "missing: $f"; exit 1; }
done
[ -x "$prefix/bin/velmora" ] || { echo "missing launcher"; exit 1; }
grep -q '^Exec=velmora$' "$prefix/share/applications/velmora.desktop"
# The launcher reaches the program through a link too, as from a PATH folder.
mkdir "$prefix/elsewhere"
ln -s "$prefix/bin/velmora" "$prefix/elsewhere/velmora"
status=0
QT_QPA_PLATFORM=offscreen timeout 3 "$prefix/elsewhere/velmora" || status=$?
[ "$status" -eq 124 ] || { echo "the launcher did not start the window (status $status)"; exit 1; }
echo "installed layout ok"

#!/usr/bin/env bash
# Installs the build into a scratch prefix and checks the installed layout: programs in bin,
# the table in <prefix>/etc/velmora, the rest in share, and that the window starts from there.
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
for f in bin/velmora bin/velmora-cli etc/velmora/tt.ini share/velmora/inf.txt \
         share/velmora/lic.txt share/velmora/help.txt share/velmora/tables/ru.ini \
         share/velmora/tables/uk.ini share/applications/velmora.desktop \
         share/icons/hicolor/scalable/apps/velmora.svg share/man/man1/velmora.1.gz; do
  [ -f "$prefix/$f" ] || { echo "missing: $f"; exit 1; }
done
[ ! -e "$prefix/lib/velmora" ] || { echo "files left in lib/velmora"; exit 1; }
grep -q '^Exec=velmora %f$' "$prefix/share/applications/velmora.desktop"
grep -q '^Icon=velmora$' "$prefix/share/applications/velmora.desktop"
# Reached through a link, as from a PATH folder, the window starts and stays up.
mkdir "$prefix/elsewhere"
ln -s "$prefix/bin/velmora" "$prefix/elsewhere/velmora"
status=0
HOME=$prefix XDG_CONFIG_HOME= QT_QPA_PLATFORM=offscreen timeout 3 "$prefix/elsewhere/velmora" ||
  status=$?
[ "$status" -eq 124 ] || { echo "the window did not start (status $status)"; exit 1; }
# The installed velmora-cli finds the table the install put in <prefix>/etc/velmora.
version=$(HOME=$prefix XDG_CONFIG_HOME= "$prefix/bin/velmora-cli" --version)
grep -qx "Table in use: $prefix/etc/velmora/tt.ini" <<<"$version" ||
  { echo "velmora-cli --version: $version"; exit 1; }
echo "installed layout ok"

#!/usr/bin/env bash
# Builds the Debian package from a built tree, checks what it holds and where, runs the
# programs from it, and has lintian check it (no error, no warning) where lintian is installed.
# Exit 77: skipped.
set -euo pipefail
build=$1
command -v cpack >/dev/null && command -v dpkg-deb >/dev/null || {
  echo "SKIP: cpack or dpkg-deb missing"; exit 77; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
cpack -G DEB -B "$out" --config "$build/CPackConfig.cmake" >"$out/cpack.log" 2>&1 || {
  cat "$out/cpack.log"; exit 1; }
deb=$(ls "$out"/velmora_*.deb)
fail() { echo "FAIL: $*"; exit 1; }

contents=$(dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|')
for f in /usr/bin/velmora /usr/bin/velmora-cli /etc/velmora/tt.ini \
         /usr/share/velmora/inf.txt /usr/share/velmora/lic.txt /usr/share/velmora/help.txt \
         /usr/share/velmora/tables/ru.ini /usr/share/velmora/tables/uk.ini \
         /usr/share/velmora/tables/be.ini /usr/share/velmora/tables/bg.ini \
         /usr/share/velmora/tables/sr.ini /usr/share/velmora/tables/mk.ini \
         /usr/share/man/man1/velmora.1.gz /usr/share/man/man1/velmora-cli.1.gz \
         /usr/share/doc/velmora/copyright /usr/share/doc/velmora/changelog.gz \
         /usr/share/applications/velmora.desktop \
         /usr/share/icons/hicolor/scalable/apps/velmora.svg \
         /usr/share/metainfo/org.example.velmora.metainfo.xml; do
  grep -qx "$f" <<<"$contents" || fail "the package lacks $f"
done
grep -q '^/usr/lib/velmora' <<<"$contents" && fail "files left in /usr/lib/velmora"
[ "$(dpkg-deb -f "$deb" Maintainer)" = "Velmora developers <velmora@example.org>" ] ||
  fail "maintainer: $(dpkg-deb -f "$deb" Maintainer)"
dpkg-deb -f "$deb" Depends | grep -q 'qt6-qpa-plugins' || fail "no display plugins in Depends"
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles | grep -qx /etc/velmora/tt.ini ||
  fail "/etc/velmora/tt.ini is no conffile"

# The programs out of the package: the shipped tables and the texts are found in share/velmora.
root=$out/root
dpkg-deb -x "$deb" "$root"
cli=$root/usr/bin/velmora-cli
tables=$(HOME=$out XDG_CONFIG_HOME= "$cli" tables 2>/dev/null | cut -f1 | tr '\n' ' ')
[ "$tables" = "be bg mk ru sr uk " ] || fail "velmora-cli tables: '$tables'"
mkdir -p "$out/tree" && touch "$out/tree/$(printf '\xd0\xaf')"
got=$(HOME=$out "$cli" rename --dry-run --table ru "$out/tree" 2>/dev/null)
[ "$got" = "$(printf '\xd0\xaf\tYa')" ] || fail "rename --table ru: '$got'"
zcat "$root/usr/share/man/man1/velmora.1.gz" | head -1 | grep -q '"2026' ||
  fail "the man page is not dated 2026"

if ! command -v lintian >/dev/null; then
  echo "package ok; lintian not installed: its check skipped"
  exit 0
fi
# Tags of the kind "info" are listed for the record; an error or a warning fails the test.
lintian --info --display-info --fail-on error,warning "$deb" | tee "$out/lintian.log" || {
  echo "FAIL: lintian found errors or warnings"; exit 1; }
echo "package ok, lintian clean"

#!/usr/bin/env bash
# Builds the Debian packages from a built tree (velmora-cli, and velmora when the window is
# built), checks what each holds and depends on, installs them into a scratch root, runs the
# command line from there, and has lintian check both (no error, no warning) where lintian is
# installed. Usage: package_test.sh BUILD SOURCE gui|cli. Exit 77: skipped.
set -euo pipefail
export LC_ALL=C.UTF-8
build=$1 source=$2 kind=$3
command -v cpack >/dev/null && command -v dpkg-deb >/dev/null || {
  echo "SKIP: cpack or dpkg-deb missing"; exit 77; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
cpack -G DEB -B "$out" --config "$build/CPackConfig.cmake" >"$out/cpack.log" 2>&1 || {
  cat "$out/cpack.log"; exit 1; }
fail() { echo "FAIL: $*"; exit 1; }

# Exactly the packages expected: a file installed without a component would make a third.
expected="velmora-cli"
[ "$kind" = gui ] && expected="velmora velmora-cli"
made=$(cd "$out" && ls -- *.deb | sed 's/_.*//' | sort | tr '\n' ' ')
[ "$made" = "$expected " ] || fail "packages made: '$made', expected '$expected '"
cli_deb=$(ls "$out"/velmora-cli_*.deb)
files() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./|/|' | sort; }
files "$cli_deb" >"$out/cli.files"

must_hold() {  # must_hold LIST PACKAGE FILE...
  local list=$1 package=$2; shift 2
  for f in "$@"; do grep -qxF "$f" "$list" || fail "$package lacks $f"; done
}
must_not_hold() {  # must_not_hold LIST PACKAGE REGEX
  if grep -E "$3" "$1"; then fail "$2 holds the files above"; fi
}

# velmora-cli: the program, its man page, the table, every shipped table, its own documents.
shipped=()
for t in "$source"/data/tables/*.ini; do shipped+=("/usr/share/velmora/tables/${t##*/}"); done
[ ${#shipped[@]} -gt 0 ] || fail "no tables in $source/data/tables"
must_hold "$out/cli.files" velmora-cli /usr/bin/velmora-cli /etc/velmora/tt.ini \
  "${shipped[@]}" /usr/share/man/man1/velmora-cli.1.gz \
  /usr/share/doc/velmora-cli/copyright /usr/share/doc/velmora-cli/changelog.gz
must_not_hold "$out/cli.files" velmora-cli \
  '^/usr/bin/velmora$|/applications/|/icons/|/metainfo/|/man1/velmora\.1|\.txt$|/doc/velmora/'
grep -q '^/usr/lib/velmora' "$out/cli.files" && fail "files left in /usr/lib/velmora"
control() { dpkg-deb -f "$1" "$2"; }
for deb in "$out"/*.deb; do
  [ "$(control "$deb" Maintainer)" = "Velmora developers <velmora@example.org>" ] ||
    fail "maintainer of $deb: $(control "$deb" Maintainer)"
done
# No Qt, no display library, on a headless server: only what the program links.
cli_depends=$(control "$cli_deb" Depends)
grep -Eiq 'qt|libx|libgl|libegl|wayland|libfontconfig|libfreetype' <<<"$cli_depends" &&
  fail "velmora-cli depends on graphical libraries: $cli_depends"
grep -q 'libc6' <<<"$cli_depends" || fail "velmora-cli's Depends were not read: '$cli_depends'"
dpkg-deb --ctrl-tarfile "$cli_deb" | tar -xO ./conffiles | grep -qx /etc/velmora/tt.ini ||
  fail "/etc/velmora/tt.ini is no conffile"
root=$out/root
dpkg-deb -x "$cli_deb" "$root"

if [ "$kind" = gui ]; then
  gui_deb=$(ls "$out"/velmora_*.deb)
  files "$gui_deb" >"$out/gui.files"
  must_hold "$out/gui.files" velmora /usr/bin/velmora \
    /usr/share/velmora/inf.txt /usr/share/velmora/lic.txt /usr/share/velmora/help.txt \
    /usr/share/man/man1/velmora.1.gz /usr/share/applications/velmora.desktop \
    /usr/share/icons/hicolor/scalable/apps/velmora.svg \
    /usr/share/metainfo/org.example.velmora.metainfo.xml \
    /usr/share/doc/velmora/copyright /usr/share/doc/velmora/changelog.gz
  must_not_hold "$out/gui.files" velmora '/velmora-cli|/tables/|^/etc/'
  both=$(comm -12 "$out/cli.files" "$out/gui.files")
  [ -z "$both" ] || fail "in both packages: $both"
  # The window needs the command line's table and data of the very same build.
  gui_depends=$(control "$gui_deb" Depends)
  version=$(control "$cli_deb" Version)
  grep -qF "velmora-cli (= $version)" <<<"$gui_depends" ||
    fail "velmora does not depend on velmora-cli (= $version): $gui_depends"
  grep -q 'qt6-qpa-plugins' <<<"$gui_depends" || fail "no display plugins in Depends"
  grep -q 'libqt6widgets6' <<<"$gui_depends" || fail "velmora's Depends were not read"
  dpkg-deb --ctrl-tarfile "$gui_deb" | tar -t | grep -q conffiles &&
    fail "velmora has configuration files of its own"
  dpkg-deb -x "$gui_deb" "$root"
  zcat "$root/usr/share/man/man1/velmora.1.gz" | head -1 | grep -q '"2026' ||
    fail "the man page is not dated 2026"
  # Installed together, the packages hold what a full install of the build holds.
  DESTDIR=$out/staged cmake --install "$build" --prefix /usr >/dev/null
  (cd "$out/staged" && find . ! -type d | sed 's|^\./|/|' | sort) >"$out/staged.files"
  sort "$out/cli.files" "$out/gui.files" >"$out/packed.files"
  missing=$(comm -23 "$out/staged.files" "$out/packed.files")
  [ -z "$missing" ] || fail "installed but in no package: $missing"
fi

# The command line out of its package: the shipped tables are found in share/velmora.
cli=$root/usr/bin/velmora-cli
tables=$(HOME=$out XDG_CONFIG_HOME='' "$cli" tables 2>/dev/null | cut -f1 | tr '\n' ' ')
names=$(for t in "${shipped[@]}"; do t=${t##*/}; echo "${t%.ini}"; done | sort |
  tr '\n' ' ')
[ "$tables" = "$names" ] || fail "velmora-cli tables: '$tables', expected '$names'"
mkdir -p "$out/tree" && touch "$out/tree/$(printf '\xd0\xaf')"
got=$(HOME=$out "$cli" rename --dry-run --table ru "$out/tree" 2>/dev/null)
[ "$got" = "$(printf '%s/\xd0\xaf\tYa' "$out/tree")" ] || fail "rename --table ru: '$got'"

if ! command -v lintian >/dev/null; then
  echo "packages ok; lintian not installed: its check skipped"
  exit 0
fi
# Tags of the kind "info" are listed for the record; an error or a warning fails the test.
for deb in "$out"/*.deb; do
  lintian --info --display-info --fail-on error,warning "$deb" | tee -a "$out/lintian.log" || {
    echo "FAIL: lintian found errors or warnings in ${deb##*/}"; exit 1; }
done
echo "packages ok, lintian clean"

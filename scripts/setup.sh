#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when any is missing.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config libutf8proc-dev
  zlib1g-dev qt6-base-dev qt6-svg-dev libgtest-dev libgmock-dev
  nlohmann-json3-dev python3 python3-mutagen fonts-dejavu-core
  locales
  dpkg-dev file lintian  # the Debian package (cpack -G DEB) and its check
  man-db groff  # the man pages' check
  libtag1-dev strace  # TagLib (the other formats' tags, and a peer); the benchmarks' call counts
  flac vorbis-tools opus-tools ffmpeg wavpack  # encoders of the other formats' test files
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"

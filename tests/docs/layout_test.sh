#!/usr/bin/env bash
# CONTRIBUTING.md's layout table against the tree: each top-level folder the repository tracks
# has its row, and each row names such a folder. Exit 77 (skipped) outside a git checkout.
set -euo pipefail
source=$1
git -C "$source" rev-parse --git-dir >/dev/null 2>&1 || { echo "SKIP: not a git checkout"; exit 77; }
export LC_ALL=C
rows=$(sed -n 's/^| `\([^`/]*\)\/` |.*/\1/p' "$source/CONTRIBUTING.md" | sort)
tracked=$(git -C "$source" ls-files | sed -n 's|/.*||p' | sort -u)
[ -n "$rows" ] || { echo "FAIL: no layout table in CONTRIBUTING.md"; exit 1; }
missing=$(comm -13 <(echo "$rows") <(echo "$tracked"))
extra=$(comm -23 <(echo "$rows") <(echo "$tracked"))
[ -z "$missing" ] || echo "FAIL: folders without a row in CONTRIBUTING.md: $missing"
[ -z "$extra" ] || echo "FAIL: rows in CONTRIBUTING.md for no folder: $extra"
[ -z "$missing$extra" ] && echo "layout table matches the tree"

#!/usr/bin/env bash
# The man pages render cleanly: groff gives no warning, lexgrog finds each page's NAME line, no
# two words of a macro that alternates fonts (.BR, .RI, ...) run together, its arguments being
# joined without a blank (.RI \(dqNot renaming " PATH" renders "Notrenaming"), and no paragraph
# breaks the list of COMMANDS (a command after it would stand outside the list). Exit 77
# (skipped) where man or lexgrog (Debian: man-db) or python3 is missing.
set -euo pipefail
source=$1
for tool in man lexgrog python3; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is missing (Debian: man-db, python3)"; exit 77; }
done
export LC_ALL=C.UTF-8 MANWIDTH=80
status=0
for page in "$source/cli/velmora-cli.1" "$source/packaging/velmora.1"; do
  warnings=$(man --warnings -l "$page" 2>&1 >/dev/null || true)
  [ -z "$warnings" ] || { echo "FAIL: $page: groff warns: $warnings"; status=1; }
  lexgrog "$page" >/dev/null || { echo "FAIL: lexgrog finds no NAME line in $page"; status=1; }
  python3 - "$page" <<'PY' || status=1
import re, sys
page = sys.argv[1]
faults = 0
section, paragraph = "", None
for number, line in enumerate(open(page, encoding="utf-8"), 1):
    if line.startswith(".SH "):
        section, paragraph = line[4:].strip(), None
    elif section == "COMMANDS" and line.startswith(".PP"):
        paragraph = number
    elif section == "COMMANDS" and line.startswith(".TP") and paragraph:
        print(f"FAIL: {page}:{paragraph}: a paragraph breaks the list of commands")
        faults += 1
        paragraph = None
    if not re.match(r"\.(BI|BR|IB|IR|RB|RI) ", line):
        continue
    # The arguments as roff reads them: a quoted one up to its closing quote ("" is a quote),
    # any other up to a blank.
    args, rest = [], line[4:].rstrip("\n")
    while rest.strip():
        rest = rest.lstrip(" ")
        if rest.startswith('"'):
            m = re.match(r'"((?:[^"]|"")*)"?', rest)
            args.append(m.group(1).replace('""', '"'))
        else:
            m = re.match(r"\S+", rest)
            args.append(m.group(0))
        rest = rest[m.end():]
    # What each argument shows, its escapes (\(dq, \fI, \-) left out.
    shown = [re.sub(r"\\(\(..|f.|.)", "", a) for a in args]
    for a, b in zip(shown, shown[1:]):
        if re.search(r"[a-z]$", a) and re.match(r"[a-z]", b):
            print(f"FAIL: {page}:{number}: '{a}' and '{b}' run together: {line.strip()}")
            faults += 1
sys.exit(1 if faults else 0)
PY
done
[ "$status" -ne 0 ] || echo "man pages render cleanly"
exit "$status"

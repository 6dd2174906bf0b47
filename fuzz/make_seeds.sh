#!/usr/bin/env bash
# Seeds the fuzz targets from the fixture images: cut_seeds.py cuts candidates out of them
# (boot sectors, partition tables, MFT records and index buffers, LZNT1 units, FAT and exFAT
# folders, HFS+ catalogs and journals, sample heads, saved results), and each target's own
# libFuzzer merge measures what code each candidate reaches. While a candidate reaches some
# code (three features) that the target's seeds do not, the one that reaches most joins them
# under its own name in fuzz/corpus/<target>/, up to MAX_NEW_SEEDS (24) a run. The seeds are committed: the CI's
# short fuzz run needs neither the fixtures nor the time to cut them.
#
#   fuzz/make_seeds.sh FIXTURES FUZZ_BUILD [SCAN_PROBE]
#
# FIXTURES is a built fixture folder (build/fixtures), FUZZ_BUILD a folder that
# fuzz/run_smoke.sh built (build-fuzz), SCAN_PROBE the plain build's build/tests/scan_probe,
# which makes the saved results.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
fixtures=$(cd "${1:?fixture folder}" && pwd)
bdir=$(cd "${2:?fuzz build folder}" && pwd)
probe=${3:-}
[ -z "$probe" ] || probe=$(cd "$(dirname "$probe")" && pwd)/$(basename "$probe")
max_new=${MAX_NEW_SEEDS:-24}
work=$(mktemp -d /tmp/kestrum-seeds-XXXXXX)
trap 'rm -rf "$work"' EXIT

python3 "$top/fuzz/cut_seeds.py" "$fixtures" "$work/candidates" "$probe"
for dir in "$work"/candidates/*/; do
  t=$(basename "$dir")
  exe="$bdir/fuzz/$t"
  [ -x "$exe" ] || { echo "$t: not built, left out"; continue; }
  seeds="$top/fuzz/corpus/$t"
  mkdir -p "$seeds" "$work/$t.out"
  # The merge runs every seed and candidate and writes down the coverage features of each.
  ASAN_OPTIONS=detect_leaks=1 "$exe" -merge=1 -merge_control_file="$work/$t.ctl" -max_len=1048576 -timeout=60 \
    -rss_limit_mb=2048 "$work/$t.out" "$seeds" "$dir" > "$work/$t.log" 2>&1 || { tail -20 "$work/$t.log"; exit 1; }
  # Then, as long as a candidate adds features to what the seeds reach, the one that adds
  # most joins them, up to a few dozen.
  python3 - "$work/$t.ctl" "$seeds" "$max_new" > "$work/$t.chosen" <<'PY'
import os, sys
ctl, seeds, cap = sys.argv[1], sys.argv[2], int(sys.argv[3])
lines = open(ctl).read().splitlines()
n = int(lines[0])
paths = lines[2:2 + n]
feats, sizes = {}, {}
for line in lines[2 + n:]:
    f = line.split()
    if f[0] == 'STARTED':
        sizes[int(f[1])] = int(f[2])
    elif f[0] == 'FT':
        feats[int(f[1])] = set(f[2:])
covered = set()
rest = []
for i, p in enumerate(paths):
    if os.path.dirname(os.path.abspath(p)) == os.path.abspath(seeds):
        covered |= feats.get(i, set())
    else:
        rest.append(i)
for _ in range(cap):
    gain = lambda i: (len(feats.get(i, set()) - covered), -sizes.get(i, 0))
    best = max(rest, key=gain, default=None)
    if best is None or gain(best)[0] < 3:
        break
    covered |= feats[best]
    rest.remove(best)
    print(paths[best])
PY
  added=0
  while IFS= read -r f; do
    [ -e "$seeds/$(basename "$f")" ] && continue
    cp "$f" "$seeds/"
    added=$((added + 1))
  done < "$work/$t.chosen"
  echo "$t: $added seeds added, $(ls "$seeds" | wc -l) in all, $(cat "$seeds"/* | wc -c) bytes"
done

#!/usr/bin/env bash
# sweep.sh: what two versions of the engine give back, file by file, over every fixture image
# and (optionally) every damaged copy the damage matrix kept; every original file whose
# verdict got worse is printed, and so is every one that got better.
#
#   tests/probe/sweep.sh [-j N] [-f FIXTURES] [-k KEEP] [-o OUT] [-t SECONDS] [-m REGEX] OLD NEW
#   tests/probe/sweep.sh -r OUT      (the comparison of an earlier sweep, printed again)
#
# e.g. tests/probe/sweep.sh -k /tmp/keep 7a299c7 main   or   ... main build   (this checkout's
# build folder as NEW: work in progress against main)
#
# OLD and NEW are each a git revision of this repository (built, engine only, in a scratch
# worktree under /tmp that is removed at the end) or an existing build folder (its
# libKestrum.so, built from the source its CMakeCache.txt names). Both sides run the probe of
# THIS checkout (tests/probe/scan_probe.cpp, which uses only the exported interface), compiled
# against each side's headers and library, so that both judge alike.
#
#   -f  the fixture folder (default: build/fixtures of this checkout; the test suite's first
#       run builds it). Every image is scanned against its manifest (<name>.manifest or
#       <name>.img.manifest, and <name>-new.manifest for the tree written over it), or else
#       the manifest of the tree it was made from (relayout-4k-1k-disk: relayout; fatb16-cam:
#       fatb-cam; card-exfat-flat: card-flat); an image without one is left out.
#   -k  a folder of damaged copies kept by the damage matrix:
#         mkdir /tmp/keep && cd build && KESTRUM_DAMAGE_KEEP=/tmp/keep ctest -R DamageMatrix
#       each <row>.img is scanned as its <row>.case says (manifest, drive letter, sector size,
#       results root); rows with unreadable sectors are left out (they need a FUSE view).
#   -o  where the per-case listings go (default a new folder under /tmp, kept and named at the
#       end); -t  the time one scan may take (default 900 s); -j  scans run at once (default
#       4); -m  only the images whose name matches REGEX (grep -E).
#
# Every listed device of an image (each partition and the disk, matched between the two
# versions by start and length) is scanned with Deleted Recovery (kind 1) and Volume Recovery
# (kind 0x100). Per original file the verdict is exact (at its path), moved (exact elsewhere),
# readfail, nodata, missing or wrong; worse is exact -> anything else, moved -> readfail,
# nodata, missing or wrong, anything -> wrong. A found file newly handed out with wrong bytes
# is printed too, as is a scan that crashed, timed out or answered differently.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)
jobs=4 fixtures="$repo/build/fixtures" keep="" out="" limit=900 match="" report=""
while getopts "j:f:k:o:t:m:r:h" opt; do
  case $opt in
    r) report=$OPTARG ;;
    j) jobs=$OPTARG ;;
    f) fixtures=$OPTARG ;;
    k) keep=$OPTARG ;;
    o) out=$OPTARG ;;
    t) limit=$OPTARG ;;
    m) match=$OPTARG ;;
    *) sed -n '2,36p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 2 ;;
  esac
done
shift $((OPTIND - 1))

# The comparison of the two sides' listings in a sweep's folder.
report() {
python3 - "$1" <<'EOF'
import collections, os, sys
out = sys.argv[1]
rank = {"exact": 0, "moved": 1, "readfail": 2, "nodata": 2, "missing": 2, "wrong": 3}

def load(path):
    d = {"originals": {}, "wrong": collections.Counter(), "rc": None, "count": "", "listed": True, "create": None}
    if not os.path.exists(path):
        d["listed"] = False
        return d
    for line in open(path, encoding="utf-8", errors="replace"):
        line = line.rstrip("\n")
        if line == "unlisted":
            d["listed"] = False
        elif line.startswith("original "):
            _, verdict, p = line.split(" ", 2)
            d["originals"][p] = verdict
        elif line.startswith("rc "):
            d["rc"] = int(line[3:])
        elif line.startswith("scan "):
            d["count"] = line
        elif line.startswith("create "):
            d["create"] = line
        else:
            parts = line.split(None, 3)
            if len(parts) == 4 and parts[2] == "wrong":
                d["wrong"][parts[3]] += 1
    return d

def state(d):
    if not d["listed"]:
        return "device not listed"
    if d["rc"] == 124 or d["rc"] == 137:
        return "timed out"
    if d["rc"] not in (0, None) and d["create"] is None and d["rc"] != 4:
        return "probe ended with %d" % d["rc"]
    if d["create"]:
        return d["create"]
    return None

cases = [l.rstrip("\n").split("\t") for l in open(os.path.join(out, "done.tsv"))]
cases.sort()
per_image = collections.OrderedDict()
total_better = total_worse = 0
for label, key, kind, cid in cases:
    old = load(os.path.join(out, "old", cid + ".txt"))
    new = load(os.path.join(out, "new", cid + ".txt"))
    lines = []
    so, sn = state(old), state(new)
    if so != sn:
        lines.append("  scan: %s -> %s" % (so or "ran", sn or "ran"))
    if old["count"].split(" ")[:2] != new["count"].split(" ")[:2] and old["count"] and new["count"]:
        lines.append("  scan answer: %s -> %s" % (old["count"].split(" ")[1], new["count"].split(" ")[1]))
    better = worse = 0
    for p in sorted(set(old["originals"]) | set(new["originals"])):
        a = old["originals"].get(p, "missing")
        b = new["originals"].get(p, "missing")
        if rank[b] > rank[a]:
            worse += 1
            lines.append("  WORSE  %-8s -> %-8s %s" % (a, b, p))
        elif rank[b] < rank[a]:
            better += 1
            lines.append("  better %-8s -> %-8s %s" % (a, b, p))
        elif a != b:
            lines.append("  change %-8s -> %-8s %s" % (a, b, p))
    for p, n in sorted(new["wrong"].items()):
        if n > old["wrong"].get(p, 0):
            worse += 1
            lines.append("  WORSE  found file newly wrong: %s" % p)
    if lines:
        print("%s %s kind %s" % (label, key, kind))
        print("\n".join(lines))
        print("    old: %s" % (old["count"] or so or "-"))
        print("    new: %s" % (new["count"] or sn or "-"))
    img = per_image.setdefault(label, [0, 0, 0])
    img[0] += better
    img[1] += worse
    img[2] += 1
    total_better += better
    total_worse += worse

print()
print("%-48s %6s %6s %6s" % ("image", "cases", "better", "worse"))
for label, (b, w, n) in per_image.items():
    if b or w:
        print("%-48s %6d %6d %6d" % (label, n, b, w))
print("%-48s %6d %6d %6d" % ("all %d images" % len(per_image), len(cases), total_better, total_worse))
EOF
}

if [ -n "$report" ]; then
  report "$report"
  exit 0
fi
if [ $# -ne 2 ]; then
  echo "usage: $0 [-j N] [-f FIXTURES] [-k KEEP] [-o OUT] [-t SECONDS] [-m REGEX] OLD NEW" >&2
  exit 2
fi
[ -d "$fixtures" ] || { echo "no fixture folder $fixtures (run the test suite once)" >&2; exit 2; }
fixtures=$(cd "$fixtures" && pwd)
[ -z "$keep" ] || keep=$(cd "$keep" && pwd)
[ -n "$out" ] || out=$(mktemp -d /tmp/sweep.XXXXXX)
mkdir -p "$out/old" "$out/new"

scratch=()
cleanup() {
  for wt in "${scratch[@]}"; do
    git -C "$repo" worktree remove --force "$wt" >/dev/null 2>&1 || rm -rf "$wt"
  done
  git -C "$repo" worktree prune >/dev/null 2>&1 || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Makes $out/probe-<side> from a revision or a build folder.
prepare() {
  local side=$1 what=$2 build src
  if [ -f "$what/CMakeCache.txt" ]; then
    build=$(cd "$what" && pwd)
    src=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt")
    echo "$side: build folder $build (source $src)" >&2
  else
    local rev
    rev=$(git -C "$repo" rev-parse --verify "$what^{commit}") || { echo "not a revision: $what" >&2; exit 2; }
    src=$(mktemp -d "/tmp/sweep-$side-${rev:0:7}.XXXXXX")
    scratch+=("$src")
    git -C "$repo" worktree add --detach "$src" "$rev" >/dev/null 2>&1
    build=$src/build
    echo "$side: $what = $rev, building the engine in $build" >&2
    cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUM_GUI=OFF -DKESTRUM_TESTS=OFF \
      -DKESTRUM_BENCH=OFF >"$out/$side-cmake.log" 2>&1 || { echo "cmake failed: $out/$side-cmake.log" >&2; exit 1; }
    cmake --build "$build" --target Kestrum -j"$jobs" >"$out/$side-build.log" 2>&1 ||
      { echo "build failed: $out/$side-build.log" >&2; exit 1; }
  fi
  [ -e "$build/libKestrum.so" ] || { echo "no libKestrum.so in $build" >&2; exit 1; }
  # A copy of the library, so that a build folder may be rebuilt while the sweep runs.
  mkdir -p "$out/lib-$side"
  cp -L "$build/libKestrum.so" "$out/lib-$side/"
  g++ -std=c++17 -O1 -I"$src/common/inc" -I"$repo/tests/support" "$repo/tests/probe/scan_probe.cpp" \
    -o "$out/probe-$side" -L"$out/lib-$side" -lKestrum -Wl,-rpath,"$out/lib-$side" ||
    { echo "the probe does not build against $what" >&2; exit 1; }
  echo "$what" >"$out/$side.name"
}
prepare old "$1"
prepare new "$2"

# The manifests an image is judged against: its own (<name>.manifest, <name>.img.manifest),
# the newer tree written over it (<name>-new.manifest), else the tree it was made from: the
# longest <tree>- its name begins with, or the builders' shared trees named below.
manifests_of() {
  local n=$1 m own=0
  for m in "$n" "$n.img" "$n-new"; do
    [ -f "$fixtures/$m.manifest" ] && { echo "$m"; own=1; }
  done
  # A tree of its own without a manifest (ntfs-cases.files) is none of the others.
  [ $own = 1 ] || [ -d "$fixtures/$n.files" ] && return
  case $n in
    ntfs-reuse) return ;;
    card-*-flat*) echo card-flat; return ;;
    card-exfat-noise) echo card-noise; return ;;
    fatb16-* | fatb32-*) m=fatb-${n#fatb??-} ;;
    hfs_shifted) m=hfs_hybrid ;;
    *) m=$n
       while [ "${m%-*}" != "$m" ]; do
         m=${m%-*}
         [ -f "$fixtures/$m.manifest" ] && break
       done ;;
  esac
  [ -f "$fixtures/$m.manifest" ] && echo "$m"
  return 0
}

# The images: label, image, manifest, letter (0/1), sector size, results root.
images=$out/images.tsv
: >"$images"
for img in "$fixtures"/*.img; do
  n=$(basename "$img" .img)
  for m in $(manifests_of "$n"); do
    label=$n.img
    [ "$m" = "$n" ] || [ "$m" = "$n.img" ] || label="$n.img[$m]"
    printf '%s\t%s\t%s\t0\t0\t/Volume\n' "$label" "$img" "$fixtures/$m.manifest" >>"$images"
  done
done
if [ -n "$keep" ]; then
  for img in "$keep"/*.img; do
    [ -f "$img" ] || continue
    row=$(basename "$img" .img)
    c=$keep/$row.case
    [ -f "$c" ] || { echo "no $c: left out" >&2; continue; }
    get() { sed -n "s/^$1=//p" "$c"; }
    if [ -n "$(get unreadable)" ]; then echo "$row: unreadable sectors, left out" >&2; continue; fi
    man=$(get manifest)
    if [ -f "$fixtures/$man.manifest" ]; then man=$fixtures/$man.manifest
    elif [ -f "$fixtures/$man" ]; then man=$fixtures/$man
    else echo "$row: no manifest $man, left out" >&2; continue; fi
    printf 'damaged:%s\t%s\t%s\t%s\t%s\t%s\n' "$row" "$img" "$man" "$(get letter)" "$(get sector)" "$(get root)" >>"$images"
  done
fi
if [ -n "$match" ]; then
  grep -E "^[^	]*($match)" "$images" >"$images.sel" || true
  mv "$images.sel" "$images"
fi

# Runs one probe with the image's environment: probe side, image line fields, then probe args.
probe() {
  local side=$1 img=$2 letter=$3 sector=$4
  shift 4
  local extra=()
  [ "$letter" = 1 ] && extra+=(--letter)
  if [ "$sector" != 0 ] && [ -n "$sector" ]; then
    KESTRUM_SECTOR_SIZE=$sector timeout -k 10 "$limit" "$out/probe-$side" "${extra[@]}" "$@" "$img"
  else
    env -u KESTRUM_SECTOR_SIZE timeout -k 10 "$limit" "$out/probe-$side" "${extra[@]}" "$@" "$img"
  fi
}

# The devices each side lists, keyed by what they are: "disk", "letter" or "part:START+COUNT".
cases=$out/cases.tsv
: >"$cases"
while IFS=$'\t' read -r label img man letter sector root; do
  declare -A idx_old=() idx_new=()
  keys=()
  for side in old new; do
    while read -r line; do
      # "3: type 2 partition start 2048 count 8192 fs 0xC number 1"
      set -- $line
      i=${1%:} type=$3
      if [ "${4:-}" = partition ]; then key=part:$6+$8
      elif [ "$type" = 5 ]; then key=letter
      else key=disk; fi
      # a key listed twice gets a number
      k=$key n=2
      if [ $side = old ]; then
        while [ -n "${idx_old[$k]:-}" ]; do k=$key#$n; n=$((n + 1)); done
        idx_old[$k]=$i
      else
        while [ -n "${idx_new[$k]:-}" ]; do k=$key#$n; n=$((n + 1)); done
        idx_new[$k]=$i
      fi
      [[ " ${keys[*]:-} " == *" $k "* ]] || keys+=("$k")
    done < <(probe $side "$img" "$letter" "$sector" --list 2>/dev/null | grep -E '^[0-9]+: type' || true)
  done
  for k in "${keys[@]:-}"; do
    [ -n "$k" ] || continue
    for kind in 1 0x100; do
      printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$label" "$img" "$man" "$letter" "$sector" "$root" \
        "$k" "$kind" "${idx_old[$k]:--}" "${idx_new[$k]:--}" >>"$cases"
    done
  done
  unset idx_old idx_new
done <"$images"
echo "$(wc -l <"$images") images, $(wc -l <"$cases") scan cases, $jobs at a time; listings in $out" >&2

run_case() {
  local label img man letter sector root key kind iold inew
  IFS=$'\t' read -r label img man letter sector root key kind iold inew <<<"$1"
  local id
  id=$(printf '%s~%s~%s' "$label" "$key" "$kind" | tr '/: +#' '_____')
  for side in old new; do
    local i=$iold
    [ $side = new ] && i=$inew
    local f=$out/$side/$id.txt
    if [ "$i" = - ]; then
      echo "unlisted" >"$f"
      continue
    fi
    local rc=0
    probe $side "$img" "$letter" "$sector" --device "$i" --kind "$kind" --manifest "$man" --root "$root" \
      --quiet --originals >"$f" 2>"$out/$side/$id.err" || rc=$?
    echo "rc $rc" >>"$f"
  done
  printf '%s\t%s\t%s\t%s\n' "$label" "$key" "$kind" "$id" >>"$out/done.tsv"
}
export -f run_case probe
export out limit
: >"$out/done.tsv"
tr '\n' '\0' <"$cases" | xargs -0 -r -P "$jobs" -I{} bash -c 'run_case "$1"' _ {}

report "$out"
echo "listings kept in $out" >&2

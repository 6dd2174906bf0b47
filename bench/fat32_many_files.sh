#!/usr/bin/env bash
# A large FAT32 volume of many files, half of them deleted, scanned by Deleted and Volume
# Recovery through scan_probe: the figures are printed, nothing is asserted. Run by hand:
#   bench/fat32_many_files.sh WORKDIR [FILES [GiB]]     (defaults: 100000 files, 32 GiB)
# mkfs.fat makes WORKDIR/many.img (sparse); the files are then written the way mtools lays
# them (mtools itself needs hours for this many): FILES files of 1 to 12 KiB with long names,
# in folders of 1000 made one after another, each file behind the last cluster taken, a
# folder's next cluster taken where its entries fill the last; then every other file deleted
# (entries marked, chains cleared). The originals and the manifest go beside the image.
# SCAN_PROBE names the probe (default build/tests/scan_probe).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
work=${1:?work folder}
files=${2:-100000}
gib=${3:-32}
probe=${SCAN_PROBE:-$here/../build/tests/scan_probe}
. "$here/../tests/fixtures/lib.sh"
mkdir -p "$work"
img="$work/many.img"
if [ ! -f "$img" ]; then
  start=$(date +%s)
  rm -rf "$work/many.files"
  truncate -s "${gib}G" "$img"
  mkfs.fat -F 32 -n MANY "$img" > /dev/null
  python3 - "$img" "$work/many.files" "$work/many.deleted" "$files" <<'PY'
import os, random, struct, sys

img, src, deleted, count = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
f = open(img, 'r+b')
b = f.read(512)
bps, spc, res, nfats = struct.unpack_from('<H', b, 11)[0], b[13], struct.unpack_from('<H', b, 14)[0], b[16]
spf, root = struct.unpack_from('<I', b, 36)[0], struct.unpack_from('<I', b, 44)[0]
total = struct.unpack_from('<I', b, 32)[0]
cb = bps * spc
data = (res + nfats * spf) * bps
maxc = (total - res - nfats * spf) // spc + 1
f.seek(res * bps)
fat = bytearray(f.read(spf * bps))
def setfat(c, v): struct.pack_into('<I', fat, 4 * c, v)
nxt = [root + 1]
def alloc(n, prev=None):
    out = list(range(nxt[0], nxt[0] + n))
    nxt[0] += n
    assert nxt[0] <= maxc
    for i, c in enumerate(out):
        setfat(c, out[i + 1] if i + 1 < len(out) else 0x0FFFFFFF)
    if prev is not None:
        setfat(prev, out[0])
    return out
def coff(c): return data + (c - 2) * cb
DATE, TIME = ((2020 - 1980) << 9) | (1 << 5) | 1, 12 << 11
def short(name11, attr, first, size):
    return (name11 + bytes([attr, 0, 0]) + struct.pack('<HHHHHHHI', TIME, DATE, DATE, first >> 16, TIME, DATE,
                                                          first & 0xFFFF, size))
def longname(name, name11):
    s = 0
    for ch in name11:
        s = (((s & 1) << 7) + (s >> 1) + ch) & 0xFF
    chars = [ord(ch) for ch in name] + [0]
    while len(chars) % 13: chars.append(0xFFFF)
    n = len(chars) // 13
    out = []
    for k in range(n, 0, -1):
        part = chars[(k - 1) * 13:k * 13]
        e = bytes([k | (0x40 if k == n else 0)]) + struct.pack('<5H', *part[0:5]) + bytes([0x0F, 0, s])
        e += struct.pack('<6H', *part[5:11]) + b'\0\0' + struct.pack('<2H', *part[11:13])
        out.append(e)
    return b''.join(out)
class Folder:
    def __init__(self, clusters, entries=b''):
        self.clusters, self.buf = clusters, bytearray(entries)
    def add(self, entries):
        # Behind the last cluster taken when its entries fill the ones it has.
        while len(self.buf) + len(entries) > len(self.clusters) * cb:
            self.clusters += alloc(1, self.clusters[-1])
        at = len(self.buf)
        self.buf += entries
        return at
    def write(self):
        buf = bytes(self.buf).ljust(len(self.clusters) * cb, b'\0')
        for i, c in enumerate(self.clusters):
            f.seek(coff(c))
            f.write(buf[i * cb:(i + 1) * cb])
rootdir = Folder([root])
rootdir.add(b'MANY       ' + bytes([0x08]) + b'\0' * 20)
rng = random.Random(1)
dels = []
folders = (count + 999) // 1000
for d in range(1, folders + 1):
    dname = 'Folder %03d' % d
    d11 = ('FOLD%04d' % d).encode() + b'   '
    dc = alloc(1)
    rootdir.add(longname(dname, d11) + short(d11, 0x10, dc[0], 0))
    folder = Folder(dc, short(b'.          ', 0x10, dc[0], 0) + short(b'..         ', 0x10, 0, 0))
    os.makedirs(os.path.join(src, dname), exist_ok=True)
    for i in range((d - 1) * 1000 + 1, min(d * 1000, count) + 1):
        name = 'file %05d.bin' % i
        n11 = ('FL%06d' % i).encode() + b'BIN'
        size = 1024 + rng.randrange(11 * 1024)
        body = rng.randbytes(size)
        with open(os.path.join(src, dname, name), 'wb') as o:
            o.write(body)
        at = folder.add(longname(name, n11) + short(n11, 0x20, 0, size))
        chain = alloc((size + cb - 1) // cb)
        struct.pack_into('<H', folder.buf, len(folder.buf) - 12, chain[0] >> 16)
        struct.pack_into('<H', folder.buf, len(folder.buf) - 6, chain[0] & 0xFFFF)
        f.seek(coff(chain[0]))
        f.write(body)
        if i % 2:
            # Deleted: its entries marked, its chain cleared.
            for k in range(at, len(folder.buf), 32):
                folder.buf[k] = 0xE5
            for c in chain:
                setfat(c, 0)
            dels.append(dname + '/' + name)
    folder.write()
rootdir.write()
for k in range(nfats):
    f.seek((res + k * spf) * bps)
    f.write(fat)
# The FSInfo counts are left unknown.
info = struct.unpack_from('<H', b, 48)[0]
f.seek(info * bps + 488)
f.write(struct.pack('<II', 0xFFFFFFFF, 0xFFFFFFFF))
f.close()
with open(deleted, 'w') as o:
    o.write(''.join(p + '\n' for p in dels))
PY
  manifest_write "$work/many.manifest" "$work/many.files" "$work/many.deleted"
  echo "built $files files, $(wc -l < "$work/many.deleted") deleted, in $(($(date +%s) - start)) s"
fi
for kind in 1 0x100; do
  start=$(date +%s.%N)
  "$probe" --kind "$kind" --manifest "$work/many.manifest" "$img" > "$work/many.$kind.txt"
  end=$(date +%s.%N)
  printf 'kind %s: %s (%.1f s)\n' "$kind" "$(tail -1 "$work/many.$kind.txt")" "$(echo "$end - $start" | bc)"
  grep -v ' exact \|^missing\|^scan' "$work/many.$kind.txt" | head -20
done

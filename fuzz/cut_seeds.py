#!/usr/bin/env python3
"""Cuts seed candidates for the fuzz targets out of the fixture images: boot sectors and
partition tables, MFT records and index buffers, LZNT1 units of compressed NTFS files, FAT
and exFAT directory clusters, HFS+ catalogs, B-tree nodes and journals, the heads of the
sample files, and saved scan results (made with scan_probe --save).

    cut_seeds.py FIXTURES OUT [SCAN_PROBE]

OUT/<target>/<name> gets every candidate; fuzz/make_seeds.sh keeps those that add coverage.
A fixture that is missing or not shaped as expected is passed over."""
import hashlib
import os
import struct
import subprocess
import sys

MAX_SEED = 64 * 1024  # what is read for a candidate at most
# The longest seed each target keeps (longer candidates are cut there), so that the
# committed seeds stay a few KiB each.
LIMIT = {'fuzz_bootcheck': 32769, 'fuzz_fat_dir': 8193, 'fuzz_hfsp': 32768, 'fuzz_hfsp_journal': 49152,
         'fuzz_layout': 4096, 'fuzz_lznt1': 8192, 'fuzz_mbr_layout': 4096, 'fuzz_ntfs_record': 4096,
         'fuzz_raw_analysers': 4097, 'fuzz_saved_result': 16384}

fixtures, out = sys.argv[1], sys.argv[2]
probe = sys.argv[3] if len(sys.argv) > 3 else ''
written = 0


def put(target, name, data):
    global written
    data = data[:LIMIT.get(target, MAX_SEED)]
    if not data:
        return
    d = os.path.join(out, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), 'wb') as f:
        f.write(data)
    written += 1


def image(name):
    p = os.path.join(fixtures, name)
    return p if os.path.isfile(p) else None


def read(path, off, n):
    with open(path, 'rb') as f:
        f.seek(off)
        return f.read(n)


def u16(b, o): return struct.unpack_from('<H', b, o)[0]
def u32(b, o): return struct.unpack_from('<I', b, o)[0]
def u64(b, o): return struct.unpack_from('<Q', b, o)[0]
def be16(b, o): return struct.unpack_from('>H', b, o)[0]
def be32(b, o): return struct.unpack_from('>I', b, o)[0]
def be64(b, o): return struct.unpack_from('>Q', b, o)[0]


# ---------------------------------------------------------------- boot sectors and tables

def boots():
    plain = ['ntfs.img', 'ntfs4k.img', 'ntfs-listed.img', 'fat16.img', 'fat32.img', 'fat12-floppy.img',
             'fat12-16m.img', 'fat16-1fat.img', 'exfat.img', 'exfat32k.img', 'exfat-matrix.img', 'hfsplus.img',
             'hfsplus_journal.img', 'hfsx_journal.img', 'lost_fat12.img', 'lost_fat16.img', 'lost_fat32.img',
             'lost_ntfs.img', 'lost_exfat.img', 'ntfs_format_noboot.img', 'exfat-qformat.img']
    big = ['ntfs4k-bare.img', 'ntfs4kn.img', 'fat4k-bare.img', 'ntfs_reader_4k.img']
    for name in plain + big:
        p = image(name)
        if not p:
            continue
        ss = 4096 if name in big else 512
        head = read(p, 0, 8 * ss)
        stem = name.rsplit('.', 1)[0]
        put('fuzz_bootcheck', stem, bytes([1 if ss == 4096 else 0]) + head)
        put('fuzz_layout', stem + '-boot', head[:512])
        if name.startswith('hfs'):
            put('fuzz_layout', stem + '-header', head[:1536])
    # The first sectors of disks: an MBR, an extended chain, a GPT and its entries.
    for name in ['tables_mbr.img', 'tables_enum.img', 'tables_gpt.img', 'cutdisk_mbr.img', 'cutdisk_gpt.img',
                 'demo/demo-disk.img', 'tables_gpt4k.img']:
        p = image(name)
        if not p:
            continue
        stem = os.path.basename(name).rsplit('.', 1)[0]
        ss = 4096 if '4k' in name else 512
        head = read(p, 0, 34 * ss if ss == 512 else 6 * ss)
        put('fuzz_mbr_layout', stem, head[:512] if ss == 512 else head[:4096])
        put('fuzz_layout', stem + '-mbr', head[:512])
        if 'gpt' in name:
            put('fuzz_layout', stem + '-gpt', head[ss:ss + 92] + head[2 * ss:2 * ss + 128 * 8])
    # Each EBR of the extended chain, as the walk reads it.
    p = image('tables_mbr.img')
    if p:
        mbr = read(p, 0, 512)
        for i in range(4):
            e = mbr[446 + 16 * i:462 + 16 * i]
            if e[4] in (0x05, 0x0F):
                put('fuzz_layout', 'tables_mbr-ebr', read(p, u32(e, 8) * 512, 512))


# ---------------------------------------------------------------- NTFS

def ntfs_geometry(p, base=0):
    b = read(p, base, 512)
    if b[3:11] != b'NTFS    ':
        return None
    bps = u16(b, 11)
    spc = b[13] if b[13] <= 0x80 else 1 << (256 - b[13])
    cb = bps * spc
    rec = struct.unpack_from('<b', b, 0x40)[0]
    rs = cb * rec if rec > 0 else 1 << -rec
    idx = struct.unpack_from('<b', b, 0x44)[0]
    ixs = cb * idx if idx > 0 else 1 << -idx
    return {'bps': bps, 'cb': cb, 'rs': rs, 'ixs': ixs, 'mft': u64(b, 0x30) * cb + base, 'base': base}


def fixup(rec, bps):
    r = bytearray(rec)
    off, cnt = u16(r, 4), u16(r, 6)
    for i in range(1, cnt):
        at = i * bps - 2
        if at + 2 <= len(r) and off + 2 * i + 2 <= len(r):
            r[at:at + 2] = r[off + 2 * i:off + 2 * i + 2]
    return bytes(r)


def attributes(rec):
    at = u16(rec, 0x14)
    while at + 16 <= len(rec):
        t, length = u32(rec, at), u32(rec, at + 4)
        if t == 0xFFFFFFFF or length < 16 or at + length > len(rec):
            return
        yield t, rec[at:at + length]
        at += length


def runs(attr):
    """(vcn, lcn or None, count) of a non-resident attribute's mapping pairs."""
    at = u16(attr, 0x20)
    vcn, lcn, out = u64(attr, 0x10), 0, []
    while at < len(attr) and attr[at]:
        h = attr[at]
        nl, no = h & 15, h >> 4
        if at + 1 + nl + no > len(attr) or nl == 0:
            break
        count = int.from_bytes(attr[at + 1:at + 1 + nl], 'little')
        if no:
            lcn += int.from_bytes(attr[at + 1 + nl:at + 1 + nl + no], 'little', signed=True)
            out.append((vcn, lcn, count))
        else:
            out.append((vcn, None, count))
        vcn += count
        at += 1 + nl + no
    return out


def mft_records(p, g, limit=4096):
    """(number, raw record) over the MFT's own runs."""
    rec0 = read(p, g['mft'], g['rs'])
    if rec0[:4] != b'FILE':
        return
    data = None
    for t, a in attributes(fixup(rec0, g['bps'])):
        if t == 0x80 and a[8]:
            data = a
            break
    extents = runs(data) if data else [(0, (g['mft'] - g['base']) // g['cb'], 16)]
    n = 0
    for _, lcn, count in extents:
        if lcn is None:
            continue
        for k in range(count * g['cb'] // g['rs']):
            if n >= limit:
                return
            yield n, read(p, g['base'] + lcn * g['cb'] + k * g['rs'], g['rs'])
            n += 1


def ntfs():
    for name in ['ntfs.img', 'ntfs4k.img', 'ntfs-listed.img', 'ntfs-cases.img', 'ntfs4kn.img', 'ntfs_reader.img',
                 'ntfs_reader_4k.img', 'ntfs-packed-512.img', 'ntfs-packed-1024.img', 'ntfs-packed-2048.img',
                 'ntfs-packed-4096.img', 'ntfs4k-bare.img', 'ntfs-reuse.img']:
        p = image(name)
        g = p and ntfs_geometry(p)
        if not g:
            continue
        stem = name.rsplit('.', 1)[0]
        kinds = set()
        for n, raw in mft_records(p, g):
            if raw[:4] != b'FILE':
                continue
            rec = fixup(raw, g['bps'])
            flags = u16(rec, 0x16)
            types, shape = [], []
            for t, a in attributes(rec):
                types.append(t)
                if t == 0x80:
                    shape.append(('nr' if a[8] else 'res', u16(a, 0x0C) & 0xC001, a[9] > 0))
                if t == 0x30 and not a[8] and u16(a, 0x14) + 0x42 <= len(a):
                    shape.append(('ns', a[u16(a, 0x14) + 0x41]))
            kind = (flags, tuple(sorted(set(types))), tuple(shape), u64(rec, 0x20) != 0)
            if n < 16 or kind not in kinds:
                kinds.add(kind)
                put('fuzz_ntfs_record', '%s-record-%d' % (stem, n), raw)
                put('fuzz_layout', '%s-record-%d' % (stem, n), rec)
            # Compression units of compressed files: each unit stored in fewer clusters
            # than it holds is one LZNT1 stream.
            for t, a in attributes(rec):
                if t == 0x80 and a[8] and (u16(a, 0x0C) & 1) and a[0x22] == 4 and a[9] == 0:
                    lznt1_units(p, g, runs(a), '%s-%d' % (stem, n))
        # Index buffers, wherever they lie.
        seen = 0
        size = os.path.getsize(p)
        with open(p, 'rb') as f:
            for off in range(0, size, g['cb']):
                f.seek(off)
                if f.read(4) == b'INDX' and seen < 12:
                    buf = read(p, off, g['ixs'])
                    put('fuzz_ntfs_record', '%s-indx-%d' % (stem, off // g['cb']), buf)
                    put('fuzz_layout', '%s-indx-%d' % (stem, off // g['cb']), fixup(buf, g['bps']))
                    seen += 1


def lznt1_units(p, g, rl, stem):
    unit = 16
    by_unit = {}
    for vcn, lcn, count in rl:
        for k in range(count):
            by_unit.setdefault((vcn + k) // unit, []).append(None if lcn is None else lcn + k)
    kept = 0
    for u, clusters in sorted(by_unit.items()):
        data = [c for c in clusters if c is not None]
        if len(clusters) < unit or not data or len(data) == unit or kept >= 4:
            continue
        stream = b''.join(read(p, g['base'] + c * g['cb'], g['cb']) for c in data)
        put('fuzz_lznt1', '%s-unit-%d' % (stem, u), stream)
        kept += 1


# ---------------------------------------------------------------- FAT and exFAT folders

def fat_dirs():
    for name in ['fat16.img', 'fat32.img', 'fat12-floppy.img', 'fat16-renew.img', 'fat32-reuse.img',
                 'fatd16.img', 'fatd32.img', 'card-fat32.img']:
        p = image(name)
        if not p:
            continue
        b = read(p, 0, 512)
        bps, spc, res, nfats, roots = u16(b, 11), b[13], u16(b, 14), b[16], u16(b, 17)
        if bps not in (512, 1024, 2048, 4096) or spc == 0 or nfats == 0:
            continue
        fatsz = u16(b, 22) or u32(b, 36)
        cb = bps * spc
        rootdir = (res + nfats * fatsz) * bps
        data = rootdir + roots * 32
        fat32 = roots == 0
        fat12 = not fat32 and (u16(b, 19) or u32(b, 32)) // spc < 4085
        stem = name.rsplit('.', 1)[0]
        fat = read(p, res * bps, fatsz * bps)

        def next_of(c):
            if fat32:
                return u32(fat, 4 * c) & 0x0FFFFFFF if 4 * c + 4 <= len(fat) else 0x0FFFFFFF
            if fat12:
                v = u16(fat, c * 3 // 2) if c * 3 // 2 + 2 <= len(fat) else 0xFFF
                v = v >> 4 if c & 1 else v & 0xFFF
                return 0x0FFFFFFF if v >= 0xFF7 else v
            v = u16(fat, 2 * c) if 2 * c + 2 <= len(fat) else 0xFFFF
            return 0x0FFFFFFF if v >= 0xFFF7 else v

        def chain(c):
            out = []
            while 2 <= c < 0x0FFFFFF7 and len(out) < 64 and c not in out:
                out.append(c)
                c = next_of(c)
            return out

        def clusters_of(first):
            return b''.join(read(p, data + (c - 2) * cb, cb) for c in chain(first))

        root = clusters_of(u32(b, 44)) if fat32 else read(p, rootdir, roots * 32)
        # The used part of the root, in whole sectors.
        used = len(root)
        for i in range(0, len(root), 32):
            if root[i] == 0:
                used = (i // 512 + 1) * 512
                break
        for blk in (0, 3):
            put('fuzz_fat_dir', '%s-root-%d' % (stem, blk), bytes([blk]) + root[:used])
        put('fuzz_layout', stem + '-root', root[:1024])
        dirs = 0
        for i in range(0, used, 32):
            e = root[i:i + 32]
            if len(e) < 32 or e[0] in (0, 0xE5, 0x2E) or e[11] == 0x0F or not (e[11] & 0x10):
                continue
            first = u16(e, 26) | (u16(e, 20) << 16 if fat32 else 0)
            sub = clusters_of(first)[:16384]
            if sub and dirs < 6:
                put('fuzz_fat_dir', '%s-dir-%d' % (stem, first), bytes([1]) + sub)
                dirs += 1
        put('fuzz_fat_dir', stem + '-boot', bytes([2]) + read(p, 0, 1024))


def exfat_dirs():
    for name in ['exfat.img', 'exfat32k.img', 'exfat-matrix.img', 'exfat-card.img', 'card-exfat.img']:
        p = image(name)
        if not p:
            continue
        b = read(p, 0, 512)
        if b[3:11] != b'EXFAT   ':
            continue
        bps = 1 << b[108]
        cb = bps << b[109]
        fat, heap, root = u32(b, 80) * bps, u32(b, 88) * bps, u32(b, 96)
        stem = name.rsplit('.', 1)[0]

        def chain(c, n, contiguous):
            out = []
            while 2 <= c < 0xFFFFFFF7 and len(out) < n and c not in out:
                out.append(c)
                c = c + 1 if contiguous else u32(read(p, fat + 4 * c, 4), 0)
            return out

        def folder(c, length, contiguous):
            n = max(1, (length + cb - 1) // cb) if length else 16
            return b''.join(read(p, heap + (k - 2) * cb, cb) for k in chain(c, min(n, 16), contiguous))

        put('fuzz_fat_dir', stem + '-boot', bytes([0]) + read(p, 0, 512))
        queue, seen, kept = [(root, 0, False)], set(), 0
        while queue and kept < 8:
            c, length, contiguous = queue.pop(0)
            if c in seen:
                continue
            seen.add(c)
            d = folder(c, length, contiguous)
            put('fuzz_fat_dir', '%s-dir-%d' % (stem, c), bytes([kept % 4]) + d[:32768])
            if kept == 0:
                put('fuzz_layout', stem + '-root', d[:1024])
            kept += 1
            for i in range(0, len(d) - 64, 32):
                if d[i] & 0x7F == 0x05 and d[i + 32] & 0x7F == 0x40 and u16(d, i + 4) & 0x10:
                    queue.append((u32(d, i + 52), u64(d, i + 56), bool(d[i + 33] & 2)))


# ---------------------------------------------------------------- HFS+

def hfs():
    for name, at in [('hfsplus.img', 0), ('hfsplus_small.img', 0), ('hfsplus_journal.img', 0),
                     ('hfsx_journal.img', 0), ('hfsplus_bigcat.img', 0), ('hfsplus_xorriso.img', 0),
                     ('hfs_shifted.img', None)]:
        p = image(name)
        if not p:
            continue
        stem = name.rsplit('.', 1)[0]
        if at is None:
            continue
        vh = read(p, at + 1024, 512)
        if vh[:2] not in (b'H+', b'HX'):
            continue
        bs = be32(vh, 0x28)

        def fork(o):
            return be64(vh, o), [(be32(vh, o + 16 + 8 * k), be32(vh, o + 20 + 8 * k)) for k in range(8)]

        size, extents = fork(0x110)
        cat = b''
        for start, count in extents:
            if count and len(cat) < size:
                cat += read(p, at + start * bs, count * bs)
        cat = cat[:size]
        node = be16(cat, 32) if len(cat) > 34 else 0
        if node not in (512, 1024, 2048, 4096, 8192, 16384, 32768):
            continue
        # The catalog whole where it is small, else its first nodes.
        put('fuzz_hfsp', stem + '-catalog', cat[:MAX_SEED])
        for k in range(min(len(cat) // node, 64)):
            n = cat[k * node:(k + 1) * node]
            kind = struct.unpack_from('>b', n, 8)[0]
            if kind in (-1, 0, 1) and be16(n, 10):
                put('fuzz_layout', '%s-node-%d' % (stem, k), n[:4096])
        # The journal: its header, block lists and copied nodes, cut after its last transaction.
        jib_block = be32(vh, 0x0C)
        if be32(vh, 4) & 0x2000 and jib_block:
            jib = read(p, at + jib_block * bs, 512)
            put('fuzz_layout', stem + '-jib', jib)
            off, jsize = be64(jib, 36), be64(jib, 44)
            head = read(p, at + off, 512)
            end = u64(head, 16) if u32(head, 0) == 0x4A4E4C78 else be64(head, 16)
            put('fuzz_layout', stem + '-jheader', head)
            want = min(jsize, max(end, 4096), MAX_SEED)
            put('fuzz_hfsp_journal', stem + '-journal', read(p, at + off, want))


# ---------------------------------------------------------------- samples and saved results

def samples():
    d = os.path.join(fixtures, 'samples')
    if not os.path.isdir(d):
        return
    for name in sorted(os.listdir(d)):
        p = os.path.join(d, name)
        if os.path.isfile(p) and name != 'manifest':
            data = read(p, 0, 16384)
            put('fuzz_raw_analysers', 'sample-' + name, bytes([0]) + data)


def saved_results():
    if not probe or not os.path.exists(probe):
        return
    cases = [('fat16.img', '1'), ('fat16.img', '0x100'), ('fat32.img', '1'), ('fat32.img', '0x100'),
             ('fat12-floppy.img', '0x100'), ('fat16-1fat.img', '1'), ('fat16-renew.img', '0x100'),
             ('exfat-matrix.img', '1'), ('exfat-matrix.img', '0x100'), ('exfat-card.img', '1'),
             ('exfat-card-rootzero.img', '0x100'), ('exfat32k.img', '1'), ('ntfs4k.img', '1'),
             ('ntfs4k.img', '0x100'), ('ntfs-listed.img', '1'), ('ntfs-packed-1024.img', '1'),
             ('ntfs-packed-4096.img', '0x100'), ('ntfs4k-bare.img', '1'), ('ntfs_reader.img', '1'),
             ('ntfs_format.img', '0x100'), ('hfsplus_small.img', '0x100'), ('hfsplus_journal.img', '1'),
             ('hfsx_journal.img', '1'), ('hfsplus_journal.img', '0x100'), ('lost_fat12.img', '1'),
             ('fat12-16m.img', '0x100'), ('fatd16.img', '1'), ('fatd32-photos.img', '0x100'),
             ('exfat-matrix-qformat.img', '0x100'), ('ntfs-qformat.img', '0x100')]
    tmp = os.path.join(out, 'saved.tmp')
    for name, kind in cases:
        p = image(name)
        if not p:
            continue
        env = dict(os.environ, KESTRUM_VOLUMES='')
        subprocess.run([probe, '--quiet', '--kind', kind, '--save', tmp, p], env=env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=600)
        if os.path.exists(tmp):
            with open(tmp, 'rb') as f:
                put('fuzz_saved_result', '%s-%s.res' % (name.rsplit('.', 1)[0], kind), f.read())
            os.remove(tmp)
    # Partitions of a disk, a whole disk, and raw scans, whose files carry no runs of a file
    # system: the saved device and the records differ.
    raw = ['--kind', '0x10000', '--types', 'all']
    more = [('demo/demo-disk.img', ['--device', '1', '--kind', '1'], 'demo-ntfs-1'),
            ('demo/demo-disk.img', ['--device', '2', '--kind', '1'], 'demo-fat32-1'),
            ('demo/demo-disk.img', ['--device', '2', '--kind', '0x100'], 'demo-fat32-0x100'),
            ('demo/demo-disk.img', ['--device', '2'] + raw, 'demo-fat32-raw'),
            ('tables_enum.img', ['--device', '0', '--kind', '0x10000', '--types', 'jpg,txt'], 'tables_enum-disk-raw'),
            ('fat16.img', raw, 'fat16-raw'), ('ntfs4k-bare.img', raw, 'ntfs4k-bare-raw'),
            ('exfat-card.img', raw, 'exfat-card-raw'), ('card-fat32.img', raw, 'card-fat32-raw'),
            ('hfsplus_small.img', raw, 'hfsplus_small-raw'),
            ('ntfs4kn.img', ['--kind', '1'], 'ntfs4kn-1')]
    for name, args, stem in more:
        p = image(name)
        if not p:
            continue
        env = dict(os.environ, KESTRUM_VOLUMES='')
        if name == 'ntfs4kn.img':
            env['KESTRUM_SECTOR_SIZE'] = '4096'
        subprocess.run([probe, '--quiet'] + args + ['--save', tmp, p], env=env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=600)
        if os.path.exists(tmp):
            with open(tmp, 'rb') as f:
                put('fuzz_saved_result', stem + '.res', f.read())
            os.remove(tmp)


for step in (boots, ntfs, fat_dirs, exfat_dirs, hfs, samples, saved_results):
    try:
        step()
    except Exception as e:  # a fixture of another shape: the step's later candidates are left out
        print('%s: %s' % (step.__name__, e), file=sys.stderr)
print('%d candidates' % written)

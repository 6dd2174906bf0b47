#include "filesystems/format/volumefinder.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "common/inc/bytes.h"
#include "common/inc/idevice.h"
#include "common/inc/inotifysink.h"
#include "common/inc/istoragedevice.h"
#include "common/inc/kestrum_types.h"
#include "common/inc/seams.h"
#include "common/layout/boot_signature.h"
#include "common/layout/exfat_boot.h"
#include "common/layout/exfat_dirent.h"
#include "common/layout/fat_boot.h"
#include "common/layout/fat_dirent.h"
#include "common/layout/ntfs_file_record.h"
#include "filesystems/fatentry.h"
#include "filesystems/format/volumeview.h"
#include "filesystems/ntfs/ntfs.h"
#include "storagedevice/checkdbr.h"
#include "storagedevice/dbrcheck.h"

namespace vfind {

namespace {

const uint32_t kBatchSectors = 4096;
const uint64_t kBootSearchSectors = 100000;
const uint32_t kSearchBatch = 256;  // sectors read at once by the boot-sector search
// A FAT begins after the reserved sectors, whose count is a 16-bit field.
const uint64_t kMaxReservedSectors = 0xFFFF;
const size_t kMaxDots = size_t(1) << 22;
// Sectors of NTFS file records kept for the NTFS reader (4 GiB of 1 KiB records).
const size_t kMaxRecordSectors = size_t(1) << 22;
// Clusters followed along one file's chain to test a cluster size.
const uint64_t kMaxChainChecked = 1u << 16;
// FAT starts kept by the search over a whole device for their second copies.
const size_t kMaxFatStarts = 256;
// Data areas that pairs of folder clusters propose, weighed per entry width by the search over
// a whole device: a real area gathers many pairs, while a device of crafted "." sectors can
// propose one area per pair, and each one weighed is compared with every volume found.
const size_t kMaxFolderAreas = 4096;
// Layouts (cluster size, data start) the FAT reader's folder vote keeps apart.
const size_t kMaxFolderVotes = size_t(1) << 16;

bool IsName(const std::u16string& name, const char* ascii) {
  size_t n = std::strlen(ascii);
  if (name.size() != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (name[i] != char16_t(uint8_t(ascii[i]))) return false;
  return true;
}

// Reads up to want sectors from first and answers how many leading ones arrived. An
// unreadable sector costs only the sectors at it, not the rest of the search: *advance says
// where the next read starts (the batch end, or just past the failing sector), and
// consecutive failures skip ever further, so that a dead stretch is crossed in a few reads.
uint32_t ReadPastBadSectors(IStorageDevice* device, uint64_t first, uint8_t* buf, uint32_t main,
                            uint32_t want, uint64_t* badStep, uint64_t* advance, int64_t* failures) {
  int got = first > uint64_t(INT64_MAX) ? -1 : device->ReadSectors(int64_t(first), buf, want);
  if (got < 0) got = 0;
  if (uint32_t(got) > want) got = int(want);
  if (uint32_t(got) < want) ++*failures;  // callers ask only for sectors on the device
  if (uint32_t(got) >= main) {
    *advance = main;
    *badStep = 1;
  } else if (got > 0) {
    *advance = uint64_t(got) + 1;
    *badStep = 1;
  } else {
    *advance = *badStep < main ? *badStep : main;
    if (*badStep < main) *badStep *= 2;
  }
  return uint32_t(got);
}

// HFS+ leaves no sector as plain as a boot copy, a "FILE" record or a "." entry once its
// headers are gone: its catalog leaf nodes are told by the HFS+ reader's own test. Such
// nodes also lie in files on other volumes (a disk image kept there), so they decide only
// while no other volume's evidence has been seen, and only once the search has gone a
// stretch past the first of them, where that evidence would show; else only at the end.
class HfsEvidence {
 public:
  explicit HfsEvidence(uint32_t bps) : m_bps(bps), m_lookahead(kLookaheadBytes / bps) {}

  // The catalog leaf nodes that start in the device sector at p; room bytes follow p.
  void Look(const uint8_t* p, size_t room, uint64_t sector) {
    for (size_t at = 0; at < m_bps && room - at >= 512; at += 512) {
      size_t units = (room - at) / 512;
      if (HfsCatalogLeafSectors(p + at, unsigned(units < 64 ? units : 64)) == 0) continue;
      if (m_leaves++ == 0) m_first = sector;
    }
  }
  bool Seen() const { return m_leaves != 0; }
  uint64_t First() const { return m_first; }
  bool Decides(uint64_t sector, bool otherSeen) const {
    return m_leaves && !otherSeen && sector - m_first >= m_lookahead;
  }
  // Bytes past a device sector that a node starting in it may need.
  static uint32_t Overlap(uint32_t bps) { return (32768 + bps - 1) / bps; }

 private:
  static const uint64_t kLookaheadBytes = 4u << 20;
  uint32_t m_bps;
  uint64_t m_lookahead;
  uint64_t m_first = 0;
  uint64_t m_leaves = 0;
};

// A volume that only its backup boot sector still describes. The search looks on through
// the rest of it, for a boot sector that replaced it there.
struct BackupVolume {
  bool found = false;
  uint64_t start = 0, end = 0;
  uint64_t copy = 0;  // device sector of the copy
  int fileSystem = FS_NONE;
  int clusterBytes = 0;
  std::vector<uint8_t> boot;  // the backup copy
};

// Where the volume's data area begins: no file of it lies before, in its reserved sectors and
// FATs (FAT32) or its FAT region (exFAT). 0 when nothing is known.
uint64_t DataAreaStart(const BackupVolume& v) {
  if (v.fileSystem == FS_FAT32) {
    layout::FatBootSector b;
    if (!layout::DecodeFatBootSector(v.boot.data(), v.boot.size(), &b)) return 0;
    uint64_t system = uint64_t(b.reservedSectors) + uint64_t(b.numFats) * b.fat32.fatSize32;
    return system > UINT64_MAX - v.start ? 0 : v.start + system;
  }
  if (v.fileSystem == FS_EXFAT) {
    layout::ExfatBootSector b;
    if (!layout::DecodeExfatBootSector(v.boot.data(), v.boot.size(), &b)) return 0;
    return uint64_t(b.clusterHeapOffset) > UINT64_MAX - v.start ? 0 : v.start + b.clusterHeapOffset;
  }
  return 0;
}

// Whether a sector holds the entries of a folder: at least one entry (a label, a long-name
// part or an 8.3 name, in use or deleted) before its end, and nothing that no folder holds.
bool ReadsAsFolder(const uint8_t* sector, uint32_t bps) {
  int entries = 0;
  for (uint32_t off = 0; off + 32 <= bps; off += 32) {
    const uint8_t* e = sector + off;
    if (e[0] == 0) break;
    const uint8_t attributes = e[11];
    if (attributes == 0x0F) {
      // A long-name part: no cluster of its own.
      if (kbytes::Le16(e + 26) != 0) return false;
    } else {
      uint8_t name[11];
      std::memcpy(name, e, sizeof name);
      if (name[0] == 0x05) name[0] = 0xE5;  // a name that begins with 0xE5, not deleted
      if (attributes > 0x3F || fat::FatIsInvalidShortName(name, true)) return false;
    }
    ++entries;
  }
  return entries > 0;
}

// The 32-bit FAT entry of a cluster; false when it cannot be read.
bool ReadFat32Entry(IStorageDevice* device, uint64_t fatStart, uint32_t bps, uint64_t cluster,
                    uint32_t* value) {
  std::vector<uint8_t> sec(bps);
  if (cluster > (UINT64_MAX / 4) || fatStart > UINT64_MAX - cluster * 4 / bps) return false;
  uint64_t at = fatStart + cluster * 4 / bps;
  if (at > uint64_t(INT64_MAX) || device->ReadSectors(int64_t(at), sec.data(), 1) != 1) return false;
  *value = kbytes::Le32(sec.data() + size_t(cluster * 4 % bps)) & 0x0FFFFFFF;
  return true;
}

// Whether a volume found through its backup boot sector is still confirmed by its own
// structures, not only by its boot-sector copies. Checker and backup alone see the FAT
// starts, which a volume formatted over the old one often leaves: a FAT32 volume must also
// have its root folder where its boot sector puts it, given out by its FAT and reading as a
// folder. An exFAT or NTFS volume was confirmed by its root folder or its $MFT records.
bool BackupVolumeAgrees(IStorageDevice* device, const BackupVolume& v, uint32_t bps) {
  if (v.fileSystem != FS_FAT32) return true;
  layout::FatBootSector b;
  const uint64_t data = DataAreaStart(v);
  if (data == 0 || !layout::DecodeFatBootSector(v.boot.data(), v.boot.size(), &b) || b.sectorsPerCluster == 0)
    return false;
  const uint64_t root = b.fat32.rootCluster;
  uint32_t entry = 0;
  if (root < 2 || !ReadFat32Entry(device, v.start + b.reservedSectors, bps, root, &entry) || entry == 0)
    return false;
  if ((root - 2) > (UINT64_MAX - data) / b.sectorsPerCluster) return false;
  uint64_t rootAt = data + (root - 2) * b.sectorsPerCluster;
  std::vector<uint8_t> sec(bps);
  return rootAt <= uint64_t(INT64_MAX) && device->ReadSectors(int64_t(rootAt), sec.data(), 1) == 1 &&
         ReadsAsFolder(sec.data(), bps);
}

// Whether a volume found through its backup boot sector still holds the sector lba, where
// another volume's boot sector was confirmed: only then is that boot sector a file's
// content (a volume image kept on it). In its reserved sectors or FATs it can only be a
// volume formatted over it; on FAT32 the sector must also lie in a cluster its FAT gives out.
bool BackupVolumeHolds(IStorageDevice* device, const BackupVolume& v, uint64_t lba, uint32_t bps) {
  uint64_t data = DataAreaStart(v);
  if (data == 0 || lba < data) return false;
  if (v.fileSystem != FS_FAT32) return true;
  layout::FatBootSector b;
  if (!layout::DecodeFatBootSector(v.boot.data(), v.boot.size(), &b) || b.sectorsPerCluster == 0)
    return false;
  uint32_t entry = 0;
  return ReadFat32Entry(device, v.start + b.reservedSectors, bps, (lba - data) / b.sectorsPerCluster + 2,
                        &entry) &&
         entry != 0;
}

// How many sectors of a boot region a backup copy stands for: FAT32 copies its boot
// sector, its FSInfo and its third sector; exFAT its whole boot region; NTFS one sector.
uint32_t CopySectors(int fs) {
  switch (fs) {
    case FS_FAT32: return 3;
    case FS_EXFAT: return 12;
    default: return 1;
  }
}

// The first LCN and cluster size of a record's unnamed $DATA.
bool DataStart(const CNTFS& ntfs, const uint8_t* record, uint32_t* spc, uint64_t* lcn) {
  *lcn = 0;
  return ntfs.EstimateSectorsPerCluster(record, spc, lcn) == RC_OK;
}

// The FAT's entry width that the distance between its two copies allows, among those its
// first entries allow (bit 0 FAT12, 1 FAT16, 2 FAT32): the cluster counts that tell the three
// kinds apart keep their FAT sizes apart too (FAT12 at most 4084 entries, FAT16 at most 65524,
// FAT32 at least 65525). 0 when none fits.
int FatBitsBySize(uint64_t fatBytes, int compatible, uint32_t bps) {
  if ((compatible & 1) && fatBytes <= (4084 + 2) * 3 / 2 + bps) return 12;
  if ((compatible & 2) && fatBytes >= (4085 + 2) * 2 - bps && fatBytes <= (65524 + 2) * 2 + bps) return 16;
  if ((compatible & 4) && fatBytes >= (65525 + 2) * 4 - bps) return 32;
  return 0;
}

// The first sector of an exFAT root folder: a volume label entry (or an empty one), then the
// allocation bitmap and up-case table entries, as formatters write them.
bool IsExfatRootStart(const uint8_t* s, uint32_t bps) {
  static const uint8_t kZero[15] = {};
  if (bps < 96 || (s[0] != 0x83 && s[0] != 0x03)) return false;
  return s[32] == 0x81 && std::memcmp(s + 33, kZero, 15) == 0 && s[64] == 0x82;
}

// A FAT12/16 root right behind the second FAT, or FAT32's first cluster there.
bool RootFollowsFats(IStorageDevice* device, uint64_t sector, uint32_t bps) {
  std::vector<uint8_t> root(bps);
  return sector <= uint64_t(INT64_MAX) && device->ReadSectors(int64_t(sector), root.data(), 1) == 1 &&
         ReadsAsFolder(root.data(), bps);
}

FoundVolume VolumeFrom(int fs, uint32_t partitionType, uint64_t start, uint32_t evidence, uint64_t scanned) {
  FoundVolume v;
  v.fileSystem = fs;
  v.partitionType = partitionType ? partitionType : FsTypeToPartitionType(fs);
  v.start = start;
  v.evidence = evidence;
  v.scanned = scanned;
  return v;
}

}  // namespace

// FAT copies: the first sector of each FAT start met near the volume's start is kept; a
// later FAT start with the same bytes is the second copy, one FAT further on.
class VolumeFinder::FatStarts {
 public:
  FatStarts(IStorageDevice* device, uint32_t bps) : m_device(device), m_bps(bps) {}

  // The device sector s at p; true with *out when it is the second copy of a kept start.
  bool Look(const uint8_t* p, uint64_t s, FatCopies* out) {
    const int compatible = VolumeFinder::FatStartBits(p, m_bps);
    if (!compatible) return false;
    for (const Kept& k : m_kept) {
      if (std::memcmp(k.bytes.data(), p, m_bps) != 0) continue;
      int bits = FatBitsBySize((s - k.sector) * m_bps, compatible & k.compatible, m_bps);
      if (bits == 0 || !RootFollows(s + (s - k.sector))) continue;
      *out = {k.sector, s, bits};
      return true;
    }
    if (s >= 1 && s <= kMaxReservedSectors && m_kept.size() < kMaxKept) {
      try {
        m_kept.push_back({s, compatible, std::vector<uint8_t>(p, p + m_bps)});
      } catch (const std::bad_alloc&) {
      }
    }
    return false;
  }

 private:
  // The FATs of a volume formatted over by another one often stay: they count only where
  // the root folder still follows them (FAT12 and FAT16 keep it right behind the second FAT;
  // FAT32 in its first cluster there).
  bool RootFollows(uint64_t sector) { return RootFollowsFats(m_device, sector, m_bps); }

  static const size_t kMaxKept = 16;
  struct Kept {
    uint64_t sector;
    int compatible;
    std::vector<uint8_t> bytes;
  };
  IStorageDevice* m_device;
  uint32_t m_bps;
  std::vector<Kept> m_kept;
};

int VolumeFinder::FatStartBits(const uint8_t* p, uint32_t sectorSize) {
  if (!p || sectorSize < 8) return 0;
  // Cluster 0 holds the media byte (0xF0 or 0xF8 to 0xFE) over set bits, cluster 1 an end
  // mark; a sector of 0xFF (erased flash) is no FAT.
  const uint8_t media = p[0];
  if (!(media == 0xF0 || (media >= 0xF8 && media <= 0xFE)) || p[1] != 0xFF || p[2] != 0xFF) return 0;
  int bits = 1;  // FAT12: 0xFF8 and 0xFFF in three bytes
  // FAT16 and FAT32 keep the clean-shutdown and error flags in cluster 1's top bits.
  if ((p[3] | 0xC0) == 0xFF) bits |= 2;
  const uint32_t e1 = kbytes::Le32(p + 4) & 0x0FFFFFFFu;
  if ((p[3] & 0x0F) == 0x0F && (e1 | 0x0C000000u) == 0x0FFFFFFFu) bits |= 4;
  return bits;
}

VolumeFinder::VolumeFinder(IStorageDevice* device) : m_device(device), m_ntfs(new CNTFS(device)) {}

VolumeFinder::~VolumeFinder() = default;

int VolumeFinder::SectorBytes(uint32_t* bytes) {
  int clusterBytes = 0, sectorBytes = 0;
  if (!m_device || m_device->GetClusterInfo(&clusterBytes, &sectorBytes) != 0) return RC_MISSING;
  if (sectorBytes <= 0 || !kbytes::IsPowerOfTwo(uint64_t(sectorBytes)) || sectorBytes > 65536) return RC_MISSING;
  *bytes = uint32_t(sectorBytes);
  return RC_OK;
}

bool VolumeFinder::Percent(int event, int p) {
  if (!m_sink) return false;
  int& base = m_base ? *m_base : m_ownBase;
  if (p < base) p = base;
  base = p;
  return m_sink->Notify(event, p, 0, nullptr) != 0;
}

bool VolumeFinder::IsFatDotEntries(const uint8_t* sector) {
  return sector && std::memcmp(sector, ".       ", 8) == 0 && std::memcmp(sector + 32, "..      ", 8) == 0;
}

bool VolumeFinder::IsExfatUpcase(const uint8_t* sector, uint32_t sectorSize) {
  if (!sector || sectorSize < 32) return false;
  if (sectorSize > 128 && layout::ExfatUpcaseTableStarts(sector, size_t(sectorSize))) return true;
  for (uint32_t off = 0; off + 32 <= sectorSize; off += 32)
    if (!layout::ExfatEntryTypeKnown(sector[off])) return false;
  return true;
}

bool VolumeFinder::IsMftRecord(const uint8_t* record) {
  std::u16string name;
  uint64_t parent = 0;
  return record && m_ntfs->ValidateRecord(record) == RC_OK &&
         m_ntfs->GetFileName(record, name, &parent, nullptr, nullptr) == RC_OK && IsName(name, "$MFT");
}

void VolumeFinder::RecordDot(const uint8_t* sector, uint64_t at, uint32_t bps, uint32_t len) {
  if (!m_dotsWhole) return;
  if (m_dots.size() >= kMaxDots) {
    m_dotsWhole = false;
    return;
  }
  if (len == 0) len = bps;
  layout::FatDirEntry dot;
  if (!layout::DecodeFatDirEntry(sector, len, &dot)) return;
  m_dots.push_back({int64_t(at * bps), dot.firstClusterLow, dot.firstClusterHigh, fat::IsDotPair(sector, len)});
}

// ---------------------------------------------------------------------------------------
// Boot records

int VolumeFinder::FindBootRecords(FoundVolume* out) {
  uint32_t bps = 0;
  uint64_t size = 0;
  if (!out || SectorBytes(&bps) != RC_OK || bps < 512) return RC_MISSING;
  std::vector<uint8_t> sector(bps);
  if (m_device->ReadSectors(0, sector.data(), 1) != 1) return RC_READ_FAILED;
  // The volume's own boot record, by the tests the device listing has always asked.
  uint32_t type = 0, spc = 0;
  IDevice* device = m_device->GetDevice();
  if (device && DetectBootRecord(sector.data(), device, bps, &type, &spc)) {
    *out = VolumeFrom(type == PT_FAT12 ? FS_FAT16 : PartitionTypeToFsType(type), type, 0, VE_BOOT_SECTOR, 0);
    out->geometry.bytesPerSector = bps;
    out->geometry.sectorsPerCluster = spc;
    return RC_OK;
  }
  // Where formatters leave the copy: NTFS in the volume's last sector, FAT32 at sector 6,
  // exFAT at the head of its backup boot region, sector 12. A copy counts when the checker
  // confirms it for a volume that begins here and the volume's own structures agree.
  if (m_device->GetSize(&size) != 0 || size / bps < 2) return RC_MISSING;
  const uint64_t total = size / bps;
  ICheckDBR* checker = nullptr;
  int rc = RC_MISSING;
  for (uint64_t at : {total - 1, uint64_t(6), uint64_t(12)}) {
    if (at == 0 || at >= total || m_device->ReadSectors(int64_t(at), sector.data(), 1) != 1 ||
        !layout::HasBootSectorSignature(sector.data(), sector.size()))
      continue;
    // Made only for a sector that looks like a boot sector: few volumes have one there.
    if (!checker && !(checker = CreateCheckDBR())) return RC_NO_MEMORY;
    BackupVolume hit;
    int64_t length = 0;
    hit.fileSystem = CheckBackupBootSector(checker, m_device, sector.data(), bps, at, nullptr, &hit.start,
                                           &length, nullptr);
    if (hit.fileSystem == FS_NONE || hit.start != 0) continue;
    hit.boot = sector;
    if (!BackupVolumeAgrees(m_device, hit, bps)) continue;
    *out = VolumeFrom(hit.fileSystem, 0, 0, VE_BACKUP_BOOT, 0);
    out->sectors = length > 0 ? uint64_t(length) : 0;
    out->bootCopy = at;
    out->bootCopySectors = CopySectors(hit.fileSystem);
    out->geometry.bytesPerSector = bps;
    const int bytes = checker->GetClusterSize();
    if (bytes > 0 && uint32_t(bytes) % bps == 0) out->geometry.sectorsPerCluster = uint32_t(bytes) / bps;
    rc = RC_OK;
    break;
  }
  if (checker) checker->Release();
  return rc;
}

int VolumeFinder::SearchBootSector(uint64_t* sector, int* fileSystem) {
  if (!sector || !fileSystem) return RC_BAD_ARGUMENT;
  uint32_t bps = 0;
  uint64_t size = 0;
  if (SectorBytes(&bps) != RC_OK) return RC_MISSING;
  // Sectors past the device's end are not asked for: their absence is no failed read.
  const uint64_t searched = m_device->GetSize(&size) == 0 && size / bps < kBootSearchSectors ? size / bps : kBootSearchSectors;
  std::vector<uint8_t> buf;
  try {
    buf.resize(size_t(kSearchBatch) * bps);
  } catch (const std::bad_alloc&) {
    return RC_NO_MEMORY;
  }
  ICheckDBR* checker = CreateCheckDBR();
  if (!checker) return RC_MISSING;
  Percent(NE_PERCENT, 2);
  bool found = false;
  uint64_t lba = 0, badStep = 1, advance = 0;
  int code = 0;
  BackupVolume backup;
  std::set<uint64_t> backupStarts;
  uint64_t limit = searched;
  for (uint64_t first = 0; first < limit && !found; first += advance) {
    uint32_t want = uint32_t(limit - first < kSearchBatch ? limit - first : kSearchBatch);
    uint32_t got = ReadPastBadSectors(m_device, first, buf.data(), want, want, &badStep, &advance, &m_readFailures);
    for (uint32_t i = 0; i < got && first + i < limit; ++i) {
      int64_t length = 0;
      uint64_t at = first + i;
      // No quality output: only a boot record whose structures confirm it is taken, so a
      // stray copy of a boot sector does not decide where the volume began.
      const uint8_t* s = buf.data() + size_t(i) * bps;
      code = checker->Check(m_device, s, int(bps), uint32_t(at), uint32_t(at >> 32), &length, nullptr);
      if (code == FS_NONE) {
        // A volume whose boot sector is destroyed (a stick formatted without a partition
        // table, its first sector overwritten) still has the backup copy its formatter
        // wrote, which names where the volume begins. A stick partitioned and formatted
        // again keeps the old volume's backup and FAT starts too: the copy counts only
        // where the volume's own root folder agrees, and where no confirmed boot sector of
        // another volume lies inside it outside its files (decided below).
        uint64_t start = 0;
        int fs = CheckBackupBootSector(checker, m_device, s, bps, at, &backupStarts, &start, &length, nullptr);
        if (fs == FS_NONE) continue;
        backupStarts.insert(start);
        BackupVolume hit;
        hit.found = true;
        hit.start = start;
        hit.copy = at;
        hit.end = length > 0 && uint64_t(length) <= UINT64_MAX - start ? start + uint64_t(length) : start + 1;
        hit.fileSystem = fs;
        hit.boot.assign(s, s + bps);
        if (!BackupVolumeAgrees(m_device, hit, bps)) continue;
        // A later backup inside the first one's reserved sectors or FATs replaced it.
        if (backup.found && !(start > backup.start && start < DataAreaStart(backup))) continue;
        backup = std::move(hit);
        if (backup.end < limit) limit = backup.end;
        continue;
      }
      // The HFS+ header is volume byte 1024; the volume, and its block 0, start before it.
      uint64_t index = code == FS_HFSP ? HfsHeaderSectorIndex(bps) : 0;
      if (at < index) continue;
      lba = at - index;
      found = true;
      break;
    }
  }
  checker->Release();
  Percent(NE_PERCENT, 4);
  // A volume that its own boot sector confirms wins over an older one that only a backup
  // describes, unless that older one still holds the place as one of its files.
  m_lastBootCopy = 0;
  if (backup.found && (!found || BackupVolumeHolds(m_device, backup, lba, bps))) {
    found = true;
    lba = backup.start;
    code = backup.fileSystem;
    m_lastBootCopy = backup.copy - backup.start;
  }
  if (!found) return RC_MISSING;
  *sector = lba;
  *fileSystem = code;
  return RC_OK;
}

// ---------------------------------------------------------------------------------------
// Contents

int VolumeFinder::SearchVolumeContent(FoundVolume* out) {
  if (!out) return RC_BAD_ARGUMENT;
  uint32_t bps = 0;
  uint64_t size = 0;
  if (SectorBytes(&bps) != RC_OK || m_device->GetSize(&size) != 0) return RC_MISSING;
  uint64_t total = size / bps;
  uint32_t overlap = HfsEvidence::Overlap(bps);
  std::vector<uint8_t> buf;
  try {
    buf.resize((size_t(kBatchSectors) + overlap) * bps);
  } catch (const std::bad_alloc&) {
    return RC_NO_MEMORY;
  }
  int fileRecords = 0, dotEntries = 0;
  HfsEvidence hfs(bps);
  FatStarts fats(m_device, bps);
  m_dots.clear();
  m_dotsUpTo = 0;
  m_dotsWhole = true;
  m_copies = FatCopies();
  // The search over every volume, which Volume Recovery makes next, takes what this one reads.
  m_all.reset();
  if (StartAll() == RC_NO_MEMORY) return RC_NO_MEMORY;
  auto decide = [&](int fs, uint32_t evidence, uint64_t at) {
    *out = VolumeFrom(fs, 0, 0, evidence, at);
    return RC_OK;
  };
  uint64_t badStep = 1, advance = 0;
  for (uint64_t start = 0; start < total; start += advance) {
    uint32_t main = uint32_t(total - start < kBatchSectors ? total - start : kBatchSectors);
    uint32_t want = uint32_t(total - start < uint64_t(main) + overlap ? total - start : uint64_t(main) + overlap);
    int64_t failures = m_readFailures;
    uint32_t got = ReadPastBadSectors(m_device, start, buf.data(), main, want, &badStep, &advance, &m_readFailures);
    // Folders behind a sector not read are not all known: the FAT reader reads them again.
    if (m_readFailures != failures || got < main) m_dotsWhole = false;
    if (m_readFailures == failures && got == want && want >= main + std::min<uint64_t>(AllOverlap(bps), total - start - main))
      FeedAll(buf.data(), start, main, got);
    uint32_t usable = got < main ? got : main;
    for (uint32_t i = 0; i < usable; ++i) {
      if (i % 50 == 0 && Percent(NE_FS_DETECT, int((start + i) * 100 / total))) return RC_WRONG_FS;
      const uint8_t* s = buf.data() + size_t(i) * bps;
      int fs = 0;
      uint32_t evidence = 0;
      FatCopies copies;
      if (layout::IsNtfsFileRecordSignature(s, bps)) {
        if (++fileRecords >= 6) fs = FS_NTFS, evidence = VE_MFT_RECORDS;
      } else if (IsFatDotEntries(s)) {
        RecordDot(s, start + i, bps);
        if (++dotEntries >= 3) fs = FS_FAT32, evidence = VE_FAT_FOLDERS;
      } else if (fats.Look(s, start + i, &copies)) {
        // Both copies of a FAT near the start: FAT12 and FAT16 by their entry width.
        fs = copies.bits == 32 ? FS_FAT32 : FS_FAT16;
        evidence = VE_FAT_COPIES;
      } else if (IsExfatUpcase(s, bps)) {
        fs = FS_EXFAT, evidence = VE_EXFAT_ENTRIES;
      } else {
        hfs.Look(s, size_t(got - i) * bps, start + i);
      }
      if (m_dotsWhole) m_dotsUpTo = start + i + 1;
      if (fs) {
        int rc = decide(fs, evidence, start);
        if (evidence == VE_FAT_COPIES) {
          m_copies = copies;
          FatLayoutFromCopies(copies, &out->geometry);
        }
        return rc;
      }
      if (hfs.Decides(start + i, fileRecords || dotEntries)) return decide(FS_HFSP, VE_HFS_CATALOG, start);
    }
  }
  if (hfs.Seen()) return decide(FS_HFSP, VE_HFS_CATALOG, total);
  // One or two folder clusters, and nothing else any volume left: a FAT volume whose FATs
  // are gone.
  if (dotEntries > 0) return decide(FS_FAT32, VE_FAT_FOLDERS, total);
  return RC_WRONG_FS;
}

int VolumeFinder::SearchStretchContent(FoundVolume* out) {
  if (!out) return RC_BAD_ARGUMENT;
  uint32_t bps = 0;
  uint64_t size = 0;
  if (SectorBytes(&bps) != RC_OK || m_device->GetSize(&size) != 0) return RC_MISSING;
  uint64_t total = size / bps;
  uint64_t half = total / 2;
  // Records are read in device sectors: the record size must be a whole number of them.
  NtfsBootInfo geometry{bps, 1, bps, bps < 1024 ? 1024u : bps, total, 0};
  m_ntfs->SetVolumeInfo(u"", bps, 1);
  if (m_ntfs->SetBootInfo(geometry, bps) != RC_OK) return RC_WRONG_FS;
  uint32_t spr = m_ntfs->SectorsPerRecord();
  uint32_t overlap = std::max(spr, HfsEvidence::Overlap(bps));
  std::vector<uint8_t> buf, record(m_ntfs->RecordBytes());
  try {
    buf.resize((size_t(kBatchSectors) + overlap) * bps);
  } catch (const std::bad_alloc&) {
    return RC_NO_MEMORY;
  }
  HfsEvidence hfs(bps);
  FatStarts fats(m_device, bps);
  bool recordsSeen = false;
  m_dots.clear();
  m_dotsUpTo = 0;
  m_dotsWhole = true;
  m_copies = FatCopies();
  m_all.reset();
  if (StartAll() == RC_NO_MEMORY) return RC_NO_MEMORY;
  auto decide = [&](int fs, uint64_t start, uint32_t evidence) {
    *out = VolumeFrom(fs, 0, start, evidence, half);
    return RC_OK;
  };
  uint64_t badStep = 1, advance = 0;
  for (uint64_t start = 0; start < half; start += advance) {
    uint64_t left = total - start;
    uint32_t main = uint32_t(half - start < kBatchSectors ? half - start : kBatchSectors);
    uint32_t want = uint32_t(left < uint64_t(main) + overlap ? left : uint64_t(main) + overlap);
    int64_t failures = m_readFailures;
    uint32_t got = ReadPastBadSectors(m_device, start, buf.data(), main, want, &badStep, &advance, &m_readFailures);
    if (m_readFailures != failures || got < main) m_dotsWhole = false;
    if (m_readFailures == failures && got == want && want >= main + std::min<uint64_t>(AllOverlap(bps), left - main))
      FeedAll(buf.data(), start, main, got);
    uint32_t usable = got < main ? got : main;
    for (uint32_t i = 0; i < usable; ++i) {
      if (i % 50 == 0 && Percent(NE_PERCENT, int(start * 100 / (total + half)))) return RC_WRONG_FS;
      const uint8_t* s = buf.data() + size_t(i) * bps;
      if (IsFatDotEntries(s)) {
        RecordDot(s, start + i, bps);
        if (m_dotsWhole) m_dotsUpTo = start + i + 1;
        return decide(FS_FAT32, 0, VE_FAT_FOLDERS);
      }
      if (m_dotsWhole) m_dotsUpTo = start + i + 1;
      FatCopies copies;
      if (fats.Look(s, start + i, &copies)) {
        int rc = decide(copies.bits == 32 ? FS_FAT32 : FS_FAT16, 0, VE_FAT_COPIES);
        m_copies = copies;
        FatLayoutFromCopies(copies, &out->geometry);
        return rc;
      }
      if (layout::IsNtfsFileRecordSignature(s, bps) && i + spr <= got) {
        recordsSeen = true;
        std::memcpy(record.data(), s, record.size());
        uint32_t c = 0;
        uint64_t base = 0;
        if (m_ntfs->ApplyFixup(record.data()) == RC_OK && IsMftRecord(record.data()) &&
            ConfirmMftBase(m_device, *m_ntfs, record.data(), start + i, &c, &base) == RC_OK) {
          int rc = decide(FS_NTFS, base, VE_MFT_RECORDS);
          out->geometry.bytesPerSector = bps;
          out->geometry.sectorsPerCluster = c;
          return rc;
        }
        continue;
      }
      if (IsExfatUpcase(s, bps)) return decide(FS_EXFAT, 0, VE_EXFAT_ENTRIES);
      hfs.Look(s, size_t(got - i) * bps, start + i);
      if (hfs.Decides(start + i, recordsSeen)) break;
    }
    if (hfs.Decides(start + (usable ? usable - 1 : 0), recordsSeen)) break;
  }
  // Nothing tells where such a volume began: it is taken to begin with the area.
  if (hfs.Seen()) return decide(FS_HFSP, 0, VE_HFS_CATALOG);
  return RC_WRONG_FS;
}

// ---------------------------------------------------------------------------------------

int VolumeFinder::Find(FindScope scope, FindArea area, std::vector<FoundVolume>* out) {
  if (!out) return RC_BAD_ARGUMENT;
  out->clear();
  if (!m_device) return RC_MISSING;
  if (scope == FindScope::kAll) return FindAll(area, out);
  FoundVolume v;
  int rc = RC_MISSING;
  if (scope == FindScope::kBootRecords) {
    rc = FindBootRecords(&v);
  } else if (area == FindArea::kStretch) {
    uint64_t at = 0;
    int fs = 0;
    rc = SearchBootSector(&at, &fs);
    if (rc == RC_OK) {
      v = VolumeFrom(fs, 0, at, m_lastBootCopy ? VE_BACKUP_BOOT : VE_BOOT_SECTOR, kBatchSectors);
      v.bootCopy = m_lastBootCopy;
      v.bootCopySectors = m_lastBootCopy ? CopySectors(fs) : 0;
    } else if (rc != RC_NO_MEMORY) {
      rc = SearchStretchContent(&v);
    }
  } else {
    // A partition or drive-letter volume: the volume begins at its first sector.
    rc = FindBootRecords(&v);
    if (rc != RC_OK && rc != RC_NO_MEMORY) rc = SearchVolumeContent(&v);
  }
  if (rc == RC_OK) {
    try {
      out->push_back(v);
    } catch (const std::bad_alloc&) {
      return RC_NO_MEMORY;
    }
    return RC_OK;
  }
  return rc == RC_MISSING || rc == RC_WRONG_FS ? RC_OK : rc;
}

// ---------------------------------------------------------------------------------------
// The FAT reader's folder vote

void VolumeFinder::TakeFolders(const std::vector<DotSector>& dots, bool whole) {
  uint32_t bps = 0;
  uint64_t size = 0;
  if (SectorBytes(&bps) != RC_OK || m_device->GetSize(&size) != 0) return;
  const uint64_t total = size / bps;
  if (m_dotsWhole && m_dotsUpTo >= total) return;  // read here already
  m_dots.clear();
  m_dotsWhole = true;
  for (const DotSector& d : dots) {
    // The vote reads device sectors: a "." cluster begins at one.
    if (d.offset < 0 || uint64_t(d.offset) % bps != 0) continue;
    RecordDot(d.head, uint64_t(d.offset) / bps, bps, sizeof d.head);
  }
  if (!whole) m_dotsWhole = false;
  m_dotsUpTo = total;
}

void VolumeFinder::VoteByFolders(bool fat32, bool passOverFirstNine,
                                 const std::function<int(int64_t, int64_t)>& progress, FolderVote* out) {
  *out = FolderVote();
  uint32_t bps = 0;
  uint64_t size = 0;
  if (SectorBytes(&bps) != RC_OK || bps < 512 || m_device->GetSize(&size) != 0 || size == 0 ||
      size > uint64_t(INT64_MAX))
    return;
  const uint64_t total = size / bps;
  // Every consecutive pair of "." clusters proposes a cluster size c and a data start s;
  // the proposal most pairs agree on wins (the later one on a tie), so that one stray copy
  // of a directory inside a file cannot decide.
  std::map<std::pair<int64_t, int64_t>, std::pair<int64_t, int64_t>> votes;  // (c,s) -> (count, last)
  int64_t px = -1, pi = 0, order = 0;
  auto take = [&](const Dot& d) {
    if (!d.strict) return;
    ++out->dotClusters;
    if (passOverFirstNine && out->dotClusters < 10) return;
    int64_t i = fat32 ? int64_t(((uint32_t(d.high) << 16) | d.low) & 0x0FFFFFFFu) : int64_t(d.low);
    if (i < 2) return;
    if (px >= 0 && i != pi) {
      int64_t dy = d.offset - px, dj = i - pi;
      if (dj > 0 && dy % dj == 0) {
        int64_t c = dy / dj;
        int64_t s = px - (pi - 2) * c;
        if (c >= 512 && c <= 0x10000 && kbytes::IsPowerOfTwo(uint64_t(c)) && s > 0 && s == d.offset - (i - 2) * c) {
          // A device of crafted folder clusters could propose a new layout with every pair:
          // past a bound only layouts already proposed gather votes.
          auto it = votes.find({c, s});
          if (it == votes.end() && votes.size() < kMaxFolderVotes)
            it = votes.emplace(std::make_pair(c, s), std::make_pair(int64_t(0), int64_t(0))).first;
          if (it != votes.end()) {
            it->second.first++;
            it->second.second = order++;
          }
        }
      }
    }
    px = d.offset;
    pi = i;
  };
  // The folders an earlier content search met, as far as it read every sector.
  uint64_t from = 0;
  if (m_dotsWhole && m_dotsUpTo <= total) {
    for (const Dot& d : m_dots) take(d);
    from = m_dotsUpTo;
  }
  std::vector<uint8_t> buf;
  const uint32_t batch = std::max<uint32_t>(1, std::min<uint32_t>(kBatchSectors, (8u << 20) / bps));
  try {
    buf.resize(size_t(batch) * bps);
  } catch (const std::bad_alloc&) {
    return;
  }
  for (uint64_t first = from; first < total;) {
    uint32_t want = uint32_t(std::min<uint64_t>(batch, total - first));
    int got = m_device->ReadSectors(int64_t(first), buf.data(), want);
    if (got < 0) got = 0;
    if (uint32_t(got) > want) got = int(want);
    for (uint32_t i = 0; i < want; ++i) {
      const uint64_t at = first + i;
      if (progress && progress(int64_t(at * bps), int64_t(size)) != 0) {
        out->stopped = true;
        return;
      }
      const uint8_t* s = buf.data() + size_t(i) * bps;
      // Past a short read every sector is asked for alone, so that a bad one costs itself only.
      if (i >= uint32_t(got) && m_device->ReadSectors(int64_t(at), buf.data() + size_t(i) * bps, 1) != 1) {
        ++out->readFailures;
        continue;
      }
      if (!IsFatDotEntries(s)) continue;
      layout::FatDirEntry dot;
      if (!layout::DecodeFatDirEntry(s, bps, &dot)) continue;
      take({int64_t(at * bps), dot.firstClusterLow, dot.firstClusterHigh, fat::IsDotPair(s, bps)});
    }
    first += want;
  }
  if (votes.empty()) return;
  auto best = votes.begin();
  for (auto it = votes.begin(); it != votes.end(); ++it)
    if (it->second.first > best->second.first ||
        (it->second.first == best->second.first && it->second.second > best->second.second))
      best = it;
  out->found = true;
  out->clusterBytes = best->first.first;
  out->dataStart = best->first.second;
}

// ---------------------------------------------------------------------------------------
// The layout of a FAT volume by its FATs

namespace {

// The next cluster that a FAT entry names, read from the first FAT at fatOffset bytes; false
// when it cannot be read.
bool FatNext(IStorageDevice* device, uint64_t fatOffset, uint32_t bps, int bits, uint32_t cluster, uint32_t* next,
             std::map<uint64_t, std::vector<uint8_t>>* cache) {
  const uint64_t byte = bits == 12 ? uint64_t(cluster) * 3 / 2 : uint64_t(cluster) * uint64_t(bits / 8);
  uint8_t e[4] = {};
  for (uint64_t k = 0; k < uint64_t(bits == 12 ? 2 : bits / 8); ++k) {
    const uint64_t at = fatOffset + byte + k, sector = at / bps;
    auto it = cache->find(sector);
    if (it == cache->end()) {
      if (cache->size() > 256) cache->clear();
      std::vector<uint8_t> buf(bps);
      if (sector > uint64_t(INT64_MAX) || device->ReadSectors(int64_t(sector), buf.data(), 1) != 1) return false;
      it = cache->emplace(sector, std::move(buf)).first;
    }
    e[k] = it->second[size_t(at % bps)];
  }
  if (bits == 12) {
    const uint32_t v = uint32_t(e[0]) | uint32_t(e[1]) << 8;
    *next = cluster & 1 ? v >> 4 : v & 0x0FFF;
  } else {
    *next = bits == 16 ? kbytes::Le16(e) : kbytes::Le32(e) & 0x0FFFFFFFu;
  }
  return true;
}

}  // namespace

bool VolumeFinder::FatLayoutFromCopies(const FatCopies& copies, FoundGeometry* out) {
  uint32_t bps = 0;
  uint64_t size = 0;
  if (!out || copies.bits == 0 || copies.second <= copies.first || SectorBytes(&bps) != RC_OK ||
      m_device->GetSize(&size) != 0)
    return false;
  const int bits = copies.bits;
  const uint64_t fatOffset = copies.first * bps, fatBytes = (copies.second - copies.first) * bps;
  const uint64_t entries = bits == 12 ? fatBytes * 2 / 3 : fatBytes / uint64_t(bits / 8);
  const uint64_t afterFats = copies.second * bps + fatBytes;
  if (entries < 3 || afterFats >= size) return false;
  const uint64_t eoc = bits == 12 ? 0xFF8 : bits == 16 ? 0xFFF8 : 0x0FFFFFF8;
  std::map<uint64_t, std::vector<uint8_t>> fatCache;
  // The fixed root of FAT12 and FAT16 holds 512 entries on disks; floppies and small cards
  // keep fewer.
  const uint32_t rootChoices16[] = {512, 224, 112, 1024, 256};
  const uint32_t rootChoices32[] = {0};
  const uint32_t* choices = bits == 32 ? rootChoices32 : rootChoices16;
  const size_t nChoices = bits == 32 ? 1 : 5;
  int bestScore = -1;
  for (size_t r = 0; r < nChoices; ++r) {
    const uint32_t rootEntries = choices[r];
    const uint64_t rootBytes = (uint64_t(rootEntries) * 32 + bps - 1) / bps * bps;
    const uint64_t data = afterFats + rootBytes;
    if (data >= size) continue;
    // The smallest cluster whose count the FAT has room for: formatters size the FAT for
    // the clusters, so half that cluster would want twice the FAT.
    uint64_t c = std::max<uint64_t>(512, bps);
    while (c <= 0x10000 && (size - data) / c > entries - 2) c <<= 1;
    if (c > 0x10000) continue;
    // The root folder: FAT12/16's fixed area, FAT32's first cluster.
    std::vector<uint8_t> root(size_t(bits == 32 ? c : rootBytes));
    const uint64_t rootAt = bits == 32 ? data : afterFats;
    if (root.empty() || m_device->ReadSectors(int64_t(rootAt / bps), root.data(), uint32_t(root.size() / bps)) !=
                            int(root.size() / bps))
      continue;
    // Each folder the root names begins with "." naming its own cluster, and each file's
    // chain holds the clusters its size needs.
    int agree = 0, disagree = 0;
    for (size_t at = 0; at + 32 <= root.size() && agree + disagree < 16; at += 32) {
      const uint8_t* e = root.data() + at;
      if (e[0] == 0) break;
      layout::FatDirEntry d;
      if (e[0] == fat::kDeletedMark || e[11] == fat::kAttrLongName || (e[11] & fat::kAttrVolume) ||
          !layout::DecodeFatDirEntry(e, 32, &d) || layout::FatDotName(d.name) != 0)
        continue;
      const uint32_t first = d.FirstCluster(bits == 32);
      if (first < 2 || first - 2 >= entries - 2) continue;
      if (d.attributes & fat::kAttrDirectory) {
        std::vector<uint8_t> head(bps);
        const uint64_t at2 = data + uint64_t(first - 2) * c;
        layout::FatDirEntry dot;
        bool ok = at2 < size && m_device->ReadSectors(int64_t(at2 / bps), head.data(), 1) == 1 &&
                  fat::IsDotPair(head.data(), bps) && layout::DecodeFatDirEntry(head.data(), bps, &dot) &&
                  dot.FirstCluster(bits == 32) == first;
        ok ? ++agree : ++disagree;
      } else if (d.fileSize > 0) {
        const uint64_t need = (uint64_t(d.fileSize) + c - 1) / c;
        // A chain longer than any test needs tells no more; one longer than the FAT is none.
        if (need > std::min<uint64_t>(entries - 2, kMaxChainChecked)) continue;
        uint64_t n = 1;
        uint32_t k = first, next = 0;
        bool read = true;
        while (n <= need && (read = FatNext(m_device, fatOffset, bps, bits, k, &next, &fatCache)) && next >= 2 &&
               next < eoc && next - 2 < entries - 2) {
          k = next;
          ++n;
        }
        if (!read) continue;
        n == need && next >= eoc ? ++agree : ++disagree;
      }
    }
    const int score = disagree ? -1 : agree;
    if (score <= bestScore) continue;
    bestScore = score;
    FoundGeometry g;
    g.bytesPerSector = bps;
    g.sectorsPerCluster = uint32_t(c / bps);
    g.fatBits = bits;
    g.numFats = 2;
    g.fatOffset = fatOffset;
    g.fatBytes = fatBytes;
    g.rootEntries = rootEntries;
    g.rootCluster = bits == 32 ? 2 : 0;
    g.dataOffset = data;
    *out = g;
  }
  return bestScore >= 0;
}

bool VolumeFinder::FatLayout(int bits, FoundGeometry* out) {
  const auto width = [](int b) { return b == 32 ? 32 : 16; };
  if (m_copies.bits && width(m_copies.bits) == width(bits)) return FatLayoutFromCopies(m_copies, out);
  uint32_t bps = 0;
  uint64_t size = 0;
  if (!out || SectorBytes(&bps) != RC_OK || m_device->GetSize(&size) != 0) return false;
  // Both copies lie within the reserved sectors' reach and two of the largest FATs the
  // device's clusters could want, read no further than 1 GiB.
  const uint64_t total = size / bps;
  const uint64_t maxFat = (total + 2) * (width(bits) / 8) / bps + 1;
  const uint64_t limit = std::min<uint64_t>({total, kMaxReservedSectors + 2 * maxFat + 1, (uint64_t(1) << 30) / bps});
  FatStarts fats(m_device, bps);
  std::vector<uint8_t> buf(size_t(kBatchSectors) * bps);
  uint64_t badStep = 1, advance = 0;
  for (uint64_t start = 0; start < limit; start += advance) {
    const uint32_t want = uint32_t(std::min<uint64_t>(kBatchSectors, limit - start));
    const uint32_t got = ReadPastBadSectors(m_device, start, buf.data(), want, want, &badStep, &advance, &m_readFailures);
    for (uint32_t i = 0; i < got; ++i) {
      FatCopies copies;
      if (fats.Look(buf.data() + size_t(i) * bps, start + i, &copies) && width(copies.bits) == width(bits))
        return FatLayoutFromCopies(copies, out);
    }
  }
  return false;
}

// ---------------------------------------------------------------------------------------
// Every volume

namespace {

// The layout a FAT boot sector (or its copy) gives its volume.
void FatGeometryOf(const uint8_t* boot, uint32_t bps, FoundGeometry* g) {
  layout::FatBootSector b;
  if (!layout::DecodeFatBootSector(boot, bps, &b) || b.bytesPerSector == 0) return;
  const int kind = layout::FatKind(b);
  if (kind == 0) return;
  g->bytesPerSector = b.bytesPerSector;
  g->sectorsPerCluster = b.sectorsPerCluster;
  g->fatBits = kind;
  g->numFats = b.numFats;
  g->fatOffset = uint64_t(b.reservedSectors) * b.bytesPerSector;
  g->fatBytes = uint64_t(b.FatSize()) * b.bytesPerSector;
  g->rootEntries = kind == 32 ? 0 : b.rootEntries;
  g->rootCluster = kind == 32 ? b.fat32.rootCluster : 0;
  const uint64_t rootBytes = (uint64_t(g->rootEntries) * 32 + b.bytesPerSector - 1) / b.bytesPerSector * b.bytesPerSector;
  g->dataOffset = g->fatOffset + uint64_t(g->numFats) * g->fatBytes + rootBytes;
}

// Where a volume ends as far as known: its length, else where the next one begins, but not
// before the first cluster its evidence places.
uint64_t KnownEnd(const std::vector<FoundVolume>& v, size_t i, uint64_t total) {
  if (v[i].sectors) return v[i].start + v[i].sectors;
  const uint32_t bps = v[i].geometry.bytesPerSector;
  uint64_t end = total;
  for (size_t j = i + 1; j < v.size(); ++j)
    if (v[j].start > v[i].start) {
      end = v[j].start;
      break;
    }
  if (bps && v[i].geometry.dataOffset) end = std::max(end, v[i].start + v[i].geometry.dataOffset / bps + 1);
  return std::min(end, total);
}

}  // namespace

// What every sector of the device tells of the volumes on it, gathered batch by batch from the
// device's start: by the search over every volume, or by a content search that reads the
// device from its start on its way, so that the search over every volume goes on from where
// that one stopped instead of reading the device again.
struct VolumeFinder::AllPass {
  explicit AllPass(uint32_t sectorBytes) : bps(sectorBytes), hfs(sectorBytes) {}
  ~AllPass() {
    if (checker) checker->Release();
  }
  struct Kept {
    uint64_t sector;
    int compatible;
    std::vector<uint8_t> bytes;
  };
  uint32_t bps;
  uint32_t spr = 0;
  uint64_t total = 0;
  uint64_t upTo = 0;     // every sector before it has been looked at, or passed over unread
  int64_t failures = 0;  // reads of the pass that failed
  ICheckDBR* checker = nullptr;
  std::vector<uint8_t> record;
  std::vector<FoundVolume> found;
  std::vector<Kept> fatStarts;
  std::vector<FatCopies> fats;
  std::vector<Dot> dots;
  std::vector<uint64_t> upcases, exfatRoots;
  std::set<uint64_t> backupStarts, mftBases;
  std::map<uint64_t, std::vector<uint8_t>> backupBoots;  // start -> the copy a volume was found by
  HfsEvidence hfs;
  std::vector<uint64_t> records;  // sectors that open with "FILE"
  bool recordsWhole = true;
};

void VolumeFinder::KeepRecordSector(AllPass* p, uint64_t at) {
  if (!p->recordsWhole) return;
  if (p->records.size() >= kMaxRecordSectors) {
    p->recordsWhole = false;
    return;
  }
  try {
    p->records.push_back(at);
  } catch (const std::bad_alloc&) {
    p->recordsWhole = false;
  }
}

int VolumeFinder::StartAll() {
  uint32_t bps = 0;
  uint64_t size = 0;
  if (SectorBytes(&bps) != RC_OK || bps < 512 || m_device->GetSize(&size) != 0) return RC_MISSING;
  const uint64_t total = size / bps;
  NtfsBootInfo ntfsGeometry{bps, 1, bps, bps < 1024 ? 1024u : bps, total, 0};
  m_ntfs->SetVolumeInfo(u"", bps, 1);
  if (m_ntfs->SetBootInfo(ntfsGeometry, bps) != RC_OK) return RC_MISSING;
  std::unique_ptr<AllPass> pass(new (std::nothrow) AllPass(bps));
  if (!pass || !(pass->checker = CreateCheckDBR())) return RC_NO_MEMORY;
  pass->total = total;
  pass->spr = m_ntfs->SectorsPerRecord();
  try {
    pass->record.resize(m_ntfs->RecordBytes());
  } catch (const std::bad_alloc&) {
    return RC_NO_MEMORY;
  }
  m_all = std::move(pass);
  return RC_OK;
}

uint32_t VolumeFinder::AllOverlap(uint32_t bps) const {
  return std::max(m_ntfs->SectorsPerRecord(), HfsEvidence::Overlap(bps));
}

void VolumeFinder::FeedAll(const uint8_t* buf, uint64_t start, uint32_t usable, uint32_t got) {
  AllPass* p = m_all.get();
  if (!p || start != p->upTo) return;
  if (m_tap) m_tap(buf, start, usable, got);
  const uint32_t bps = p->bps;
  const uint64_t total = p->total;
  // A volume met twice (its boot sector and its records, two copies of its boot sector) is
  // one volume with more evidence.
  auto add = [p](const FoundVolume& v) {
    for (FoundVolume& f : p->found) {
      if (f.fileSystem != v.fileSystem || f.start != v.start || f.startKnown != v.startKnown) continue;
      if (!(f.evidence & VE_BOOT_SECTOR) && (v.evidence & VE_BOOT_SECTOR)) {
        const uint32_t evidence = f.evidence | v.evidence;
        f = v;
        f.evidence = evidence;
      } else {
        f.evidence |= v.evidence;
        if (!f.sectors) f.sectors = v.sectors;
        if (!f.geometry.sectorsPerCluster) f.geometry.sectorsPerCluster = v.geometry.sectorsPerCluster;
      }
      return;
    }
    if (p->found.size() < 4096) p->found.push_back(v);
  };
  ICheckDBR* checker = p->checker;
  for (uint32_t i = 0; i < usable; ++i) {
    const uint64_t at = start + i;
    const uint8_t* s = buf + size_t(i) * bps;
    int64_t length = 0;
    int code = checker->Check(m_device, s, int(bps), uint32_t(at), uint32_t(at >> 32), &length, nullptr);
    if (code != FS_NONE) {
      const uint64_t index = code == FS_HFSP ? HfsHeaderSectorIndex(bps) : 0;
      if (at < index) continue;
      FoundVolume v = VolumeFrom(code, 0, at - index, VE_BOOT_SECTOR, total);
      v.sectors = length > 0 ? uint64_t(length) : 0;
      v.geometry.bytesPerSector = bps;
      if (checker->GetClusterSize() > 0) v.geometry.sectorsPerCluster = uint32_t(checker->GetClusterSize()) / bps;
      if (code == FS_FAT16 || code == FS_FAT32) FatGeometryOf(s, bps, &v.geometry);
      add(v);
      continue;
    }
    uint64_t from = 0;
    int fs = CheckBackupBootSector(checker, m_device, s, bps, at, &p->backupStarts, &from, &length, nullptr);
    if (fs != FS_NONE) {
      p->backupStarts.insert(from);
      BackupVolume hit;
      hit.fileSystem = fs;
      hit.start = from;
      hit.boot.assign(s, s + bps);
      if (!BackupVolumeAgrees(m_device, hit, bps)) continue;
      FoundVolume v = VolumeFrom(fs, 0, from, VE_BACKUP_BOOT, total);
      v.sectors = length > 0 ? uint64_t(length) : 0;
      v.bootCopy = at - from;
      v.bootCopySectors = CopySectors(fs);
      v.geometry.bytesPerSector = bps;
      if (checker->GetClusterSize() > 0) v.geometry.sectorsPerCluster = uint32_t(checker->GetClusterSize()) / bps;
      if (fs == FS_FAT32) FatGeometryOf(s, bps, &v.geometry);
      add(v);
      p->backupBoots[from] = hit.boot;
      continue;
    }
    if (IsFatDotEntries(s)) {
      layout::FatDirEntry dot;
      if (p->dots.size() < kMaxDots && layout::DecodeFatDirEntry(s, bps, &dot))
        p->dots.push_back({int64_t(at * bps), dot.firstClusterLow, dot.firstClusterHigh, fat::IsDotPair(s, bps)});
    } else if (int compatible = FatStartBits(s, bps)) {
      bool paired = false;
      for (const AllPass::Kept& k : p->fatStarts) {
        if (std::memcmp(k.bytes.data(), s, bps) != 0) continue;
        int bits = FatBitsBySize((at - k.sector) * bps, compatible & k.compatible, bps);
        if (bits == 0) continue;
        if (p->fats.size() < kMaxFatStarts) p->fats.push_back({k.sector, at, bits});
        paired = true;
        break;
      }
      if (!paired && p->fatStarts.size() < kMaxFatStarts)
        p->fatStarts.push_back({at, compatible, std::vector<uint8_t>(s, s + bps)});
    } else if (layout::IsNtfsFileRecordSignature(s, bps) && (KeepRecordSector(p, at), i + p->spr <= got)) {
      std::memcpy(p->record.data(), s, p->record.size());
      uint32_t c = 0;
      uint64_t base = 0;
      if (m_ntfs->ApplyFixup(p->record.data()) == RC_OK && IsMftRecord(p->record.data()) &&
          ConfirmMftBase(m_device, *m_ntfs, p->record.data(), at, &c, &base) == RC_OK &&
          p->mftBases.insert(base).second) {
        FoundVolume v = VolumeFrom(FS_NTFS, 0, base, VE_MFT_RECORDS, total);
        v.geometry.bytesPerSector = bps;
        v.geometry.sectorsPerCluster = c;
        add(v);
      }
    } else if (layout::ExfatUpcaseTableStarts(s, bps)) {
      if (p->upcases.size() < 1024) p->upcases.push_back(at);
    } else if (IsExfatRootStart(s, bps)) {
      if (p->exfatRoots.size() < 1024) p->exfatRoots.push_back(at);
    } else {
      p->hfs.Look(s, size_t(got - i) * bps, at);
    }
  }
  p->upTo = start + usable;
}

int VolumeFinder::FindAll(FindArea, std::vector<FoundVolume>* out) {
  // Where a content search has already read the device from its start, the pass goes on
  // from there.
  if (!m_all) {
    int rc = StartAll();
    if (rc != RC_OK) return rc;
  }
  AllPass& pass = *m_all;
  const uint32_t bps = pass.bps;
  const uint64_t total = pass.total;
  const uint32_t overlap = AllOverlap(bps);
  std::vector<uint8_t> buf;
  try {
    buf.resize((size_t(kBatchSectors) + overlap) * bps);
  } catch (const std::bad_alloc&) {
    return RC_NO_MEMORY;
  }
  uint64_t badStep = 1, advance = 0;
  bool stopped = false;
  for (uint64_t start = pass.upTo; start < total; start += advance) {
    if (Percent(NE_PERCENT, int(start * 100 / total))) {
      stopped = true;
      break;
    }
    const uint32_t main = uint32_t(std::min<uint64_t>(kBatchSectors, total - start));
    const uint32_t want = uint32_t(std::min<uint64_t>(uint64_t(main) + overlap, total - start));
    const int64_t failures = m_readFailures;
    const uint32_t got = ReadPastBadSectors(m_device, start, buf.data(), main, want, &badStep, &advance, &m_readFailures);
    pass.failures += m_readFailures - failures;
    FeedAll(buf.data(), start, std::min(got, main), got);
    // Sectors passed over unread tell nothing.
    pass.upTo = start + advance;
  }
  // The NTFS reader of a volume read here reads only these sectors.
  m_recordsWhole = !stopped && pass.failures == 0 && pass.recordsWhole;
  m_records = std::move(pass.records);
  if (!m_recordsWhole) m_records.clear();
  // The FAT reader of a volume at the device's start takes its folders from here.
  m_dots = pass.dots;
  m_dotsUpTo = total;
  m_dotsWhole = !stopped && pass.failures == 0 && pass.dots.size() < kMaxDots;
  const uint64_t size = total * bps;
  std::vector<FoundVolume> found = std::move(pass.found);
  const std::vector<FatCopies> fats = std::move(pass.fats);
  const std::vector<uint64_t> upcases = std::move(pass.upcases), exfatRoots = std::move(pass.exfatRoots);
  const std::map<uint64_t, std::vector<uint8_t>> backupBoots = std::move(pass.backupBoots);
  const std::vector<Dot> dots = std::move(pass.dots);
  const HfsEvidence hfs = pass.hfs;
  m_all.reset();
  std::sort(found.begin(), found.end(), [](const FoundVolume& a, const FoundVolume& b) { return a.start < b.start; });
  // Evidence that lies inside a volume found by its boot sector is that volume's; what lies
  // elsewhere is a volume of its own, whose reserved sectors are not known.
  auto inside = [&](int fsMask, uint64_t sector) -> FoundVolume* {
    for (size_t i = 0; i < found.size(); ++i)
      if ((found[i].fileSystem & fsMask) && found[i].startKnown && found[i].start <= sector &&
          sector < KnownEnd(found, i, total))
        return &found[i];
    return nullptr;
  };
  std::vector<FoundVolume> more;
  for (const FatCopies& c : fats) {
    const int fs = c.bits == 32 ? FS_FAT32 : FS_FAT16;
    // An exFAT FAT opens as a FAT32 one does: in an exFAT volume it is that volume's own (or
    // an earlier exFAT's, whose reader is the same).
    if (inside(FS_EXFAT, c.first)) continue;
    bool placed = false;
    for (FoundVolume& f : found)
      if (f.fileSystem == fs && f.startKnown && f.geometry.bytesPerSector &&
          f.start + f.geometry.fatOffset / bps == c.first) {
        f.evidence |= VE_FAT_COPIES;
        placed = true;
      }
    if (placed) continue;
    FoundVolume v = VolumeFrom(fs, 0, c.first, VE_FAT_COPIES, total);
    v.startKnown = false;
    v.geometry.bytesPerSector = bps;
    v.geometry.fatBits = c.bits;
    v.geometry.numFats = 2;
    v.geometry.fatBytes = (c.second - c.first) * bps;
    if (c.bits == 32) v.geometry.dataOffset = 2 * v.geometry.fatBytes;
    more.push_back(v);
  }
  // The folder clusters of each FAT data area agree on its cluster size and start.
  for (bool fat32 : {true, false}) {
    std::map<std::pair<int64_t, int64_t>, int> areas;
    int64_t px = -1, pi = 0;
    for (const Dot& d : dots) {
      if (!d.strict) continue;
      const int64_t k = fat32 ? int64_t(((uint32_t(d.high) << 16) | d.low) & 0x0FFFFFFFu) : int64_t(d.low);
      if (k < 2) continue;
      if (px >= 0 && k > pi && (d.offset - px) % (k - pi) == 0) {
        const int64_t c = (d.offset - px) / (k - pi), s0 = px - (pi - 2) * c;
        if (c >= 512 && c <= 0x10000 && kbytes::IsPowerOfTwo(uint64_t(c)) && s0 > 0) ++areas[{c, s0}];
      }
      px = d.offset;
      pi = k;
    }
    std::vector<std::pair<std::pair<int64_t, int64_t>, int>> weighed(areas.begin(), areas.end());
    if (weighed.size() > kMaxFolderAreas) {
      // The areas most pairs agree on, then in the order of the map again.
      std::stable_sort(weighed.begin(), weighed.end(),
                       [](const auto& a, const auto& b) { return a.second > b.second; });
      weighed.resize(kMaxFolderAreas);
      std::sort(weighed.begin(), weighed.end());
    }
    for (const auto& a : weighed) {
      const uint64_t dataAt = uint64_t(a.first.second);
      // Where folder entries alone speak, the cluster count the data area holds tells FAT16
      // from FAT32 (their "." entries read alike while clusters stay below 65536).
      const uint64_t clusters = dataAt < size ? (size - dataAt) / uint64_t(a.first.first) : 0;
      if (fat32 != (clusters >= 65525)) continue;
      bool placed = false;
      for (std::vector<FoundVolume>* list : {&found, &more})
        for (FoundVolume& f : *list)
          if ((f.fileSystem == FS_FAT16 || f.fileSystem == FS_FAT32) && f.geometry.dataOffset &&
              f.start * bps + f.geometry.dataOffset == dataAt) {
            f.evidence |= VE_FAT_FOLDERS;
            if (!f.geometry.sectorsPerCluster) f.geometry.sectorsPerCluster = uint32_t(a.first.first / bps);
            placed = true;
          }
      if (placed) continue;
      bool seen = false;
      for (const FoundVolume& f : more) seen = seen || ((f.evidence & VE_FAT_FOLDERS) && f.start * bps == dataAt);
      if (seen || dataAt % bps != 0) continue;
      FoundVolume v = VolumeFrom(fat32 ? FS_FAT32 : FS_FAT16, 0, dataAt / bps, VE_FAT_FOLDERS, total);
      v.startKnown = false;
      v.geometry.bytesPerSector = bps;
      v.geometry.sectorsPerCluster = uint32_t(a.first.first / bps);
      more.push_back(v);
    }
  }
  // The root folder of an exFAT volume (its label, allocation bitmap and up-case table entries)
  // inside a volume of another kind: an exFAT volume that one was formatted over, read from
  // where that one begins (quick formats keep a partition's start).
  for (uint64_t r : exfatRoots) {
    FoundVolume* f = inside(~0, r);
    if (!f || f->fileSystem == FS_EXFAT) continue;
    bool seen = false;
    for (const FoundVolume& m : more) seen = seen || (m.fileSystem == FS_EXFAT && m.start == f->start);
    if (seen) continue;
    FoundVolume v = VolumeFrom(FS_EXFAT, 0, f->start, VE_EXFAT_ENTRIES, total);
    v.startKnown = false;
    v.geometry.bytesPerSector = bps;
    more.push_back(v);
  }
  for (uint64_t u : upcases) {
    // NTFS keeps an up-case table that begins the same way.
    if (FoundVolume* f = inside(~0, u)) {
      if (f->fileSystem == FS_EXFAT) f->evidence |= VE_EXFAT_ENTRIES;
      continue;
    }
    FoundVolume v = VolumeFrom(FS_EXFAT, 0, u, VE_EXFAT_ENTRIES, total);
    v.startKnown = false;
    more.push_back(v);
    break;  // one table a volume; the later ones tell nothing more without their boot sector
  }
  if (hfs.Seen()) {
    if (FoundVolume* f = inside(FS_HFSP, hfs.First())) {
      f->evidence |= VE_HFS_CATALOG;
    } else {
      FoundVolume v = VolumeFrom(FS_HFSP, 0, hfs.First(), VE_HFS_CATALOG, total);
      v.startKnown = false;
      more.push_back(v);
    }
  }
  found.insert(found.end(), more.begin(), more.end());
  std::stable_sort(found.begin(), found.end(),
                   [](const FoundVolume& a, const FoundVolume& b) { return a.start < b.start; });
  // A volume whose own first sector no longer confirms it, lying where one that its boot
  // sector confirms lies now, was formatted over: it is an older one.
  for (size_t i = 0; i < found.size(); ++i) {
    found[i].present = true;
    if (found[i].evidence & VE_BOOT_SECTOR) continue;
    const uint64_t end = KnownEnd(found, i, total);
    auto copy = backupBoots.find(found[i].start);
    for (size_t j = 0; j < found.size(); ++j) {
      if (j == i || !(found[j].evidence & VE_BOOT_SECTOR) || found[j].start >= end ||
          found[i].start >= KnownEnd(found, j, total))
        continue;
      // A volume image kept as a file of the volume is no volume formatted over it.
      if ((found[i].evidence & VE_BACKUP_BOOT) && copy != backupBoots.end()) {
        BackupVolume v;
        v.fileSystem = found[i].fileSystem;
        v.start = found[i].start;
        v.boot = copy->second;
        if (BackupVolumeHolds(m_device, v, found[j].start, bps)) continue;
      }
      found[i].present = false;
    }
  }
  try {
    *out = std::move(found);
  } catch (const std::bad_alloc&) {
    return RC_NO_MEMORY;
  }
  return RC_OK;
}

// ---------------------------------------------------------------------------------------

bool ReadFixedRecord(IStorageDevice* device, const CNTFS& ntfs, uint64_t sector, uint8_t* out) {
  uint32_t spr = ntfs.SectorsPerRecord();
  if (!device || !out || spr == 0 || sector > uint64_t(INT64_MAX)) return false;
  if (device->ReadSectors(int64_t(sector), out, spr) != int(spr)) return false;
  return ntfs.ApplyFixup(out) == RC_OK && ntfs.ValidateRecord(out) == RC_OK;
}

int ConfirmMftBase(IStorageDevice* device, const CNTFS& ntfs, const uint8_t* record, uint64_t s,
                   uint32_t* sectorsPerCluster, uint64_t* base) {
  if (!device || !record || !sectorsPerCluster || !base) return RC_BAD_ARGUMENT;
  std::u16string name;
  uint64_t parent = 0;
  if (ntfs.GetFileName(record, name, &parent, nullptr, nullptr) != RC_OK || !IsName(name, "$MFT"))
    return RC_CORRUPT_RECORD;
  uint32_t c = 0;
  uint64_t lcn = 0;
  if (!DataStart(ntfs, record, &c, &lcn)) return RC_MISSING;
  if (lcn > s / c) return RC_MISSING;  // the volume would start before the device
  uint64_t start = s - lcn * c;
  uint32_t bytes = ntfs.RecordBytes();
  std::vector<uint8_t> other(bytes);
  bool confirmed = false;
  // Record 1 follows record 0; its runs name the mirror, which holds a second record 0.
  uint64_t spr = ntfs.SectorsPerRecord();
  if (s <= UINT64_MAX - spr && ReadFixedRecord(device, ntfs, s + spr, other.data())) {
    std::u16string n1;
    uint32_t c1 = 0;
    uint64_t mirror = 0;
    if (ntfs.GetFileName(other.data(), n1, &parent, nullptr, nullptr) == RC_OK &&
        IsName(n1, "$MFTMirr") && DataStart(ntfs, other.data(), &c1, &mirror) && c1 == c &&
        mirror <= (UINT64_MAX - start) / c) {
      uint64_t at = start + mirror * c;
      std::u16string n0;
      uint32_t c0 = 0;
      uint64_t lcn0 = 0;
      if (at != s && ReadFixedRecord(device, ntfs, at, other.data()) &&
          ntfs.GetFileName(other.data(), n0, &parent, nullptr, nullptr) == RC_OK &&
          IsName(n0, "$MFT") && DataStart(ntfs, other.data(), &c0, &lcn0) && c0 == c && lcn0 == lcn)
        confirmed = true;
    }
  }
  if (!confirmed && start <= uint64_t(INT64_MAX)) {
    std::vector<uint8_t> boot(ntfs.BytesPerSector() < 512 ? 512 : ntfs.BytesPerSector());
    NtfsBootInfo info;
    if (device->ReadSectors(int64_t(start), boot.data(), 1) == 1 &&
        ParseNtfsBootSector(boot.data(), boot.size(), &info) == RC_OK && info.mftLcn == lcn &&
        info.clusterBytes == uint64_t(c) * ntfs.BytesPerSector())
      confirmed = true;
  }
  if (!confirmed) return RC_MISSING;
  *sectorsPerCluster = c;
  *base = start;
  return RC_OK;
}

}  // namespace vfind

int FindVolumes(IStorageDevice* device, FindScope scope, FindArea area, std::vector<FoundVolume>* out) {
  if (!device || !out) return RC_BAD_ARGUMENT;
  vfind::VolumeFinder finder(device);
  return finder.Find(scope, area, out);
}

IStorageDevice* OpenFoundVolume(IStorageDevice* device, const FoundVolume& volume) {
  int clusterBytes = 0, sectorBytes = 0;
  if (!device || (volume.start == 0 && volume.bootCopySectors == 0) ||
      device->GetClusterInfo(&clusterBytes, &sectorBytes) != 0 || sectorBytes <= 0)
    return nullptr;
  CVolumeView* view = new (std::nothrow) CVolumeView(device, volume.start, uint32_t(sectorBytes));
  if (view && volume.bootCopySectors) view->SetBootCopy(volume.bootCopy, volume.bootCopySectors);
  return view;
}

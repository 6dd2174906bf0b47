// Record-level NTFS decoding: geometry, fixup, attribute walk, names, dates, mapping pairs.
#include "filesystems/ntfs/ntfs.h"

#include <cstring>

#include "common/inc/bytes.h"
#include "common/inc/istoragedevice.h"
#include "common/inc/kestrum_types.h"
#include "common/layout/ntfs_attribute.h"
#include "common/layout/ntfs_boot.h"
#include "common/layout/ntfs_file_name.h"
#include "common/layout/ntfs_fixup.h"
#include "common/timeconv.h"

using kbytes::Fits;

namespace {

// Accepted type codes are the multiples of 0x10 from 0x10 through 0x100, plus 0x1000;
// ValidateRecord refuses a record holding any other.
bool IsKnownType(uint32_t t) {
  return (t >= 0x10 && t <= 0x100 && (t & 0xF) == 0) || t == 0x1000;
}

// Preference among the names of one record: Win32 names first, then POSIX, the 8.3 DOS
// alias last, so that a file comes back under the name its owner gave it.
int NamespaceRank(uint8_t ns) {
  switch (ns) {
    case 1:
    case 3:
      return 3;
    case 0:
      return 2;
    default:
      return 1;
  }
}

// A creation time must name a day of the calendar. FILETIME values with the top bit set
// name none: the system's own conversion refuses them, and no file system writes them.
bool IsCalendarDate(uint64_t filetime) {
  if (filetime >> 63) return false;
  CalendarDate d;
  // The value is split into its low and high 32-bit halves; a year of 0, or a month or day out of
  // range, counts as no date.
  FileTimeToDate(uint32_t(filetime), uint32_t(filetime >> 32), &d);
  return d.year != 0 && d.month >= 1 && d.month <= 12 && d.day >= 1 && d.day <= 31;
}

}  // namespace

// Both layout steps must pass, or RC_WRONG_FS comes back with out untouched. Sizes come from the
// validated geometry; total sectors and the MFT cluster come from the decoded sector.
int ParseNtfsBootSector(const uint8_t* boot, size_t len, NtfsBootInfo* out) {
  if (!boot || !out) return RC_BAD_ARGUMENT;
  layout::NtfsBootSector b;
  layout::NtfsBootGeometry g;
  if (!layout::DecodeNtfsBootSector(boot, len, &b) || !layout::NtfsBootSectorValid(b, &g)) return RC_WRONG_FS;
  out->bytesPerSector = g.bytesPerSector;
  out->sectorsPerCluster = g.sectorsPerCluster;
  out->clusterBytes = g.clusterBytes;
  out->recordBytes = g.recordBytes;
  out->totalSectors = b.totalSectors;
  out->mftLcn = b.mftLcn;
  return RC_OK;
}

// Starts from 512-byte sectors and 1024-byte records. The device's sector size replaces 512 only
// when it is a power of two, and its cluster size is taken when positive. Sectors per cluster stay
// 0 until SetVolumeInfo or SetBootInfo runs.
CNTFS::CNTFS(IStorageDevice* device)
    : m_device(device),
      m_bytesPerSector(512),
      m_clusterBytes(0),
      m_sectorsPerCluster(0),
      m_baseSector(0),
      m_recordBytes(1024),
      m_totalClusters(0) {
  m_rootName[0] = 0;
  if (m_device) {
    int clusterBytes = 0, sectorBytes = 0;
    if (m_device->GetClusterInfo(&clusterBytes, &sectorBytes) == 0) {
      if (sectorBytes > 0 && kbytes::IsPowerOfTwo(uint64_t(sectorBytes)))
        m_bytesPerSector = uint32_t(sectorBytes);
      if (clusterBytes > 0) m_clusterBytes = uint32_t(clusterBytes);
    }
  }
}

CNTFS::~CNTFS() {}

int CNTFS::SetVolumeInfo(const char16_t* rootName, uint32_t bytesPerSector,
                         uint32_t sectorsPerCluster) {
  if (!rootName) return RC_BAD_ARGUMENT;
  // Sizes are checked before the name is copied, so a refused call leaves the name unchanged;
  // record size and cluster count are never touched here.
  if (!kbytes::IsPowerOfTwo(bytesPerSector) || !kbytes::IsPowerOfTwo(sectorsPerCluster))
    return RC_WRONG_FS;
  size_t i = 0;
  for (; rootName[i] && i + 1 < sizeof m_rootName / sizeof m_rootName[0]; ++i)
    m_rootName[i] = rootName[i];
  m_rootName[i] = 0;
  m_bytesPerSector = bytesPerSector;
  m_sectorsPerCluster = sectorsPerCluster;
  m_clusterBytes = bytesPerSector * sectorsPerCluster;
  return RC_OK;
}

int CNTFS::SetBootInfo(const NtfsBootInfo& boot, uint32_t deviceSectorBytes) {
  uint32_t d = deviceSectorBytes;
  if (!kbytes::IsPowerOfTwo(d)) return RC_WRONG_FS;
  // Example: 4096-byte clusters on 512-byte sectors give 8 sectors per cluster, while 6144-byte
  // clusters on 4096-byte sectors are refused as not a whole multiple.
  if (boot.clusterBytes < d || boot.clusterBytes % d) return RC_WRONG_FS;
  // A record smaller than a device sector (1 KiB records on 4 KiB sectors) cannot be
  // addressed by sector; such a volume is refused rather than misread.
  if (boot.recordBytes < d || boot.recordBytes % d) return RC_WRONG_FS;
  m_bytesPerSector = d;
  m_sectorsPerCluster = boot.clusterBytes / d;
  m_clusterBytes = boot.clusterBytes;
  m_recordBytes = boot.recordBytes;
  // The cluster count divides by the boot sector's own sectors per cluster, not by d: 1,000,000
  // sectors at 8 per cluster give 125,000 clusters, the bound that DecodeMappingPairs checks runs
  // against.
  m_totalClusters = boot.totalSectors / boot.sectorsPerCluster;
  return RC_OK;
}

bool CNTFS::ReadRecordHeader(const uint8_t* record, layout::NtfsFileRecordHeader* header) const {
  return record && header && layout::ReadNtfsFileRecordHeader(record, m_recordBytes, header);
}

// The update sequence array stands in for the last two bytes of each sector, so a record read from
// disk needs this before its attributes are walked.
int CNTFS::ApplyFixup(uint8_t* record) const { return ApplyBlockFixup(record, m_recordBytes); }

int CNTFS::ApplyBlockFixup(uint8_t* block, uint32_t size) {
  if (!block) return RC_BAD_ARGUMENT;
  return layout::NtfsApplyFixup(block, size) ? RC_OK : RC_CORRUPT_RECORD;
}

// Works as an iterator. A cursor of 0 starts at the record's first attribute, and each call
// returning 1 fills a and moves the cursor past that attribute. A return of 0 means the end marker
// was reached, and anything else is an error. Offsets stored in a count from the record's start.
int CNTFS::NextAttribute(const uint8_t* record, uint32_t* cursor, NtfsAttr* a) const {
  if (!record || !cursor || !a) return RC_BAD_ARGUMENT;
  uint16_t first = 0;
  size_t end = 0;
  if (!layout::ReadNtfsAttributeBounds(record, m_recordBytes, &first, &end)) return RC_CORRUPT_RECORD;
  uint32_t limit = uint32_t(end);
  uint32_t off = *cursor ? *cursor : first;
  if (off > limit) return RC_CORRUPT_RECORD;
  layout::NtfsAttributeHeader at;
  if (!layout::DecodeNtfsAttributeHeader(record + off, limit - off, &at)) return RC_CORRUPT_RECORD;
  if (at.isEnd) return 0;
  a->offset = off;
  a->type = at.type;
  a->length = at.length;
  a->nonResident = at.nonResident;
  a->nameLength = at.nameLength;
  a->nameOffset = at.nameOffset;
  a->flags = at.flags;
  a->valueOffset = a->valueLength = 0;
  a->lowestVcn = a->highestVcn = a->allocatedSize = a->dataSize = 0;
  a->pairsOffset = a->pairsLength = 0;
  if (!a->nonResident) {
    a->valueOffset = off + at.valueOffset;
    a->valueLength = at.valueLength;
  } else {
    a->lowestVcn = at.lowestVcn;
    a->highestVcn = at.highestVcn;
    a->pairsOffset = off + at.mappingPairsOffset;
    // pairsLength runs to the attribute's end, padding included; DecodeMappingPairs stops at the
    // zero header byte.
    a->pairsLength = at.length - at.mappingPairsOffset;
    a->allocatedSize = at.allocatedSize;
    a->dataSize = at.dataSize;
  }
  *cursor = off + at.length;
  return 1;
}

int CNTFS::FindUnnamed(const uint8_t* record, uint32_t type, NtfsAttr* attr) const {
  if (!record || !attr) return RC_BAD_ARGUMENT;
  uint32_t cursor = 0;
  int rc;
  while ((rc = NextAttribute(record, &cursor, attr)) == 1)
    if (attr->type == type && attr->nameLength == 0) return RC_OK;
  return rc == 0 ? RC_MISSING : rc;
}

// Checks run in order: a FILE header, an allocated size equal to m_recordBytes, and the update
// sequence count for that size. Next, the first attribute offset must lie past the sequence array,
// be 8-byte aligned and leave 4 bytes to spare. Then every attribute type must be known, and the
// walk must end cleanly.
int CNTFS::ValidateRecord(const uint8_t* record) const {
  if (!record) return RC_BAD_ARGUMENT;
  layout::NtfsFileRecordHeader h;
  if (!ReadRecordHeader(record, &h) || !h.isFile) return RC_CORRUPT_RECORD;
  if (h.bytesAllocated != m_recordBytes) return RC_CORRUPT_RECORD;
  if (h.usaCount != layout::NtfsUpdateSequenceCount(m_recordBytes)) return RC_CORRUPT_RECORD;
  uint32_t first = h.firstAttributeOffset;
  // Example: usaOffset 48 and usaCount 3 need first to be at least 54, and with the alignment at
  // least 56.
  if (first < uint32_t(h.usaOffset) + 2u * h.usaCount || (first & 7) ||
      !Fits(layout::NtfsAttributesEnd(h, m_recordBytes), first, 4))
    return RC_CORRUPT_RECORD;
  uint32_t cursor = 0;
  NtfsAttr a;
  int seen = 0;
  int rc;
  while ((rc = NextAttribute(record, &cursor, &a)) == 1) {
    if (!IsKnownType(a.type)) return RC_CORRUPT_RECORD;
    // The first attribute must be a resident standard information of at least 48 bytes whose first
    // 8 bytes, the creation time, name a calendar date.
    if (seen == 0) {
      if (a.type != NTFS_AT_STANDARD_INFORMATION || a.nonResident || a.valueLength < 48)
        return RC_CORRUPT_RECORD;
      uint64_t created = 0;
      if (!kbytes::ReadLe64(record, m_recordBytes, a.valueOffset, &created) || !IsCalendarDate(created))
        return RC_CORRUPT_RECORD;
    }
    ++seen;
  }
  // A record with only its standard information is refused: at least one more attribute is needed.
  if (rc != 0 || seen < 2) return RC_CORRUPT_RECORD;
  return RC_OK;
}

int CNTFS::GetFileName(const uint8_t* record, std::u16string& name, uint64_t* parent,
                       bool* isDirectory, uint64_t* dataSize, uint16_t* parentSequence) const {
  return FileNameOf(record, nullptr, name, parent, isDirectory, dataSize, parentSequence);
}

// Validates the record, takes the directory flag from its header, picks the best name and lets
// moreNames raise the pick. It then takes the data size from the first usable unnamed data
// attribute.
int CNTFS::FileNameOf(const uint8_t* record,
                      const std::function<void(std::u16string&, uint64_t*, uint16_t*, int*)>& moreNames,
                      std::u16string& name, uint64_t* parent, bool* isDirectory, uint64_t* dataSize,
                      uint16_t* parentSequence) const {
  if (!record || !parent) return RC_BAD_ARGUMENT;
  if (ValidateRecord(record) != RC_OK) return RC_CORRUPT_RECORD;
  layout::NtfsFileRecordHeader h;
  ReadRecordHeader(record, &h);
  if (isDirectory) *isDirectory = (h.flags & NTFS_RECORD_DIRECTORY) != 0;
  if (dataSize) *dataSize = 0;
  bool haveSize = false;
  int bestRank = 0;
  if (PickFileName(record, name, parent, parentSequence, &bestRank) != RC_OK)
    return RC_CORRUPT_RECORD;
  // moreNames gets the current best rank and may replace name, parent and sequence from elsewhere;
  // a rank still 0 after it means no name at all.
  if (moreNames) moreNames(name, parent, parentSequence, &bestRank);
  uint32_t cursor = 0;
  NtfsAttr a;
  int rc;
  while ((rc = NextAttribute(record, &cursor, &a)) == 1) {
    // Only the first resident or VCN-0 unnamed data attribute sets the size. The walk still runs
    // to the end, so a broken chain fails the call, and dataSize stays 0 when none is found.
    if (a.type == NTFS_AT_DATA && a.nameLength == 0 && !haveSize) {
      // The data size is only valid in the extent that starts at VCN 0.
      if (a.nonResident && a.lowestVcn != 0) continue;
      haveSize = true;
      if (dataSize) *dataSize = a.nonResident ? a.dataSize : a.valueLength;
    }
  }
  if (rc != 0 || bestRank == 0) return RC_CORRUPT_RECORD;
  return RC_OK;
}

// Only resident file name attributes that decode to a non-empty name count. Starting from
// *bestRank lets a caller carry the pick across records.
int CNTFS::PickFileName(const uint8_t* record, std::u16string& name, uint64_t* parent,
                        uint16_t* parentSequence, int* bestRank) const {
  if (!record || !parent || !bestRank) return RC_BAD_ARGUMENT;
  uint32_t cursor = 0;
  NtfsAttr a;
  int rc;
  while ((rc = NextAttribute(record, &cursor, &a)) == 1) {
    if (a.type != NTFS_AT_FILE_NAME || a.nonResident) continue;
    layout::NtfsFileName fn;
    if (!layout::DecodeNtfsFileName(record + a.valueOffset, a.valueLength, &fn) || fn.name.empty())
      continue;
    int rank = NamespaceRank(fn.nameSpace);
    // Ties do not replace, so among names of equal rank the first one seen stays.
    if (rank <= *bestRank) continue;
    *bestRank = rank;
    name = std::move(fn.name);
    *parent = fn.parentRecord;
    if (parentSequence) *parentSequence = fn.parentSequence;
  }
  return rc == 0 ? RC_OK : RC_CORRUPT_RECORD;
}

int CNTFS::GetStandardTimes(const uint8_t* record, uint64_t* creation, uint64_t* lastAccess,
                            uint64_t* modification, uint32_t* attributes) const {
  if (!record) return RC_BAD_ARGUMENT;
  uint32_t cursor = 0;
  NtfsAttr a;
  // Standard information must be the first attribute, resident, with at least 36 bytes so the
  // attribute word at offset 32 can be read.
  if (NextAttribute(record, &cursor, &a) != 1 || a.type != NTFS_AT_STANDARD_INFORMATION ||
      a.nonResident || a.valueLength < 36)
    return RC_CORRUPT_RECORD;
  // Creation, modification, MFT change and access times, then the file attributes.
  kbytes::ByteView v(record + a.valueOffset, a.valueLength);
  uint64_t created = 0, modified = 0, accessed = 0;
  uint32_t attrs = 0;
  if (!v.Le64(0, &created) || !v.Le64(8, &modified) || !v.Le64(24, &accessed) || !v.Le32(32, &attrs))
    return RC_CORRUPT_RECORD;
  if (creation) *creation = created;
  if (modification) *modification = modified;
  if (lastAccess) *lastAccess = accessed;
  if (attributes) *attributes = attrs;
  return RC_OK;
}

// In the header byte, the low nibble gives the bytes of the cluster count and the high nibble the
// bytes of the signed offset delta. Example: 0x21 0x18 0x34 0x56 gives 24 clusters at delta 0x5634
// with entry size 4, and 0x11 0x05 0xF0 gives 5 clusters at delta -16. A zero header ends the list
// with RC_MISSING, and no offset bytes mean a sparse run.
int CNTFS::DecodeRunEntry(const uint8_t* entry, size_t avail, uint8_t* entrySize,
                          int64_t* lcnDelta, uint64_t* clusterCount, bool* sparse) {
  if (!entry || !entrySize || !lcnDelta || !clusterCount || !sparse) return RC_BAD_ARGUMENT;
  if (avail == 0) return RC_CORRUPT_RECORD;
  uint8_t h = entry[0];
  if (h == 0) return RC_MISSING;
  unsigned lenSize = h & 0x0F;
  unsigned offSize = h >> 4;
  if (lenSize == 0 || lenSize > 8 || offSize > 8) return RC_CORRUPT_RECORD;
  size_t size = 1 + lenSize + offSize;
  if (size > avail) return RC_CORRUPT_RECORD;
  uint64_t count = 0;
  for (unsigned i = 0; i < lenSize; ++i) count |= uint64_t(entry[1 + i]) << (8 * i);
  // A zero count is refused, and the cap keeps counts usable in signed sums.
  if (count == 0 || count > uint64_t(INT64_MAX)) return RC_CORRUPT_RECORD;
  uint64_t delta = 0;
  for (unsigned i = 0; i < offSize; ++i) delta |= uint64_t(entry[1 + lenSize + i]) << (8 * i);
  // entry[lenSize + offSize] is the last offset byte; with 8 offset bytes the value already fills
  // 64 bits.
  if (offSize > 0 && offSize < 8 && (entry[lenSize + offSize] & 0x80))
    delta |= ~uint64_t(0) << (8 * offSize);  // sign-extend
  *entrySize = uint8_t(size);
  *clusterCount = count;
  *lcnDelta = int64_t(delta);
  *sparse = offSize == 0;
  return RC_OK;
}

// Deltas add up from LCN 0, and sparse runs go out with LCN -1, leaving the running LCN alone. The
// list ends at a zero header or at the end of the bytes; on an error, out keeps the runs decoded
// so far.
int CNTFS::DecodeMappingPairs(const uint8_t* pairs, size_t length,
                              std::vector<NtfsRun>* out) const {
  if (!pairs || !out) return RC_BAD_ARGUMENT;
  out->clear();
  int64_t lcn = 0;
  uint64_t vcns = 0;
  size_t pos = 0;
  while (pos < length) {
    uint8_t size;
    int64_t delta;
    uint64_t count;
    bool sparse;
    int rc = DecodeRunEntry(pairs + pos, length - pos, &size, &delta, &count, &sparse);
    if (rc == RC_MISSING) break;
    if (rc != RC_OK) return rc;
    pos += size;
    if (count > uint64_t(INT64_MAX) - vcns) return RC_CORRUPT_RECORD;
    vcns += count;
    if (sparse) {
      out->push_back({-1, count});
      continue;
    }
    if ((delta > 0 && lcn > INT64_MAX - delta) || (delta < 0 && lcn < INT64_MIN - delta))
      return RC_CORRUPT_RECORD;
    lcn += delta;
    if (lcn < 0) return RC_CORRUPT_RECORD;
    // When SetBootInfo has set a cluster count, each run must lie inside it.
    if (m_totalClusters && !kbytes::RangeInside(uint64_t(lcn), count, m_totalClusters))
      return RC_CORRUPT_RECORD;
    out->push_back({lcn, count});
  }
  return RC_OK;
}

// Example: LCN 100 at 8 sectors per cluster with base sector 2048 gives 2848, and a product past
// UINT64_MAX gives NTFS_NO_SECTOR. With sectors per cluster at 0, every LCN maps to the base
// sector.
uint64_t CNTFS::ClusterToSector(uint64_t lcn) const {
  if (m_sectorsPerCluster && lcn > (UINT64_MAX - m_baseSector) / m_sectorsPerCluster)
    return NTFS_NO_SECTOR;
  return lcn * m_sectorsPerCluster + m_baseSector;
}

// Runs hold inclusive record ranges. Example: records 0 to 255 starting at sector 6,291,456 with 2
// sectors per record put record 10 at 6,291,476. The guard ends the walk after 2^24 nodes.
uint64_t CNTFS::RecordToSector(const MftRun* runs, uint64_t record) const {
  uint64_t perRecord = SectorsPerRecord();
  size_t guard = 0;
  for (const MftRun* r = runs; r && guard < (1u << 24); r = r->next, ++guard) {
    if (record >= r->firstRecord && record <= r->lastRecord) {
      uint64_t rel = record - r->firstRecord;
      if (perRecord && rel > (UINT64_MAX - r->startSector) / perRecord) return NTFS_NO_SECTOR;
      return r->startSector + rel * perRecord;
    }
  }
  return NTFS_NO_SECTOR;
}

// lba is used as given, without m_baseSector. The byte total must fit in 0x7FFFFFFF for Read, and
// only a seek that lands exactly followed by a read of every byte succeeds. Every failure reports
// RC_BAD_ARGUMENT.
int CNTFS::ReadVolumeSectors(uint64_t lba, uint32_t count, uint8_t* buffer) {
  if (!buffer || !m_device || !m_bytesPerSector) return RC_BAD_ARGUMENT;
  if (lba > uint64_t(INT64_MAX) / m_bytesPerSector) return RC_BAD_ARGUMENT;
  uint64_t bytes = uint64_t(count) * m_bytesPerSector;
  if (bytes > 0x7FFFFFFFu) return RC_BAD_ARGUMENT;
  int64_t pos = int64_t(lba * m_bytesPerSector);
  if (m_device->Seek(pos, 0) != pos) return RC_BAD_ARGUMENT;
  int got = m_device->Read(buffer, uint32_t(bytes));
  return got >= 0 && uint64_t(got) == bytes ? RC_OK : RC_BAD_ARGUMENT;
}

int CNTFS::FreeMftRuns(MftRun* head) {
  if (!head) return RC_BAD_ARGUMENT;
  while (head) {
    MftRun* next = head->next;
    delete head;
    head = next;
  }
  return RC_OK;
}

// Cluster size is the allocated size over all clusters the runs span, holes included: 65,536 bytes
// over 16 clusters is 4096, so 8 sectors of 512. firstLcn is set to the first real run's LCN only
// when the caller passes it in as 0.
int CNTFS::EstimateSectorsPerCluster(const uint8_t* record, uint32_t* sectorsPerCluster,
                                     uint64_t* firstLcn) const {
  if (!record || !sectorsPerCluster) return RC_BAD_ARGUMENT;
  uint32_t cursor = 0;
  NtfsAttr a;
  int rc;
  bool found = false;
  while ((rc = NextAttribute(record, &cursor, &a)) == 1)
    if (a.type == NTFS_AT_DATA) {
      found = true;
      break;
    }
  // Only the first data attribute, named or not, is tried; if it is resident or does not start at
  // VCN 0, no later one is tried.
  if (!found || !a.nonResident || a.lowestVcn != 0) return RC_MISSING;
  std::vector<NtfsRun> runs;
  if (DecodeMappingPairs(record + a.pairsOffset, a.pairsLength, &runs) != RC_OK) return RC_MISSING;
  uint64_t clusters = 0;
  bool haveLcn = false;
  for (const NtfsRun& r : runs) {
    clusters += r.clusters;  // holes occupy VCNs too
    if (r.lcn >= 0 && !haveLcn && firstLcn && *firstLcn == 0) {
      *firstLcn = uint64_t(r.lcn);
      haveLcn = true;
    }
  }
  if (clusters == 0 || m_bytesPerSector == 0) return RC_MISSING;
  if (a.allocatedSize % clusters) return RC_MISSING;
  uint64_t clusterBytes = a.allocatedSize / clusters;
  if (clusterBytes % m_bytesPerSector) return RC_MISSING;
  uint64_t spc = clusterBytes / m_bytesPerSector;
  if (!kbytes::IsPowerOfTwo(spc) || spc > 4096) return RC_MISSING;
  *sectorsPerCluster = uint32_t(spc);
  return RC_OK;
}

// Decodes the unnamed data runs as DecodeMappingPairs does, but without the cluster-count bound,
// so it can run before the volume's size is known. It returns false with no such VCN-0 attribute,
// on a bad entry, or with no runs.
bool CNTFS::UnboundedDataRuns(const uint8_t* record, std::vector<NtfsRun>* runs, NtfsAttr* a) const {
  if (!record || !runs || !a) return false;
  runs->clear();
  if (FindUnnamed(record, NTFS_AT_DATA, a) != RC_OK || !a->nonResident || a->lowestVcn != 0) return false;
  int64_t lcn = 0;
  for (size_t pos = 0; pos < a->pairsLength;) {
    uint8_t size = 0;
    int64_t delta = 0;
    uint64_t count = 0;
    bool sparse = false;
    int rc = DecodeRunEntry(record + a->pairsOffset + pos, a->pairsLength - pos, &size, &delta, &count, &sparse);
    if (rc == RC_MISSING) break;
    if (rc != RC_OK) return false;
    pos += size;
    if (sparse) {
      runs->push_back({-1, count});
      continue;
    }
    if ((delta > 0 && lcn > INT64_MAX - delta) || (delta < 0 && lcn < INT64_MIN - delta)) return false;
    lcn += delta;
    if (lcn < 0) return false;
    runs->push_back({lcn, count});
  }
  return !runs->empty();
}

// Returns 0 whenever the size cannot be pinned down: compressed, encrypted or sparse data, any
// hole, runs that do not reach highestVcn, or a quotient that is not a power of two up to 4096.
uint32_t CNTFS::ExactSectorsPerCluster(const uint8_t* record) const {
  NtfsAttr a;
  std::vector<NtfsRun> runs;
  if (m_bytesPerSector == 0 || !UnboundedDataRuns(record, &runs, &a) ||
      (a.flags & (NTFS_ATTR_COMPRESSED | NTFS_ATTR_ENCRYPTED | NTFS_ATTR_SPARSE)))
    return 0;
  uint64_t clusters = 0;
  for (const NtfsRun& r : runs) {
    if (r.lcn < 0 || r.clusters > UINT64_MAX - clusters) return 0;
    clusters += r.clusters;
  }
  // Runs that stop short of the last VCN leave the rest to extension records: the quotient
  // would then be a multiple of the true size.
  if (clusters == 0 || a.highestVcn != clusters - 1 || a.allocatedSize % clusters) return 0;
  uint64_t clusterBytes = a.allocatedSize / clusters;
  if (clusterBytes % m_bytesPerSector) return 0;
  uint64_t spc = clusterBytes / m_bytesPerSector;
  return kbytes::IsPowerOfTwo(spc) && spc <= 4096 ? uint32_t(spc) : 0;
}


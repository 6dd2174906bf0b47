#include "filesystems/format/ntfsformat.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "common/crashdump.h"
#include "common/inc/bytes.h"
#include "common/inc/idevice.h"
#include "common/inc/ifilemanager.h"
#include "common/inc/inotifysink.h"
#include "common/inc/seams.h"
#include "common/timeconv.h"
#include "filemanager/fileinfo.h"
#include "filesystems/ntfs/ntfs.h"
#include "graphfs/graphfs.h"

namespace {

const uint32_t kBatchSectors = 4096;
// Files leave the graph once more than 1000 records wait. The results tree's answers do
// not end a format scan; only the progress answer does, and the files found are still listed.
const GFS::FeedRules kFeedRules = {1000, GFS::kAnswerIgnored, true, GFS::kResultAsIs};
// Record sectors kept while the geometry is open: 4M sectors is 32 MiB of bookkeeping.
const size_t kMaxPending = size_t(1) << 22;
const uint32_t kLastSystemRecord = 23;
const uint64_t kRefMask = layout::kNtfsReferenceRecordMask;
// The present volume's $Bitmap is kept up to 128 MiB (4 TiB of 4 KiB clusters); past that
// old files are not checked against what it uses.
const uint64_t kMaxPresentBitmap = uint64_t(128) << 20;
// Bytes of the present $Bitmap behind each count of the clusters it uses before them.
const size_t kBitmapBlockBytes = 512;

void ReleaseFile(void* payload, void* user) { GFS::ReleaseFileInfo(payload, user); }

bool KeepNewFolder(void*, void*, int exists) { return exists != 0; }

// Two records under one (record number, name): one with data wins over one listed without
// (an old record whose cluster size is not known, or whose clusters the present volume took,
// against the present file, which may be built last); else the one whose old place still
// exists wins, otherwise the first found stays. The loser is freed here, as the graph keeps
// only one.
bool KeepFile(void* existing, void* incoming, int exists) {
  auto noData = [](void* f) { return (static_cast<IFileInfo*>(f)->GetFlags() & FF_NODATA) != 0; };
  const bool replace = noData(existing) != noData(incoming) ? noData(existing) : exists != 0;
  ReleaseFile(replace ? existing : incoming, nullptr);
  return replace;
}

// The record's own number where NTFS 3.1 keeps it. A record of NTFS 3.0 has its update
// sequence there; its files are still listed under that value, as skipping them would lose
// them, and their parents' references still place them.
uint32_t RecordNumber(const CNTFS& ntfs, const uint8_t* record) {
  layout::NtfsFileRecordHeader h;
  return ntfs.ReadRecordHeader(record, &h) ? h.recordNumber : 0;
}

// Ranges of own data kept to tell which foreign records lie in the volume's files: 4M
// ranges are 64 MiB. Past that, foreign records are listed as they were before.
const size_t kMaxOwnRanges = size_t(1) << 22;
// Extents of $MFTs taken as the volume's own: a $MFT has a few hundred at most, and each
// old one found adds its own. Past this bound a further old $MFT is not taken.
const size_t kMaxOwnExtents = size_t(1) << 16;
// Extension records kept by their base record: a volume of many fragmented files has a few
// per file.
const size_t kMaxExtensions = size_t(1) << 20;
// Copies of one extension record kept: volumes formatted over one another leave a few. Each
// is read whenever a base record asks for that record, so a device of crafted copies could
// otherwise make every base record read all of them.
const size_t kMaxExtensionCopies = 8;

// The runs of a record's unnamed $DATA in clusters, with its allocated size.
bool DataClusterRuns(const CNTFS& ntfs, const uint8_t* record, std::vector<NtfsRun>* runs,
                     uint64_t* allocated) {
  NtfsAttr a;
  if (!ntfs.UnboundedDataRuns(record, runs, &a)) return false;
  *allocated = a.allocatedSize;
  return true;
}

int Log2(uint32_t v) {
  int n = 0;
  while (v > 1) {
    v >>= 1;
    ++n;
  }
  return n;
}

// A file listed for its name, size and dates only: why says whether another file or the
// present volume holds its clusters (FF_OVERWRITTEN) or where they lie is not known.
IFileInfo* WithoutData(const char16_t* name, uint64_t size, uint64_t created, uint64_t modified, uint32_t why) {
  CFileInfo* file = new (std::nothrow) CFileInfo();
  if (!file) return nullptr;
  file->SetName(name);
  file->SetSize(int64_t(size > uint64_t(INT64_MAX) ? 0 : size));
  file->SetTimes(created, modified);
  file->AddFlags(FF_NODATA | why);
  return file;
}

// Calls visit(start sector, sectors) for each run that holds data, encrypted streams' too.
template <typename Visit>
void ForEachDataRun(IFileInfo* file, Visit visit) {
  IRunList* runs = file->GetRunList();
  auto walk = [&](IRunList* list) {
    size_t guard = 0;
    for (const RunList* r = dynamic_cast<RunList*>(list); r && guard < (1u << 24); r = r->m_next, ++guard)
      if (r->m_start != RUN_HOLE && r->m_count) visit(r->m_start, uint64_t(r->m_count));
  };
  if (auto* enc = dynamic_cast<CEncRunList*>(runs)) {
    if (enc->m_first) walk(enc->m_first->runs);
    if (enc->m_second) walk(enc->m_second->runs);
  } else {
    walk(runs);
  }
}

}  // namespace

CNTFSFormat::CNTFSFormat(IStorageDevice* device, IFileManager* manager, CFormat* parent)
    : m_device(device),
      m_ntfs(new CNTFS(device)),
      m_parent(parent),
      m_found(0),
      m_feeder(kFeedRules),
      m_param(nullptr),
      m_sink(nullptr),
      m_recompute(true),
      m_mftSearch(false),
      m_volumeSectors(0),
      m_deviceSectors(0) {
  m_rootName[0] = 0;
  std::memset(m_votes, 0, sizeof m_votes);
  std::memset(m_clusterHistogram, 0, sizeof m_clusterHistogram);
  SetFileManager(manager);
}

CNTFSFormat::~CNTFSFormat() {
  delete m_ntfs;
  delete m_ownParent;
}

int CNTFSFormat::Scan(INotifySink* sink) {
  return RunGuarded("CNTFSFormat::Scan", RC_FAIL, [&] { return ScanVolume(sink); });
}

int CNTFSFormat::AddNodeToManager(const char16_t* folderPath, const char16_t*, void* payload, void* user,
                                  int) {
  return static_cast<CNTFSFormat*>(user)->m_feeder.AddClone(folderPath, payload);
}

int CNTFSFormat::NameRoots(INotifySink* sink) {
  if (!m_feeder.Start(m_pFileManager, AddNodeToManager, nullptr, ReleaseFile, this,
                      m_device ? m_device->GetDevice() : nullptr))
    return RC_MISSING;
  m_feeder.SetRoots(5, -1);
  if (m_pFileManager) m_pFileManager->SetNotifySink(sink);
  return RC_OK;
}

bool CNTFSFormat::ApplyGeometry(uint32_t bytesPerSector, uint32_t sectorsPerCluster,
                                uint32_t recordBytes, uint64_t volumeSectors) {
  if (m_ntfs->SetVolumeInfo(m_rootName, bytesPerSector, sectorsPerCluster) != RC_OK) return false;
  uint64_t clusterBytes = uint64_t(bytesPerSector) * sectorsPerCluster;
  if (clusterBytes > 0xFFFFFFFFull) return false;
  NtfsBootInfo info{bytesPerSector, sectorsPerCluster, uint32_t(clusterBytes), recordBytes,
                    volumeSectors, 0};
  if (m_ntfs->SetBootInfo(info, bytesPerSector) != RC_OK) return false;
  if (m_param) m_param->sectorsPerCluster = int(sectorsPerCluster);
  return true;
}

bool CNTFSFormat::UseClusterSize(uint32_t spc) {
  if (spc == m_ntfs->SectorsPerCluster()) return true;
  const uint32_t bps = m_ntfs->BytesPerSector();
  const uint64_t clusterBytes = uint64_t(bps) * spc;
  if (spc == 0 || clusterBytes > 0xFFFFFFFFull || m_ntfs->SetVolumeInfo(m_rootName, bps, spc) != RC_OK)
    return false;
  NtfsBootInfo info{bps, spc, uint32_t(clusterBytes), m_ntfs->RecordBytes(), m_volumeSectors, 0};
  return m_ntfs->SetBootInfo(info, bps) == RC_OK;
}

void CNTFSFormat::CountSize(uint32_t spc) {
  int slot = Log2(spc);
  if (slot < 13) ++m_clusterHistogram[slot];
}

bool CNTFSFormat::KnownSize(uint32_t spc) const {
  int slot = Log2(spc);
  return slot < 13 && ((m_knownSizes >> slot & 1) || m_clusterHistogram[slot] >= 2);
}

void CNTFSFormat::IndexPresentBitmap() {
  m_presentUsedBefore.clear();
  const size_t blocks = m_presentBitmap.size() / kBitmapBlockBytes + 1;
  try {
    m_presentUsedBefore.resize(blocks + 1);
  } catch (const std::bad_alloc&) {
    m_presentBitmap.clear();
    return;
  }
  uint64_t used = 0;
  for (size_t b = 0; b < blocks; ++b) {
    m_presentUsedBefore[b] = used;
    const size_t end = std::min(m_presentBitmap.size(), (b + 1) * kBitmapBlockBytes);
    for (size_t i = b * kBitmapBlockBytes; i < end; ++i)
      used += uint64_t(__builtin_popcount(m_presentBitmap[i]));
  }
  m_presentUsedBefore[blocks] = used;
}

uint64_t CNTFSFormat::PresentUsedBefore(uint64_t c) const {
  const size_t byte = size_t(c / 8), block = byte / kBitmapBlockBytes;
  uint64_t used = m_presentUsedBefore[block];
  for (size_t i = block * kBitmapBlockBytes; i < byte; ++i)
    used += uint64_t(__builtin_popcount(m_presentBitmap[i]));
  if (c % 8) used += uint64_t(__builtin_popcount(m_presentBitmap[byte] & ((1u << (c % 8)) - 1)));
  return used;
}

bool CNTFSFormat::PresentVolumeUses(IFileInfo* file) const {
  const uint64_t base = m_param->bootSector, spc = m_presentSpc;
  if (m_presentBitmap.empty() || m_presentUsedBefore.empty() || spc == 0) return false;
  const uint64_t clusters = uint64_t(m_presentBitmap.size()) * 8;
  bool uses = false;
  // Counted, not walked: a run may span every cluster of a large volume, and every old file
  // asks.
  ForEachDataRun(file, [&](uint64_t start, uint64_t count) {
    if (uses || start < base || count > UINT64_MAX - start) return;
    uint64_t first = (start - base) / spc, last = (start + count - 1 - base) / spc;
    if (first >= clusters) return;
    uses = PresentUsedBefore(std::min(last, clusters - 1) + 1) > PresentUsedBefore(first);
  });
  return uses;
}

void CNTFSFormat::NoteExtension(const uint8_t* record, uint64_t s) {
  layout::NtfsFileRecordHeader h;
  if (m_extensionCount >= kMaxExtensions || !m_ntfs->ReadRecordHeader(record, &h) || !h.isFile ||
      !h.hasRecordNumber || (h.baseRecord & kRefMask) == 0 || (h.baseRecord & kRefMask) == h.recordNumber)
    return;
  std::vector<uint64_t>& copies = m_extensions[{h.baseRecord & kRefMask, h.recordNumber}];
  if (copies.size() >= kMaxExtensionCopies) return;
  copies.push_back(s);
  ++m_extensionCount;
}

int CNTFSFormat::ReadExtension(uint64_t n, uint64_t base, uint16_t baseSequence, uint8_t* out) const {
  auto it = m_extensions.find({base, n});
  if (it == m_extensions.end()) return RC_MISSING;
  for (uint64_t s : it->second) {
    layout::NtfsFileRecordHeader h;
    if (!ReadFixedRecordLoose(s, out) || !m_ntfs->ReadRecordHeader(out, &h) || h.recordNumber != n) continue;
    // A record of another file that once had the same base number names it with another
    // sequence number.
    if (baseSequence && uint16_t(h.baseRecord >> 48) != baseSequence) continue;
    return RC_OK;
  }
  return RC_MISSING;
}

int CNTFSFormat::BuildFilesFromRecords(const uint8_t* record, uint64_t, uint32_t spc, bool old) {
  GFS::CGraphFileSystem* graph = m_feeder.Graph();
  if (!record || !graph) return RC_BAD_ARGUMENT;
  uint32_t number = RecordNumber(*m_ntfs, record);
  if (number <= kLastSystemRecord) return RC_MISSING;
  layout::NtfsFileRecordHeader h;
  m_ntfs->ReadRecordHeader(record, &h);
  // Runs read in another size than the record's volume's would hand out other clusters:
  // without a size the file keeps its name and no data.
  if (spc && !UseClusterSize(spc)) spc = 0;
  const bool listed = m_ntfs->HasAttributeList(record);
  const CNTFS::RecordReader readExtension = [&](uint64_t n, uint8_t* out) {
    return ReadExtension(n, number, h.sequence, out);
  };
  const CNTFS::RunReader readRuns = [&](const RunList* runs, uint64_t size, uint8_t* out) {
    return spc ? m_ntfs->ReadRunBytes(runs, size, out) : RC_READ_FAILED;
  };
  std::u16string name;
  uint64_t parent = 0, size = 0;
  bool isDirectory = false;
  int named = m_ntfs->GetFileName(record, name, &parent, &isDirectory, &size);
  // ntfs-3g moves the names of a record that overflows into extension records; the
  // attribute list says which, and they name this record as their base.
  if (named != RC_OK && listed)
    named = m_ntfs->GetListedFileName(record, number, readExtension, readRuns, name, &parent, &isDirectory,
                                      &size, nullptr);
  if (named != RC_OK && listed) {
    // A list that cannot be read: the extension records that name this record (with its
    // sequence number) still give its names.
    // As many as an attribute list may name.
    int rank = 0;
    size_t read = 0;
    std::vector<uint8_t> ext(m_ntfs->RecordBytes());
    layout::NtfsFileRecordHeader eh;
    for (auto it = m_extensions.lower_bound({number, 0});
         it != m_extensions.end() && it->first.first == number && read < NTFS_MAX_LISTED_RECORDS; ++it)
      for (size_t i = 0; i < it->second.size() && read < NTFS_MAX_LISTED_RECORDS; ++i, ++read)
        if (ReadFixedRecordLoose(it->second[i], ext.data()) && m_ntfs->ReadRecordHeader(ext.data(), &eh) &&
            (eh.baseRecord & kRefMask) == number && uint16_t(eh.baseRecord >> 48) == h.sequence)
          m_ntfs->PickFileName(ext.data(), name, &parent, nullptr, &rank);
    if (rank > 0 && m_ntfs->ValidateRecord(record) == RC_OK) {
      named = RC_OK;
      isDirectory = (h.flags & NTFS_RECORD_DIRECTORY) != 0;
    }
  }
  if (named != RC_OK || name.empty()) return RC_MISSING;
  // Ids enter the graph whole: a record number (32 bits here) and a 48-bit parent reference
  // never meet the graph's own ids.
  int64_t id = int64_t(number), parentId = int64_t(parent);
  if (isDirectory) {
    graph->AddNode(id, parentId, name.c_str(), nullptr, KeepNewFolder);
    m_feeder.Note();
    return RC_OK;
  }
  IFileInfo* file = nullptr;
  NtfsAttr data;
  const bool hasData = m_ntfs->FindUnnamed(record, NTFS_AT_DATA, &data) == RC_OK;
  // Extents past the base record's own lie in the extension records its list names.
  if (listed && spc && (!hasData || data.nonResident))
    file = m_ntfs->CreateListedFileInfo(record, number, name, readExtension, readRuns);
  if (!file) {
    if (size == 0) return RC_MISSING;
    if (hasData && data.nonResident && spc == 0) {
      uint64_t created = 0, modified = 0;
      if (m_ntfs->GetStandardTimes(record, &created, nullptr, &modified, nullptr) != RC_OK) return RC_MISSING;
      file = WithoutData(name.c_str(), size, uint64_t(FileTimeToTime(uint32_t(created), uint32_t(created >> 32))),
                         uint64_t(FileTimeToTime(uint32_t(modified), uint32_t(modified >> 32))), 0);
    } else if (m_ntfs->CreateFileInfo(record, &file, name.c_str(), size) != RC_OK) {
      return RC_MISSING;
    }
  }
  if (!file) return RC_MISSING;
  if (!(file->GetFlags() & FF_NODATA)) {
    if (!m_ntfs->IsDataPlausible(file)) {
      file->Release();
      m_feeder.Note();
      return RC_OK;
    }
    if (old && PresentVolumeUses(file)) {
      // The volume formatted over this one has written into the file's clusters.
      IFileInfo* bare = WithoutData(file->GetName(), file->GetSize(), file->GetCreateTime(),
                                    file->GetModifyTime(), FF_OVERWRITTEN);
      file->Release();
      if (!bare) return RC_NO_MEMORY;
      file = bare;
    }
  }
  if (h.flags == 0 || h.flags == 3) file->AddFlags(FF_FORMATTED);
  if (graph->AddNamedNode(id, parentId, name.c_str(), file, KeepFile) < 0) file->Release();
  else ++m_found;
  m_feeder.Note();
  return RC_OK;
}

bool CNTFSFormat::ReadFixedRecordLoose(uint64_t s, uint8_t* out) const {
  const uint32_t spr = m_ntfs->SectorsPerRecord();
  return spr && s <= uint64_t(INT64_MAX) && m_device->ReadSectors(int64_t(s), out, spr) == int(spr) &&
         m_ntfs->ApplyFixup(out) == RC_OK;
}

void CNTFSFormat::BuildOrHold(const uint8_t* record, uint64_t s, uint32_t classSpc, bool old) {
  if (RecordNumber(*m_ntfs, record) <= kLastSystemRecord) return;
  // Names and extents in extension records are found once every record has been seen.
  bool hold = !m_final && m_ntfs->HasAttributeList(record);
  uint32_t spc = classSpc;
  const uint32_t own = m_ntfs->ExactSectorsPerCluster(record);
  if (own && own != spc) {
    // The record's own $DATA says its volume had clusters of another size: it is read in
    // that size when some volume here is known to have it; a size that no other record
    // shares waits for them all, and alone it gives the file no data.
    if (KnownSize(own)) spc = own;
    else if (!m_final) hold = true;
    else spc = 0;
  }
  if (hold) {
    if (m_held.size() < kMaxPending) m_held.push_back({s, classSpc, old});
    return;
  }
  BuildFilesFromRecords(record, s, spc, old);
}

void CNTFSFormat::BuildHeld() {
  std::vector<HeldRecord> held;
  held.swap(m_held);
  std::vector<uint8_t> record(m_ntfs->RecordBytes());
  for (const HeldRecord& r : held) {
    if (ReadFixedRecord(m_device, *m_ntfs, r.sector, record.data()))
      BuildOrHold(record.data(), r.sector, r.spc ? r.spc : m_voteSpc, r.old);
  }
}

void CNTFSFormat::ResolvePending() {
  std::vector<uint64_t> pending;
  pending.swap(m_pendingSectors);
  std::vector<uint8_t> record(m_ntfs->RecordBytes());
  for (uint64_t s : pending)
    if (ReadFixedRecord(m_device, *m_ntfs, s, record.data())) BuildOrHold(record.data(), s, m_voteSpc, true);
}

void CNTFSFormat::ResolveSearchPending() {
  std::vector<uint64_t> pending;
  pending.swap(m_pendingSectors);
  std::vector<uint8_t> record(m_ntfs->RecordBytes());
  // Records kept before the volume was placed: those outside it are another volume's, and
  // of the rest only its own are placed now.
  for (uint64_t s : pending)
    if (InsideVolume(s) && ReadFixedRecord(m_device, *m_ntfs, s, record.data())) HandleOwnRecord(record.data(), s);
}

bool CNTFSFormat::InsideVolume(uint64_t s) const {
  const uint64_t base = m_param->bootSector;
  return s >= base && s - base < m_volumeSectors;
}

void CNTFSFormat::TakePresentVolume(const uint8_t* mftRecord, uint32_t spc) {
  m_presentSpc = spc;
  m_presentExtents = m_ownMft.size();
  m_knownSizes |= 1u << Log2(spc);
  NtfsAttr data;
  m_presentRecords = 0;
  if (m_ntfs->FindUnnamed(mftRecord, NTFS_AT_DATA, &data) == RC_OK && data.nonResident && m_ntfs->RecordBytes())
    m_presentRecords = data.dataSize / m_ntfs->RecordBytes();
  // What the present volume uses: the clusters an old file shares with it hold the present
  // volume's bytes now.
  m_presentBitmap.clear();
  m_presentUsedBefore.clear();
  const uint64_t spr = m_ntfs->SectorsPerRecord();
  if (m_ownMft.empty() || !spr || m_ownMft.front().firstRecord != 0 || m_ownMft.front().sectors / spr <= 6 ||
      !UseClusterSize(spc))
    return;
  std::vector<uint8_t> record(m_ntfs->RecordBytes());
  std::u16string name;
  uint64_t parent = 0;
  NtfsAttr a;
  RunList* runs = nullptr;
  if (!ReadFixedRecord(m_device, *m_ntfs, m_ownMft.front().start + 6 * spr, record.data()) ||
      m_ntfs->GetFileName(record.data(), name, &parent, nullptr, nullptr) != RC_OK || name != u"$Bitmap" ||
      m_ntfs->FindUnnamed(record.data(), NTFS_AT_DATA, &a) != RC_OK)
    return;
  if (!a.nonResident) {
    m_presentBitmap.assign(record.data() + a.valueOffset, record.data() + a.valueOffset + a.valueLength);
    IndexPresentBitmap();
    return;
  }
  if (a.lowestVcn != 0 || a.dataSize == 0 || a.dataSize > kMaxPresentBitmap ||
      m_ntfs->DecodeRunList(record.data() + a.pairsOffset, a.pairsLength, &runs) != RC_OK)
    return;
  try {
    m_presentBitmap.resize(size_t(a.dataSize));
  } catch (const std::bad_alloc&) {
    runs->Release();
    return;
  }
  if (m_ntfs->ReadRunBytes(runs, a.dataSize, m_presentBitmap.data()) != RC_OK) m_presentBitmap.clear();
  runs->Release();
  IndexPresentBitmap();
}

void CNTFSFormat::AnchorOnMftRecord(const uint8_t* record, uint64_t s, uint32_t spc) {
  std::vector<NtfsRun> runs;
  uint64_t allocated = 0;
  ClearOwnMft();
  if (!DataClusterRuns(*m_ntfs, record, &runs, &allocated) || !AddOwnMft(runs, spc) ||
      m_ownMft.front().start != s) {
    ClearOwnMft();
    return;
  }
  // With no boot sector to say where the volume ends, its $Bitmap does: one bit a cluster,
  // rounded up to whole bytes and eight-byte words, and a cluster more for the backup boot
  // sector after the last one.
  const MftExtent& first = m_ownMft.front();
  const uint64_t spr = m_ntfs->SectorsPerRecord();
  std::vector<uint8_t> bitmap(m_ntfs->RecordBytes());
  std::u16string name;
  uint64_t parent = 0, bytes = 0;
  bool isDirectory = false;
  if (spr && first.firstRecord == 0 && first.sectors / spr > 6 &&
      ReadFixedRecord(m_device, *m_ntfs, first.start + 6 * spr, bitmap.data()) &&
      m_ntfs->GetFileName(bitmap.data(), name, &parent, &isDirectory, &bytes) == RC_OK &&
      name == u"$Bitmap" && bytes > 0 && bytes <= UINT64_MAX / 8 / (uint64_t(spc) + 1)) {
    uint64_t sectors = (bytes * 8 + 1) * spc;
    if (sectors < m_volumeSectors &&
        ApplyGeometry(m_ntfs->BytesPerSector(), spc, m_ntfs->RecordBytes(), sectors))
      m_volumeSectors = sectors;
  }
  TakePresentVolume(record, spc);
  m_anchored = true;
}

void CNTFSFormat::CastVote(uint64_t sector, uint32_t c) {
  int r = 0;
  while (r < 3 && m_votes[r].used) ++r;
  if (r == 3) r = 0;  // cannot happen: a full vote settles
  uint64_t spr = m_ntfs->SectorsPerRecord();
  if (r > 0 && !(sector >= spr && m_votes[r - 1].sector == sector - spr &&
                 m_votes[r - 1].sectorsPerCluster == c)) {
    std::memset(m_votes, 0, sizeof m_votes);
    r = 0;
  }
  m_votes[r] = Vote{sector, c, true};
  if (r == 2 && UseClusterSize(c)) {
    m_recompute = false;
    m_voteSpc = c;
    m_knownSizes |= 1u << Log2(c);
    m_param->sectorsPerCluster = int(c);
    ResolvePending();
  }
}

void CNTFSFormat::SettleBySizes() {
  int best = -1;
  bool tie = false;
  for (int i = 0; i < 13; ++i) {
    if (!m_clusterHistogram[i]) continue;
    if (best < 0 || m_clusterHistogram[i] > m_clusterHistogram[best]) {
      best = i;
      tie = false;
    } else if (m_clusterHistogram[i] == m_clusterHistogram[best]) {
      tie = true;
    }
  }
  m_recompute = false;
  if (best < 0 || tie || !UseClusterSize(1u << best)) return;
  m_voteSpc = 1u << best;
  m_knownSizes |= 1u << best;
}

bool CNTFSFormat::AddOwnMft(const std::vector<NtfsRun>& runs, uint64_t spc) {
  const uint64_t base = m_param->bootSector;
  const uint64_t clusterBytes = spc * m_ntfs->BytesPerSector(), recordBytes = m_ntfs->RecordBytes();
  std::vector<MftExtent> extents;
  uint64_t vcn = 0;
  for (const NtfsRun& r : runs) {
    if (r.lcn >= 0) {
      uint64_t lcn = uint64_t(r.lcn);
      if (spc == 0 || spc > 0xFFFFFFFFu || lcn > (UINT64_MAX - base) / spc || r.clusters > UINT64_MAX / spc ||
          vcn > UINT64_MAX / clusterBytes)
        return false;
      extents.push_back({base + lcn * spc, r.clusters * spc, vcn * clusterBytes / recordBytes, uint32_t(spc)});
    }
    if (r.clusters > UINT64_MAX - vcn) return false;
    vcn += r.clusters;
  }
  if (extents.empty() || extents.size() > kMaxOwnExtents - m_ownMft.size()) return false;
  // The first $MFT taken is the present volume's; any later one lay under it.
  const bool old = !m_ownMft.empty();
  for (const MftExtent& e : extents) {
    if (old) m_oldExtentAt[e.start] = m_ownMft.size();
    m_ownMft.push_back(e);
    // Merged with those it meets, so that the one starting last at or before a sector is
    // the only one that can hold it.
    uint64_t from = e.start, to = e.sectors > UINT64_MAX - e.start ? UINT64_MAX : e.start + e.sectors;
    auto it = m_ownSpans.upper_bound(from);
    if (it != m_ownSpans.begin() && std::prev(it)->second >= from) {
      --it;
      from = it->first;
      to = std::max(to, it->second);
      it = m_ownSpans.erase(it);
    }
    for (; it != m_ownSpans.end() && it->first <= to; it = m_ownSpans.erase(it))
      to = std::max(to, it->second);
    m_ownSpans.emplace(from, to);
  }
  if (old) m_knownSizes |= 1u << Log2(uint32_t(spc));
  return true;
}

bool CNTFSFormat::InOwnMft(uint64_t s) const {
  auto it = m_ownSpans.upper_bound(s);
  return it != m_ownSpans.begin() && s < std::prev(it)->second;
}

const CNTFSFormat::MftExtent* CNTFSFormat::OldExtentAt(uint64_t s) const {
  auto it = m_oldExtentAt.upper_bound(s);
  if (it == m_oldExtentAt.begin()) return nullptr;
  const MftExtent& e = m_ownMft[std::prev(it)->second];
  return s - e.start < e.sectors ? &e : nullptr;
}

void CNTFSFormat::ClearOwnMft() {
  m_ownMft.clear();
  m_ownSpans.clear();
  m_oldExtentAt.clear();
  m_presentExtents = 0;
}

bool CNTFSFormat::ReadOwnMft(const NtfsBootInfo& boot, uint64_t base, uint64_t end) {
  const uint64_t spc = boot.sectorsPerCluster;
  if (spc == 0 || boot.mftLcn > (UINT64_MAX - base) / spc) return false;
  const uint64_t at = base + boot.mftLcn * spc;
  if (at >= end || at > uint64_t(INT64_MAX)) return false;
  // The record size the boot sector gives holds only when record 0 was written in it: its
  // allocated size lies in the first sector, where no fixup reaches.
  std::vector<uint8_t> head(boot.bytesPerSector < 512 ? 512 : boot.bytesPerSector);
  layout::NtfsFileRecordHeader h;
  if (m_device->ReadSectors(int64_t(at), head.data(), 1) != 1 ||
      !layout::ReadNtfsFileRecordHeader(head.data(), head.size(), &h) || !h.isFile ||
      h.bytesAllocated != boot.recordBytes)
    return false;
  // The volume ends where its boot sector says, its backup sector included: what lies past
  // it belongs to another volume.
  uint64_t volume = end - base;
  if (boot.totalSectors < volume) volume = boot.totalSectors + 1;
  if (!ApplyGeometry(boot.bytesPerSector, boot.sectorsPerCluster, boot.recordBytes, volume)) return false;
  std::vector<uint8_t> record(m_ntfs->RecordBytes());
  std::u16string name;
  uint64_t parent = 0, allocated = 0;
  std::vector<NtfsRun> runs;
  if (!ReadFixedRecord(m_device, *m_ntfs, at, record.data()) ||
      m_ntfs->GetFileName(record.data(), name, &parent, nullptr, nullptr) != RC_OK || name != u"$MFT" ||
      !DataClusterRuns(*m_ntfs, record.data(), &runs, &allocated))
    return false;
  ClearOwnMft();
  if (!AddOwnMft(runs, spc) || m_ownMft.front().start != at) {
    ClearOwnMft();
    return false;
  }
  m_volumeSectors = volume;
  TakePresentVolume(record.data(), boot.sectorsPerCluster);
  return true;
}

CNTFSFormat::Home CNTFSFormat::Classify(const uint8_t* record, uint64_t s, uint32_t* spc) {
  layout::NtfsFileRecordHeader h;
  const uint64_t spr = m_ntfs->SectorsPerRecord();
  if (m_ownMft.empty() || !spr || !m_ntfs->ReadRecordHeader(record, &h)) return kForeign;
  // The present $MFT's records: at the place their number has in it, among the records it
  // holds. Other bytes where it has room were never written by it.
  for (size_t i = 0; i < m_presentExtents; ++i) {
    const MftExtent& e = m_ownMft[i];
    if (s < e.start || s - e.start >= e.sectors || (s - e.start) % spr) continue;
    uint64_t n = e.firstRecord + (s - e.start) / spr;
    if (n < m_presentRecords && (!h.hasRecordNumber || h.recordNumber == n)) return kPresent;
  }
  if (const MftExtent* e = OldExtentAt(s)) {
    *spc = e->spc;
    return kOldMft;
  }
  if (InOwnMft(s)) return kOldPlaced;
  if (!h.hasRecordNumber) return kForeign;
  // A volume formatted again over one whose $MFT began at the same place: the old records
  // still stand where their numbers put them, past the present $MFT's first records.
  const MftExtent& first = m_ownMft.front();
  if (first.firstRecord == 0 && s > first.start && (s - first.start) % spr == 0 &&
      (s - first.start) / spr == h.recordNumber)
    return kOldPlaced;
  // The old $MFT's own record 0, standing at the first cluster it names from this volume's
  // start: the old $MFT lay along its runs. A mirror's copy, or the record 0 of a volume
  // image kept in a file, names another place.
  if (h.recordNumber != 0) return kForeign;
  std::u16string name;
  uint64_t parent = 0, allocated = 0;
  std::vector<NtfsRun> runs;
  const uint32_t c = m_ntfs->ExactSectorsPerCluster(record);
  if (!c || m_ntfs->GetFileName(record, name, &parent, nullptr, nullptr) != RC_OK || name != u"$MFT" ||
      !DataClusterRuns(*m_ntfs, record, &runs, &allocated))
    return kForeign;
  const uint64_t base = m_param->bootSector;
  for (const NtfsRun& r : runs) {
    if (r.lcn < 0) continue;
    if (uint64_t(r.lcn) > (UINT64_MAX - base) / c || base + uint64_t(r.lcn) * c != s) return kForeign;
    break;
  }
  if (!AddOwnMft(runs, c)) return kForeign;
  *spc = c;
  return kOldMft;
}

void CNTFSFormat::NoteOwnData(const uint8_t* record, uint32_t spc) {
  std::vector<NtfsRun> runs;
  uint64_t allocated = 0;
  const uint64_t base = m_param->bootSector;
  if (spc == 0 || !DataClusterRuns(*m_ntfs, record, &runs, &allocated)) return;
  for (const NtfsRun& r : runs) {
    if (r.lcn < 0 || !r.clusters || m_ownData.size() >= kMaxOwnRanges) continue;
    if (uint64_t(r.lcn) > (UINT64_MAX - base) / spc || r.clusters > UINT64_MAX / spc) continue;
    m_ownData.push_back({base + uint64_t(r.lcn) * spc, r.clusters * spc});
  }
}

bool CNTFSFormat::InOwnData(uint64_t s) const {
  auto it = std::upper_bound(m_ownData.begin(), m_ownData.end(), s,
                             [](uint64_t v, const SectorRange& r) { return v < r.start; });
  return it != m_ownData.begin() && s - std::prev(it)->start < std::prev(it)->count;
}

void CNTFSFormat::ResolveForeign() {
  std::vector<uint64_t> foreign;
  foreign.swap(m_foreignSectors);
  std::sort(m_ownData.begin(), m_ownData.end(),
            [](const SectorRange& a, const SectorRange& b) { return a.start < b.start; });
  // Merged, so that the range before a sector is the only one that can hold it.
  std::vector<SectorRange> merged;
  for (const SectorRange& r : m_ownData) {
    uint64_t rend = r.count > UINT64_MAX - r.start ? UINT64_MAX : r.start + r.count;
    if (!merged.empty() && r.start <= merged.back().start + merged.back().count) {
      SectorRange& m = merged.back();
      if (rend > m.start + m.count) m.count = rend - m.start;
    } else {
      merged.push_back({r.start, rend - r.start});
    }
  }
  m_ownData.swap(merged);
  std::vector<uint8_t> record(m_ntfs->RecordBytes());
  std::vector<uint64_t> kept;
  for (uint64_t s : foreign) {
    // A record inside a file of this volume is that file's content (a disk image kept
    // there): its clusters count from the image's start, not this volume's.
    if (!InOwnMft(s) && InOwnData(s)) continue;
    if (!ReadFixedRecord(m_device, *m_ntfs, s, record.data())) continue;
    kept.push_back(s);
    if (RecordNumber(*m_ntfs, record.data()) > kLastSystemRecord)
      if (uint32_t own = m_ntfs->ExactSectorsPerCluster(record.data())) CountSize(own);
  }
  // Old records that no $MFT of this volume places: they tell the old size when nothing
  // else did.
  if (!m_voteSpc && !kept.empty()) SettleBySizes();
  for (uint64_t s : kept) {
    if (!ReadFixedRecord(m_device, *m_ntfs, s, record.data())) continue;
    // An old $MFT whose record 0 came later in the search holds it.
    const MftExtent* e = OldExtentAt(s);
    BuildOrHold(record.data(), s, e ? e->spc : m_voteSpc, true);
  }
}

void CNTFSFormat::HandleOwnRecord(const uint8_t* record, uint64_t s) {
  uint32_t spc = 0;
  Home home = Classify(record, s, &spc);
  const uint32_t own =
      RecordNumber(*m_ntfs, record) > kLastSystemRecord ? m_ntfs->ExactSectorsPerCluster(record) : 0;
  // A record in the present $MFT whose own $DATA speaks of another cluster size is a record
  // of the volume before, where the present one has not written yet.
  if (home == kPresent && own && own != m_presentSpc) home = kOldPlaced;
  if (home != kPresent && own) CountSize(own);
  switch (home) {
    case kPresent:
      NoteOwnData(record, m_presentSpc);
      BuildOrHold(record, s, m_presentSpc, false);
      return;
    case kOldMft:
      NoteOwnData(record, own ? own : spc);
      BuildOrHold(record, s, spc, true);
      return;
    case kOldPlaced:
      NoteOwnData(record, own);
      if (m_recompute && own) CastVote(s, own);
      if (m_recompute) {
        // Decoding with a guessed cluster size would hand out wrong data with no error.
        if (m_pendingSectors.size() < kMaxPending) m_pendingSectors.push_back(s);
        return;
      }
      BuildOrHold(record, s, m_voteSpc, true);
      return;
    case kForeign:
      if (m_foreignSectors.size() < kMaxPending) m_foreignSectors.push_back(s);
      return;
  }
}

void CNTFSFormat::HandleRecord(uint8_t* record, uint64_t s) {
  if (m_mftSearch) {
    std::u16string name;
    uint64_t parent = 0;
    if (m_ntfs->GetFileName(record, name, &parent, nullptr, nullptr) != RC_OK) return;
    if (name != u"$MFT") {
      if (m_pendingSectors.size() < kMaxPending) m_pendingSectors.push_back(s);
      return;
    }
    uint32_t c = 0;
    uint64_t base = 0;
    // The first "$MFT" may be the mirror's copy or a stray one: only a confirmed start counts.
    if (ConfirmMftBase(m_device, *m_ntfs, record, s, &c, &base) != RC_OK) return;
    // The volume reaches from its start to the device's end: the length kept so far was
    // measured from the earlier guess of the start, not from the device's first sector.
    uint64_t volume = m_deviceSectors > base ? m_deviceSectors - base : 0;
    if (!ApplyGeometry(m_ntfs->BytesPerSector(), c, m_ntfs->RecordBytes(), volume)) return;
    m_volumeSectors = volume;
    m_mftSearch = false;
    m_ntfs->SetBaseSector(base);
    m_param->bootSector = base;
    AnchorOnMftRecord(record, s, c);
    if (!m_anchored) {
      // Its runs did not fit: the confirmed size holds for every record.
      m_recompute = false;
      m_voteSpc = c;
      m_knownSizes |= 1u << Log2(c);
    }
    if (m_anchored) ResolveSearchPending();
    else ResolvePending();
    return;
  }
  if (m_anchored) {
    // Only the volume's own records vote and are placed as they come: a record inside a
    // file's data, or of another volume, would bring its own geometry and numbers.
    if (InsideVolume(s)) HandleOwnRecord(record, s);
    return;
  }
  const uint32_t own =
      RecordNumber(*m_ntfs, record) > kLastSystemRecord ? m_ntfs->ExactSectorsPerCluster(record) : 0;
  if (own) CountSize(own);
  if (m_recompute && own) CastVote(s, own);
  if (m_recompute) {
    if (m_pendingSectors.size() < kMaxPending) m_pendingSectors.push_back(s);
    return;
  }
  BuildOrHold(record, s, m_voteSpc, true);
}

int CNTFSFormat::ScanVolume(INotifySink* sink) {
  if (!sink) return RC_BAD_ARGUMENT;
  m_sink = sink;
  if (!m_device || NameRoots(sink) != RC_OK) return RC_MISSING;
  if (!m_parent || m_parent == m_ownParent) {
    // Made on its own (scan kind 0x900): a dispatcher of its own, told the volume is NTFS,
    // holds the geometry and searches for the boot sector, as the format scan's would.
    delete m_ownParent;
    m_parent = m_ownParent = new (std::nothrow) CFormat(m_device);
    if (!m_ownParent || !m_ownParent->FormatParam()) return RC_NO_MEMORY;
    int clusterBytes = 0, sectorBytes = 0;
    m_device->GetClusterInfo(&clusterBytes, &sectorBytes);
    CFormatParam* own = m_ownParent->FormatParam();
    own->fileSystem = FS_NTFS;
    own->bytesPerSector = sectorBytes;
    own->sectorsPerCluster = sectorBytes > 0 && clusterBytes > 0 ? clusterBytes / sectorBytes : 0;
  }
  if (!m_parent->FormatParam()) return RC_MISSING;
  m_param = m_parent->FormatParam();
  m_found = 0;
  m_final = false;
  m_presentSpc = 0;
  m_presentRecords = 0;
  m_presentBitmap.clear();
  m_presentUsedBefore.clear();
  m_voteSpc = 0;
  m_knownSizes = 0;
  m_held.clear();
  m_extensions.clear();
  m_extensionCount = 0;
  m_pendingSectors.clear();
  std::memset(m_votes, 0, sizeof m_votes);
  std::memset(m_clusterHistogram, 0, sizeof m_clusterHistogram);
  m_recompute = true;
  m_mftSearch = false;
  bool unreadable = false;

  uint32_t bps = m_param->bytesPerSector > 0 ? uint32_t(m_param->bytesPerSector) : 0;
  if (!kbytes::IsPowerOfTwo(bps) || bps < 256 || bps > 65536) {
    int clusterBytes = 0, sectorBytes = 0;
    m_device->GetClusterInfo(&clusterBytes, &sectorBytes);
    bps = sectorBytes > 0 ? uint32_t(sectorBytes) : 0;
    if (!kbytes::IsPowerOfTwo(bps) || bps < 256 || bps > 65536) return RC_MISSING;
    m_param->bytesPerSector = int(bps);
  }
  uint64_t size = 0;
  if (m_device->GetSize(&size) != 0) return RC_MISSING;
  uint64_t end = size / bps;
  if (end == 0) return RC_MISSING;

  std::vector<uint8_t> sector(bps < 512 ? 512 : bps);
  NtfsBootInfo boot{};
  bool haveBoot = false;   // found here: its geometry is taken
  bool givenBoot = false;  // at the start the dispatcher gave
  if (m_param->bootSector == 0) {
    uint64_t at = 0;
    int fs = 0;
    if (m_parent->SearchBootSector(&at, &fs, 0) == RC_OK && fs == FS_NTFS) {
      if (m_device->ReadSectors(int64_t(at), sector.data(), 1) != 1) return RC_MISSING;
      if (ParseNtfsBootSector(sector.data(), sector.size(), &boot) == RC_OK &&
          boot.bytesPerSector == bps) {
        m_param->bootSector = at;
        haveBoot = true;
      }
    }
  } else if (m_param->bootSector < end &&
             m_device->ReadSectors(int64_t(m_param->bootSector), sector.data(), 1) == 1 &&
             ParseNtfsBootSector(sector.data(), sector.size(), &boot) == RC_OK &&
             boot.bytesPerSector == bps) {
    // A start the dispatcher found: its boot sector confirms the $MFT below, while the
    // cluster size is left to the records' vote.
    givenBoot = true;
  }
  uint64_t base = m_param->bootSector;
  if (base >= end) return RC_MISSING;
  m_ntfs->SetBaseSector(base);
  m_deviceSectors = end;
  m_volumeSectors = end - base;
  m_anchored = false;
  ClearOwnMft();
  m_ownData.clear();
  m_foreignSectors.clear();
  uint32_t recordBytes = bps < 1024 ? 1024 : bps;
  uint32_t spc = 1;
  if ((haveBoot || givenBoot) && ReadOwnMft(boot, base, end)) {
    // The boot sector and its $MFT agree: the volume's records have the size they give,
    // and the volume ends where the boot sector says. Its own records are read in its
    // cluster size; the records of a volume under it vote for theirs.
    m_anchored = true;
    recordBytes = m_ntfs->RecordBytes();
    spc = m_presentSpc;
  }
  if (haveBoot) {
    recordBytes = boot.recordBytes;
    spc = boot.sectorsPerCluster;
    if (boot.totalSectors < m_volumeSectors) m_volumeSectors = boot.totalSectors + 1;
    if (!m_anchored) {
      m_recompute = false;
      m_voteSpc = spc;
      m_knownSizes |= 1u << Log2(spc);
    }
  }
  // Unknown geometry: records wait for the vote. One sector per cluster is the placeholder
  // that bounds cluster numbers least, so that no record is refused by a wrong guess.
  if (!ApplyGeometry(bps, spc, recordBytes, m_volumeSectors)) return RC_MISSING;
  const uint32_t spr = m_ntfs->SectorsPerRecord();

  IDevice* dev = m_device->GetDevice();
  PartitionInfo info;
  std::memset(&info, 0, sizeof info);
  if (!dev || dev->GetPartitionInfo(&info) != 0 || info.PartitionType == PT_UNALLOCATED)
    m_mftSearch = true;
  std::vector<uint8_t> record(m_ntfs->RecordBytes());
  if (m_anchored) m_mftSearch = false;
  if (m_mftSearch && (haveBoot || givenBoot) && boot.mftLcn <= (UINT64_MAX - base) / boot.sectorsPerCluster) {
    std::u16string name;
    uint64_t parent = 0;
    if (ReadFixedRecord(m_device, *m_ntfs, base + boot.mftLcn * boot.sectorsPerCluster, record.data()) &&
        m_ntfs->GetFileName(record.data(), name, &parent, nullptr, nullptr) == RC_OK && name == u"$MFT")
      m_mftSearch = false;
  }

  std::vector<uint8_t> buf;
  try {
    // One record more than the batch, so that a record starting near the end is whole.
    buf.resize((size_t(kBatchSectors) + spr) * bps);
  } catch (const std::bad_alloc&) {
    return RC_NO_MEMORY;
  }
  int& progress = m_parent->ProgressBase();
  const int startBase = progress;
  // An anchored volume is searched from its start to its end; otherwise the whole device.
  const uint64_t from = m_anchored ? base : 0;
  uint64_t to = m_anchored ? base + m_volumeSectors : end;
  uint64_t span = to - from;
  uint64_t cur = from;
  uint64_t badStep = 1;
  // The format scan's search for every volume read this device to its end and kept where
  // file records begin: only those stretches are read again.
  const std::vector<uint64_t>* records =
      m_parent->Device() == m_device && m_parent->Finder() ? m_parent->Finder()->FileRecordSectors() : nullptr;
  size_t ri = 0;
  for (uint64_t advance = 0;; cur += advance) {
    if (records) {
      while (ri < records->size() && (*records)[ri] < cur) ++ri;
      cur = ri < records->size() ? std::max(cur, std::min((*records)[ri], to)) : std::max(cur, to);
    }
    uint64_t done = cur < to ? cur - from : span;
    int p = startBase + int(0.95 * (double(done) * (100 - startBase) / double(span)));
    if (p > 98) p = 98;
    if (sink->Notify(NE_PERCENT, p, 0, nullptr) != 0) {
      m_feeder.Stop();
      break;
    }
    sink->Notify(NE_SECTORS, int64_t(done), int64_t(span), nullptr);
    if (cur >= to) break;
    uint32_t main = uint32_t(to - cur < kBatchSectors ? to - cur : kBatchSectors);
    uint32_t want = uint32_t(to - cur < uint64_t(main) + spr ? to - cur : uint64_t(main) + spr);
    int got = m_device->ReadSectors(int64_t(cur), buf.data(), want);
    if (got < 0) got = 0;
    if (uint32_t(got) < want) unreadable = true;  // want never reaches past the device's end
    // An unreadable sector costs the records that touch it, not the rest of the volume:
    // the batch ends before it and the search goes on after it. Consecutive failures skip
    // ever further, so that a dead stretch is crossed in a few reads.
    uint32_t usable = uint32_t(got) < main ? uint32_t(got) : main;
    if (uint32_t(got) >= main) {
      advance = main;
      badStep = 1;
    } else if (got > 0) {
      advance = uint64_t(got) + 1;
      badStep = 1;
    } else {
      advance = badStep < main ? badStep : main;
      badStep = badStep < kBatchSectors ? badStep * 2 : kBatchSectors;
    }
    for (uint32_t i = 0; i < usable && i + spr <= uint32_t(got); ++i) {
      const uint8_t* at = buf.data() + size_t(i) * bps;
      if (!layout::IsNtfsFileRecordSignature(at, record.size())) continue;
      std::memcpy(record.data(), at, record.size());
      if (m_ntfs->ApplyFixup(record.data()) != RC_OK) continue;
      if (m_ntfs->ValidateRecord(record.data()) != RC_OK) {
        // Extension records hold no $STANDARD_INFORMATION; their base records may need them.
        if (!m_anchored || InsideVolume(cur + i)) NoteExtension(record.data(), cur + i);
        continue;
      }
      HandleRecord(record.data(), cur + i);
    }
    // A volume placed by its $MFT during the search ends where its $Bitmap says.
    if (m_anchored && m_param->bootSector + m_volumeSectors < to &&
        m_param->bootSector + m_volumeSectors > from) {
      to = m_param->bootSector + m_volumeSectors;
      span = to - from;
    }
  }
  if (m_recompute && !m_mftSearch) {
    // No three neighbours agreed: the size most records proved is still far better than
    // dropping them. Where none proved a size, their files are listed without data.
    SettleBySizes();
  }
  m_final = true;
  if (!m_mftSearch) ResolvePending();
  if (m_anchored && !m_feeder.Stopped()) ResolveForeign();
  BuildHeld();
  if (m_voteSpc || m_presentSpc) m_param->sectorsPerCluster = int(m_voteSpc ? m_voteSpc : m_presentSpc);
  m_pendingSectors.clear();  // never placed on a volume: dropped
  m_foreignSectors.clear();
  uint64_t done = cur < to ? cur - from : span;
  progress += int(0.95 * double(done) * (100 - progress) / double(span));
  m_feeder.Finish();
  m_device->Close(1);
  sink->Notify(NE_PERCENT, 100, 0, nullptr);
  // A search that went to the end past unreadable sectors (its own or the dispatcher's)
  // is no plain success; a stopped one answers as stopped.
  if (!m_feeder.Stopped() && (unreadable || m_parent->ReadFailures() > 0)) return RC_READ_FAILED;
  return m_feeder.Result(RC_OK);
}

IScanOperator* CreateNtfsFormatScanner(IStorageDevice* device) {
  return new (std::nothrow) CNTFSFormat(device, nullptr, nullptr);
}

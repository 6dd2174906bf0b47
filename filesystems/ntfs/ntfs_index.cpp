// Paths from parent references, folder entries from directory index buffers, attribute
// lists, and the record dump: the record reader's operations that look beyond a single record.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <set>
#include <unordered_set>
#include <vector>

#include "common/inc/bytes.h"
#include "common/inc/kestrum_types.h"
#include "common/layout/ntfs_file_name.h"
#include "common/layout/ntfs_index.h"
#include "common/inc/istoragedevice.h"
#include "common/timeconv.h"
#include "filemanager/fileinfo.h"
#include "filesystems/ntfs/ntfs.h"
#include "graphfs/graphfs.h"

namespace {

// BuildFullPath stops when the chain reaches this record: reaching it marks the path as rooted,
// and the record itself adds no name.
const uint64_t kRootRecord = 5;
// Keeps only the record-number part of a file reference, so references can be compared with plain
// record numbers such as n.
const uint64_t kRefMask = layout::kNtfsReferenceRecordMask;
// Deeper than any real tree (a path holds at most 32767 characters); a longer chain is a
// loop through records that were reused.
const int kMaxPathDepth = 1024;
// Bounds on the size an INDX header may declare; the block buffer in WalkIndexBuffers is
// kMaxIndexBlock bytes, so any accepted size fits in it.
const uint32_t kMinIndexBlock = 512;
const uint32_t kMaxIndexBlock = 65536;
// One device read while looking for index buffers, and all that one walk reads.
const uint64_t kIndexChunkBytes = 256 * 1024;
// Once the reads of one walk would pass this total, the walk stops and returns the result so far.
const uint64_t kMaxIndexBytes = uint64_t(256) << 20;
// Caps how many run-list nodes one walk visits, so a very long list cannot keep it going without
// end.
const size_t kMaxRunNodes = 1u << 20;
// Keys in this namespace are skipped, so a short name does not add a second node for the same
// record.
const uint8_t kNamespaceDos = 2;
// An attribute list long enough for the most fragmented file we will follow.
const uint64_t kMaxAttributeList = 1024 * 1024;
// ReadRunBytes asks the device for at most this many bytes per Read call, so each request fits the
// 32-bit count.
const uint32_t kReadChunk = 4 * 1024 * 1024;

// The runs of one unnamed $DATA attribute and the VCN it starts at; GatherDataExtents sorts these
// by vcn and joins them while they are contiguous.
struct Extent {
  uint64_t vcn;
  std::vector<NtfsRun> runs;
};

// Adds a separator only between parts: "" plus "a" gives "a", "R" plus "a" gives "R/a", and "R/"
// plus "a" gives "R/a".
void AppendPath(std::u16string* path, const std::u16string& part) {
  if (!path->empty() && path->back() != u'/') *path += u'/';
  *path += part;
}

// The index block size an INDX header of `avail` bytes declares through its update-sequence
// count.
uint32_t IndexBlockSize(const uint8_t* header, size_t avail) {
  uint16_t usaOffset = 0, usaCount = 0;
  // One array entry holds the sequence number and each other entry covers one stride, so a count
  // below 2 declares no sector at all.
  if (!layout::ReadNtfsUpdateSequence(header, avail, &usaOffset, &usaCount) || usaCount < 2) return 0;
  // With the usual 512-byte stride, a count of 9 gives 8 × 512 = 4096 bytes.
  uint64_t size = uint64_t(usaCount - 1) * layout::kNtfsFixupStride;
  if (size < kMinIndexBlock || size > kMaxIndexBlock || !kbytes::IsPowerOfTwo(size)) return 0;
  return uint32_t(size);
}

}  // namespace

int CNTFS::BuildFullPath(const MftRun* runs, uint64_t record, std::u16string* path) {
  if (!runs || !path) return RC_BAD_ARGUMENT;
  path->clear();
  std::vector<uint8_t> buf(m_recordBytes);
  std::vector<std::u16string> names;  // from the record upwards
  std::unordered_set<uint64_t> seen;
  // The chain is followed by record number alone; sequence numbers are not checked here.
  uint64_t cur = record & kRefMask;
  bool rooted = false;
  for (int depth = 0; depth < kMaxPathDepth; ++depth) {
    // The root is tested before any read, so a path for record 5 itself is just the root name.
    if (cur == kRootRecord) {
      rooted = true;
      break;
    }
    // Meeting a record a second time means the references form a loop; the walk ends unrooted.
    if (!seen.insert(cur).second) break;
    uint64_t sector = RecordToSector(runs, cur);
    // Any record that cannot be located, read or fixed up ends the chain, and the path then falls
    // under LostFile.
    if (sector == NTFS_NO_SECTOR || ReadVolumeSectors(sector, SectorsPerRecord(), buf.data()) != RC_OK)
      break;
    if (ApplyFixup(buf.data()) != RC_OK) break;
    std::u16string name;
    uint64_t parent = 0;
    bool isDirectory = false;
    if (GetFileName(buf.data(), name, &parent, &isDirectory, nullptr) != RC_OK || name.empty()) break;
    // Only the record itself may be a file: a parent that is not a folder is another
    // record that took the number since.
    if (depth > 0 && !isDirectory) break;
    names.push_back(name);
    cur = parent;
  }
  // Returns 2 only when the chain broke at the very first record, so there is no name to place.
  if (!rooted && names.empty()) return 2;
  *path = m_rootName;
  // Example: record 40 "a.txt" has parent 30 "docs", and the parent of 30 cannot be read; the path
  // becomes root name + "LostFile/docs/a.txt".
  if (!rooted) AppendPath(path, u"LostFile");
  // Names were gathered from the leaf upwards, so they are appended in reverse order.
  for (auto it = names.rbegin(); it != names.rend(); ++it) AppendPath(path, *it);
  return RC_OK;
}

int CNTFS::ReadIndexAllocation(const uint8_t* record, GFS::CGraphFileSystem* graph) {
  if (!record || !graph) return RC_BAD_ARGUMENT;
  layout::NtfsFileRecordHeader h;
  if (ValidateRecord(record) != RC_OK || !ReadRecordHeader(record, &h)) return RC_CORRUPT_RECORD;
  if (!(h.flags & NTFS_RECORD_DIRECTORY)) return RC_CORRUPT_RECORD;
  uint32_t cursor = 0;
  NtfsAttr a;
  // Stays RC_MISSING unless at least one non-resident $INDEX_ALLOCATION decodes to a run list.
  int rc, result = RC_MISSING;
  while ((rc = NextAttribute(record, &cursor, &a)) == 1) {
    if (a.type != NTFS_AT_INDEX_ALLOCATION || !a.nonResident) continue;
    RunList* runs = nullptr;
    if (DecodeRunList(record + a.pairsOffset, a.pairsLength, &runs) != RC_OK || !runs) continue;
    int walk = WalkIndexBuffers(runs, graph);
    runs->Release();
    // RC_READ_FAILED stays once it is set; any other result is replaced by the result of the
    // latest walk.
    if (result != RC_READ_FAILED) result = walk;
  }
  // A broken attribute layout turns the result into RC_CORRUPT_RECORD, even when walks have
  // already added nodes to the graph.
  if (rc != 0) return RC_CORRUPT_RECORD;
  return result;
}

int CNTFS::WalkIndexBuffers(const RunList* runs, GFS::CGraphFileSystem* graph) {
  if (!runs || !graph || !m_bytesPerSector || !m_device) return RC_BAD_ARGUMENT;
  const uint32_t bps = m_bytesPerSector;
  // At least one sector per read, even when a sector is larger than the chunk; with 512-byte
  // sectors this gives 512 sectors.
  const uint64_t chunkSectors = kIndexChunkBytes / bps ? kIndexChunkBytes / bps : 1;
  std::unique_ptr<uint8_t[]> chunk(new (std::nothrow) uint8_t[chunkSectors * bps]);
  std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[kMaxIndexBlock]);
  if (!chunk || !block) return RC_NO_MEMORY;
  int result = RC_OK;
  uint64_t readBytes = 0;
  size_t nodes = 0;
  for (const RunList* r = runs; r && nodes < kMaxRunNodes; r = r->m_next, ++nodes) {
    if (r->m_start == RUN_HOLE) continue;  // a sparse stretch holds no buffers
    for (uint64_t done = 0; done < r->m_count;) {
      uint64_t n = std::min<uint64_t>(chunkSectors, r->m_count - done);
      // The test is written so that the sum cannot overflow: it compares against the budget left
      // rather than adding first.
      if (readBytes > kMaxIndexBytes || n * bps > kMaxIndexBytes - readBytes) return result;
      readBytes += n * bps;
      uint64_t first = r->m_start + done;
      // first < r->m_start catches start + done wrapping around. A failed read marks the result
      // and skips the chunk, and the walk goes on.
      if (first < r->m_start || ReadVolumeSectors(first, uint32_t(n), chunk.get()) != RC_OK) {
        result = RC_READ_FAILED;
        done += n;
        continue;
      }
      uint64_t s = 0;
      while (s < n) {
        const uint8_t* p = chunk.get() + s * bps;
        // Each sector is tested for an INDX signature that declares a valid size; 0 means no
        // buffer starts here, so the scan moves on by one sector.
        uint32_t size = layout::IsNtfsIndexBufferSignature(p, size_t(n - s) * bps) ? IndexBlockSize(p, size_t(n - s) * bps) : 0;
        if (!size) {
          ++s;
          continue;
        }
        // Rounds up to whole sectors: 4096 bytes on 512-byte sectors gives 8.
        uint64_t blockSectors = (uint64_t(size) + bps - 1) / bps;
        uint32_t have = 0;
        // A buffer that lies wholly inside the chunk is copied out, so the fixup changes only the
        // copy and the chunk stays as read.
        if ((n - s) * bps >= size) {
          std::memcpy(block.get(), p, size);
          have = size;
        } else if (ReadVolumeSectors(first + s, uint32_t(blockSectors), block.get()) == RC_OK) {
          // The buffer runs past this read: it is read whole on its own.
          have = size;
        }
        // After a good buffer the scan skips past it. After a failed fixup it moves by one sector,
        // so a false signature cannot hide the buffers that follow.
        if (have && ApplyBlockFixup(block.get(), size) == RC_OK) {
          AddIndexEntries(block.get(), size, graph);
          // When the buffer reached past this chunk, s passes n and this chunk ends; the next
          // chunk begins at done + n and scans those sectors again.
          s += blockSectors;
        } else {
          ++s;
        }
      }
      done += n;
    }
  }
  return result;
}

size_t CNTFS::AddIndexEntries(const uint8_t* block, uint32_t size, GFS::CGraphFileSystem* graph) {
  if (!block || !graph || size < 64) return 0;
  // The node header follows the buffer header; its offsets count from there.
  const size_t node = layout::kNtfsIndexNodeHeaderOffset;
  layout::NtfsIndexNodeHeader h;
  // The node header is decoded within the bytes that follow it in the buffer.
  if (!layout::DecodeNtfsIndexNodeHeader(block + node, size - node, &h)) return 0;
  const size_t end = node + h.indexLength;
  size_t pos = node + h.entriesOffset;
  size_t added = 0;
  // Each entry is at least 16 bytes and the walk only moves forward, so it ends by the
  // buffer's end at the latest.
  layout::NtfsIndexEntry e;
  // The walk stops at the entry marked last, or at the first entry that does not decode within
  // end.
  while (pos < end && layout::DecodeNtfsIndexEntry(block + pos, end - pos, &e) && !e.isLast) {
    layout::NtfsFileName key;
    // An entry counts only when its key lies inside it, decodes, has a non-empty name that is not
    // in the DOS namespace and holds no '.', and AddNode returns a non-negative value.
    if (e.keyInside &&
        layout::DecodeNtfsFileName(block + pos + layout::kNtfsIndexEntryHeaderSize, e.keyLength, &key) &&
        !key.name.empty() && key.nameSpace != kNamespaceDos && key.name.find(u'.') == std::u16string::npos &&
        graph->AddNode(int64_t(e.record), int64_t(key.parentRecord), key.name.c_str(), nullptr, nullptr) >= 0)
      ++added;
    // The walk moves forward by the entry's own length.
    pos += e.length;
  }
  return added;
}

void CNTFS::DecodeAttributeList(const uint8_t* value, size_t size,
                                std::vector<layout::NtfsAttributeListEntry>* out) {
  if (!out) return;
  out->clear();
  if (!value) return;
  for (size_t off = 0; off < size;) {
    size_t step = layout::NtfsAttributeListEntryStep(value + off, size - off);
    // A step of 0 means the entry's length does not fit, which ends the list. An entry that fails
    // to decode is skipped, but the walk still moves on by its step.
    if (!step) break;
    layout::NtfsAttributeListEntry e;
    if (layout::DecodeNtfsAttributeListEntry(value + off, size - off, &e)) out->push_back(e);
    off += step;
  }
}

int CNTFS::ReadAttributeList(const uint8_t* record, const RunReader& readRuns,
                             std::vector<layout::NtfsAttributeListEntry>* out) const {
  if (!record || !out) return RC_BAD_ARGUMENT;
  out->clear();
  NtfsAttr list;
  // Any failure of FindUnnamed, not just a missing list, is reported as RC_MISSING.
  if (FindUnnamed(record, NTFS_AT_ATTRIBUTE_LIST, &list) != RC_OK) return RC_MISSING;
  if (!list.nonResident) {
    DecodeAttributeList(record + list.valueOffset, list.valueLength, out);
    return RC_OK;
  }
  // Only a list that begins at VCN 0, is at most 1 MiB and comes with a reader is read from the
  // device.
  if (list.lowestVcn != 0 || list.dataSize > kMaxAttributeList || !readRuns) return RC_MISSING;
  RunList* runs = nullptr;
  if (DecodeRunList(record + list.pairsOffset, list.pairsLength, &runs) != RC_OK) return RC_MISSING;
  std::vector<uint8_t> bytes(size_t(list.dataSize));
  int rc = readRuns(runs, list.dataSize, bytes.data());
  // The run list is released whether the read worked or not.
  runs->Release();
  if (rc != RC_OK) return RC_MISSING;
  DecodeAttributeList(bytes.data(), bytes.size(), out);
  return RC_OK;
}

bool CNTFS::HasAttributeList(const uint8_t* record) const {
  uint32_t cursor = 0;
  NtfsAttr a;
  // Any attribute list counts, named or not; a broken layout just ends the walk with false.
  while (NextAttribute(record, &cursor, &a) == 1)
    if (a.type == NTFS_AT_ATTRIBUTE_LIST) return true;
  return false;
}

bool CNTFS::GatherDataExtents(const uint8_t* base, uint64_t n, const RecordReader& readRecord,
                              const RunReader& readRuns, std::vector<NtfsRun>* out, uint64_t* dataSize,
                              uint16_t* flags) const {
  if (!base || !out || !dataSize || !flags || !readRecord) return false;
  std::vector<Extent> extents;
  bool haveFirst = false;
  // Collects every unnamed non-resident $DATA of one record. The first one found at VCN 0 sets
  // *dataSize and *flags, and the base is taken first, so its values win.
  auto take = [&](const uint8_t* rec) {
    uint32_t cursor = 0;
    NtfsAttr a;
    while (NextAttribute(rec, &cursor, &a) == 1) {
      if (a.type != NTFS_AT_DATA || a.nameLength || !a.nonResident) continue;
      Extent e;
      e.vcn = a.lowestVcn;
      // An attribute whose pairs fail to decode is dropped, which leaves a gap where the joining
      // below stops.
      if (DecodeMappingPairs(rec + a.pairsOffset, a.pairsLength, &e.runs) != RC_OK) continue;
      if (a.lowestVcn == 0 && !haveFirst) {
        haveFirst = true;
        *dataSize = a.dataSize;
        *flags = a.flags;
      }
      extents.push_back(std::move(e));
    }
  };
  take(base);

  // The other records that the attribute list names for the unnamed $DATA.
  std::set<uint64_t> refs;
  std::vector<layout::NtfsAttributeListEntry> entries;
  // The result is ignored: without a list, only the base's own extents are used.
  ReadAttributeList(base, readRuns, &entries);
  for (const layout::NtfsAttributeListEntry& e : entries) {
    // Entries that point at n itself are skipped because the base was already taken; the set
    // removes repeats and visits records in ascending order.
    if (e.type == NTFS_AT_DATA && e.nameLength == 0 && e.record != n) refs.insert(e.record);
    if (refs.size() > NTFS_MAX_LISTED_RECORDS) break;
  }
  std::vector<uint8_t> rec(m_recordBytes);
  for (uint64_t ref : refs) {
    layout::NtfsFileRecordHeader h;
    // A record is skipped when it cannot be read or its header does not mark it as a file record.
    if (readRecord(ref, rec.data()) != RC_OK || !ReadRecordHeader(rec.data(), &h) || !h.isFile) continue;
    if ((h.baseRecord & kRefMask) != n) continue;  // reused by another file since
    take(rec.data());
  }
  if (!haveFirst) return false;
  // Example: extents at VCN 0 (10 clusters), VCN 10 (5) and VCN 20; after 15 clusters, 20 != 15,
  // so out holds 15 clusters.
  std::sort(extents.begin(), extents.end(), [](const Extent& a, const Extent& b) { return a.vcn < b.vcn; });
  uint64_t expected = 0;
  out->clear();
  for (const Extent& e : extents) {
    if (e.vcn != expected) break;
    for (const NtfsRun& r : e.runs) {
      // When the cluster count would overflow, the result is what has been joined so far.
      if (r.clusters > UINT64_MAX - expected) return !out->empty();
      expected += r.clusters;
      out->push_back(r);
    }
  }
  return !out->empty();
}

IFileInfo* CNTFS::CreateListedFileInfo(const uint8_t* base, uint64_t n, const std::u16string& name,
                                       const RecordReader& readRecord, const RunReader& readRuns) const {
  std::vector<NtfsRun> runs;
  uint64_t size = 0;
  uint16_t flags = 0;
  if (name.empty() || !GatherDataExtents(base, n, readRecord, readRuns, &runs, &size, &flags)) return nullptr;
  // Encrypted data is refused, and the size must fit the signed value that SetSize takes.
  if ((flags & NTFS_ATTR_ENCRYPTED) || size > uint64_t(INT64_MAX)) return nullptr;
  uint64_t created = 0, modified = 0;
  if (GetStandardTimes(base, &created, nullptr, &modified, nullptr) != RC_OK) return nullptr;
  RunList* list = nullptr;
  if (BuildRunList(runs, &list) != RC_OK) return nullptr;
  CFileInfo* file = new (std::nothrow) CFileInfo();
  // The run list is released here only when the file object cannot be made.
  if (!file) {
    list->Release();
    return nullptr;
  }
  file->SetName(name.c_str());
  if (flags & NTFS_ATTR_COMPRESSED) file->AddFlags(FF_COMPRESSED);
  file->SetRunList(list);
  file->SetSize(int64_t(size));
  // FileTimeToTime takes the low and high 32-bit halves of each 64-bit time.
  file->SetTimes(uint64_t(FileTimeToTime(uint32_t(created), uint32_t(created >> 32))),
                 uint64_t(FileTimeToTime(uint32_t(modified), uint32_t(modified >> 32))));
  return file;
}

int CNTFS::ReadRunBytes(const RunList* runs, uint64_t size, uint8_t* out) const {
  if (!m_device || !out || m_bytesPerSector == 0) return RC_READ_FAILED;
  uint64_t done = 0;
  size_t guard = 0;
  // Visits at most 2^24 nodes. A list that ends before size bytes leads to RC_READ_FAILED at the
  // end.
  for (const RunList* r = runs; r && done < size && guard < (1u << 24); r = r->m_next, ++guard) {
    // The last node may be read only in part: a node of 8 sectors × 512 = 4096 bytes with 1000
    // bytes still needed reads 1000.
    uint64_t take = std::min<uint64_t>(uint64_t(r->m_count) * m_bytesPerSector, size - done);
    if (r->m_start == RUN_HOLE) {
      std::memset(out + done, 0, size_t(take));
      done += take;
      continue;
    }
    // Refuses a start whose byte offset would not fit in int64_t.
    if (r->m_start > uint64_t(INT64_MAX) / m_bytesPerSector) return RC_READ_FAILED;
    int64_t pos = int64_t(r->m_start * m_bytesPerSector);
    if (m_device->Seek(pos, 0) != pos) return RC_READ_FAILED;
    uint64_t left = take;
    while (left) {
      uint32_t chunk = uint32_t(std::min<uint64_t>(left, kReadChunk));
      int got = m_device->Read(out + done, chunk);
      // A short read counts as a failure, as does a negative count.
      if (got < 0 || uint32_t(got) != chunk) return RC_READ_FAILED;
      done += chunk;
      left -= chunk;
    }
  }
  return done == size ? RC_OK : RC_READ_FAILED;
}

int CNTFS::GetListedFileName(const uint8_t* record, uint64_t n, const RecordReader& readRecord,
                             const RunReader& readRuns, std::u16string& name, uint64_t* parent,
                             bool* isDirectory, uint64_t* dataSize, uint16_t* parentSequence) const {
  if (!readRecord) return RC_BAD_ARGUMENT;
  // FileNameOf calls this after the record's own names, with the rank reached so far. PickFileName
  // replaces the name only when a listed record's namespace ranks higher.
  auto listed = [&](std::u16string& nm, uint64_t* p, uint16_t* seq, int* rank) {
    std::vector<layout::NtfsAttributeListEntry> entries;
    if (ReadAttributeList(record, readRuns, &entries) != RC_OK) return;
    std::unordered_set<uint64_t> seen;
    std::vector<uint8_t> ext(m_recordBytes);
    for (const layout::NtfsAttributeListEntry& e : entries) {
      // Entries for the base itself are skipped because its names were already read. Each
      // extension record is read once, and no new record is read once the limit is passed.
      if (e.type != NTFS_AT_FILE_NAME || e.record == n || seen.size() > NTFS_MAX_LISTED_RECORDS ||
          !seen.insert(e.record).second)
        continue;
      layout::NtfsFileRecordHeader h;
      if (readRecord(e.record, ext.data()) != RC_OK || !ReadRecordHeader(ext.data(), &h) || !h.isFile ||
          (h.baseRecord & kRefMask) != n)
        continue;  // reused by another file since
      PickFileName(ext.data(), nm, p, seq, rank);
    }
  };
  return FileNameOf(record, listed, name, parent, isDirectory, dataSize, parentSequence);
}

int CNTFS::DumpRecord(const uint8_t* record) const {
  if (!record) return RC_BAD_ARGUMENT;
  // Opens in append mode, so each call adds one record after those already in the file.
  FILE* f = std::fopen("MFT.DAT", "a+b");
  if (!f) return RC_READ_FAILED;
  size_t wrote = std::fwrite(record, 1, m_recordBytes, f);
  int closed = std::fclose(f);
  // A short write and a failed close both give RC_READ_FAILED.
  return wrote == m_recordBytes && closed == 0 ? RC_OK : RC_READ_FAILED;
}

// The one home of the question "which file system lies here, and where does it begin".
// Every caller asks it: the device listing (what a partition or drive-letter volume holds),
// Deleted Recovery (which scanner, and through which boot sector), Volume Recovery of a
// partition and of a whole disk (which reader, from where), and the formatted FAT reader
// (the cluster size and data start that its folder clusters give). It weighs boot sectors
// and their backups, FATs, folder clusters, NTFS file records, exFAT entries and up-case
// tables, and HFS+ catalog nodes, and answers with the volumes it finds (common/inc/volumefind.h).
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "common/inc/volumefind.h"

class IStorageDevice;
class INotifySink;
class CNTFS;

namespace vfind {

// Where a FAT's two copies were met: device sectors of their first sectors, and the entry
// width their distance and first entries give (12, 16 or 32).
struct FatCopies {
  uint64_t first = 0, second = 0;
  int bits = 0;
};

class VolumeFinder {
 public:
  explicit VolumeFinder(IStorageDevice* device);
  ~VolumeFinder();
  VolumeFinder(const VolumeFinder&) = delete;
  VolumeFinder& operator=(const VolumeFinder&) = delete;

  // Progress goes to the sink as the format scan reports it, and raises *base (the percent
  // the scan has reached, shared with its reader). Both may be null.
  void SetProgress(INotifySink* sink, int* base) {
    m_sink = sink;
    m_base = base;
  }

  int Find(FindScope scope, FindArea area, std::vector<FoundVolume>* out);

  // The steps Find is made of; the format scan's named operations ask them one by one.
  // The first sector's boot record (or HFS+ header), else a copy of it in its usual place
  // that names this start and agrees with the volume's own structures: 0, 43 when there is
  // none, 5 when the first sector cannot be read.
  int FindBootRecords(FoundVolume* out);
  // The first 100000 sectors, for a boot record that its structures confirm or a copy of
  // one: 0 with *sector where the volume begins, or 43.
  int SearchBootSector(uint64_t* sector, int* fileSystem);
  // The contents of a volume that begins at the device's start: its FATs, folders, file
  // records, exFAT entries or catalog nodes. 0 with *out (start 0), else 104.
  int SearchVolumeContent(FoundVolume* out);
  // The contents of the first half of a stretch whose boot sectors are gone.
  int SearchStretchContent(FoundVolume* out);

  // The formatted FAT reader's geometry: every pair of consecutive folder clusters on the
  // device ("." entries that name their own clusters) proposes a cluster size and a data
  // start, and the proposal most pairs agree on wins (the later one on a tie). With
  // passOverFirstNine the first nine folder clusters are passed over (a Mac's system
  // folders, which it may copy about). progress(done, total bytes) is asked at every
  // sector read; non-zero stops the search. Folders met by an earlier content search are
  // not read again.
  struct FolderVote {
    bool found = false;
    bool stopped = false;
    int64_t clusterBytes = 0, dataStart = 0;  // bytes
    int64_t dotClusters = 0;                  // folder clusters met, passed over ones included
    int64_t readFailures = 0;                 // unreadable sectors inside the device
  };
  void VoteByFolders(bool fat32, bool passOverFirstNine, const std::function<int(int64_t, int64_t)>& progress,
                     FolderVote* out);

  // Folder clusters another pass over the whole device met (the FAT reader's own survey),
  // for the vote: the first 64 bytes of each sector that opens with "." and ".." entries, at
  // its byte offset, in device order; whole when that pass read every sector. Taken only where
  // this search has not read every sector itself.
  struct DotSector {
    int64_t offset;
    uint8_t head[64];
  };
  void TakeFolders(const std::vector<DotSector>& dots, bool whole);

  // The layout of a FAT volume of that entry width (16 stands for FAT12 as well) that begins
  // at the device's start and whose boot sectors are gone, from its two FATs: where they
  // lie, the root folder behind them and the folders and files it names (whose clusters and
  // chains must agree with the cluster size), and the clusters the FAT has room for. The
  // copies a content search met are taken; else the device's start is searched for them.
  bool FatLayout(int bits, FoundGeometry* out);
  bool FatLayoutFromCopies(const FatCopies& copies, FoundGeometry* out);

  // Every batch of the search over every volume (and of a content search that reads for it),
  // handed on as read: sectors [first, first + sectors) at p, got sectors of it in memory.
  typedef std::function<void(const uint8_t* p, uint64_t first, uint32_t sectors, uint32_t got)> Tap;
  void SetTap(Tap tap) { m_tap = std::move(tap); }

  // The sectors that open with "FILE" (NTFS file records), in order, which the search over
  // every volume met; null unless it read every sector of the device.
  const std::vector<uint64_t>* FileRecordSectors() const { return m_recordsWhole ? &m_records : nullptr; }

  // Reads of sectors inside the device that failed during the searches.
  int64_t ReadFailures() const { return m_readFailures; }

  // Sector tests: whether the sector opens with "." and ".." entries (names only), opens an
  // identity up-case table or holds only exFAT directory entries, holds the "$MFT" record.
  static bool IsFatDotEntries(const uint8_t* sector);
  static bool IsExfatUpcase(const uint8_t* sector, uint32_t sectorSize);
  bool IsMftRecord(const uint8_t* record);
  // The first sector of a FAT: the media byte, and end marks for clusters 0 and 1 (12, 16
  // or 32 bits wide, as far as the first bytes tell); 0 when it is none.
  static int FatStartBits(const uint8_t* sector, uint32_t sectorSize);

 private:
  struct Dot {
    int64_t offset;  // bytes
    uint16_t low, high;  // the cluster the "." entry names
    bool strict;     // both entries are folders of size 0, as the FAT reader requires
  };
  class FatStarts;

  int SectorBytes(uint32_t* bps);
  // Raises the shared percent to p and says it; true when the sink asks to stop.
  bool Percent(int event, int p);
  // len: the bytes at sector (0: a whole sector of bps).
  void RecordDot(const uint8_t* sector, uint64_t at, uint32_t bps, uint32_t len = 0);
  // The pass over every volume (kAll), which goes on from where a content search stopped.
  struct AllPass;
  int FindAll(FindArea area, std::vector<FoundVolume>* out);
  int StartAll();
  // Sectors [start, start + usable) of the device, got of them in buf (the rest lets a record
  // or node that begins near the end be read whole), for the pass over every volume; taken
  // only where the pass has looked at every sector before start.
  void FeedAll(const uint8_t* buf, uint64_t start, uint32_t usable, uint32_t got);
  uint32_t AllOverlap(uint32_t bps) const;
  static void KeepRecordSector(AllPass* p, uint64_t at);

  IStorageDevice* m_device;
  INotifySink* m_sink = nullptr;
  int* m_base = nullptr;
  int m_ownBase = 0;
  std::unique_ptr<CNTFS> m_ntfs;
  int64_t m_readFailures = 0;
  uint64_t m_lastBootCopy = 0;  // the boot-sector search's find: where its copy lay, from its start
  // Folder clusters met by a content search that read every sector up to m_dotsUpTo without
  // a failure, in device order.
  std::vector<Dot> m_dots;
  FatCopies m_copies;  // the FAT copies the last content search settled on
  std::unique_ptr<AllPass> m_all;
  Tap m_tap;
  std::vector<uint64_t> m_records;
  bool m_recordsWhole = false;
  uint64_t m_dotsUpTo = 0;
  bool m_dotsWhole = true;
};

// One FILE record (ntfs.RecordBytes() into out) read at a device sector and fixed up; false
// when it cannot be read or is not a sound FILE record.
bool ReadFixedRecord(IStorageDevice* device, const CNTFS& ntfs, uint64_t sector, uint8_t* out);

// 0, the cluster size and the volume's start when the fixed-up "$MFT" record read at
// device sector s is the real record 0 and not its mirror copy: record 0 must also be
// found where the $MFTMirr record that follows it points, or a boot sector at the computed
// start must name the same $MFT cluster. 43 otherwise, and never a start below sector 0.
int ConfirmMftBase(IStorageDevice* device, const CNTFS& ntfs, const uint8_t* record, uint64_t s,
                   uint32_t* sectorsPerCluster, uint64_t* base);

}  // namespace vfind

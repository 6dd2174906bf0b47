// Rebuilds the files of a formatted or damaged NTFS volume from the FILE records that
// survive anywhere on the device, without trusting the $MFT's own run list.
//
// A volume formatted again may hold the records of two volumes: the present one, which its
// boot sector and $MFT describe, and the old one under it, whose runs count clusters of
// another size. Each record's runs are read in the cluster size of the volume it belongs to:
// the present volume's records in its own, the old volume's in the size its records vote
// for. A record whose own $DATA proves a size reads in that size when some volume is known
// to use it; where no size can be told, the file is listed without data.
#pragma once
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "filesystems/format/format.h"
#include "graphfs/graphfeeder.h"

class CNTFS;
class IFileInfo;
struct NtfsBootInfo;
struct NtfsRun;

class CNTFSFormat : public CScanOperator, public IFormatReaderLink {
 public:
  CNTFSFormat(IStorageDevice* device, IFileManager* manager, CFormat* parent);
  virtual ~CNTFSFormat();

  int Scan(INotifySink* sink) override;
  int GetScanType() override { return Scan_FormatNtfs; }
  IDeviceBitmap* CreateDeviceBitmap() override { return nullptr; }
  void SetFormatParent(CFormat* parent) override { m_parent = parent; }

  int NameRoots(INotifySink* sink);
  // The graph's file callback (folder path, name, file record, this object): a copy of the
  // record goes to the results tree, whose answer is returned.
  static int AddNodeToManager(const char16_t* folderPath, const char16_t* name, void* payload, void* user,
                              int);

 private:
  struct Vote {
    uint64_t sector;
    uint32_t sectorsPerCluster;
    bool used;
  };
  // Where records of a $MFT lie: device sectors from start on, the first holding record
  // firstRecord, in clusters of spc sectors.
  struct MftExtent {
    uint64_t start;
    uint64_t sectors;
    uint64_t firstRecord;
    uint32_t spc;
  };
  // Device sectors of the volume's own files' data.
  struct SectorRange {
    uint64_t start;
    uint64_t count;
  };
  // A record built once the scan has seen every record: in clusters of spc sectors, or of the
  // old volume's voted size when spc is 0.
  struct HeldRecord {
    uint64_t sector;
    uint32_t spc;
    bool old;
  };
  // Which volume a record belongs to.
  enum Home { kPresent, kOldMft, kOldPlaced, kForeign };

  int ScanVolume(INotifySink* sink);
  // Cluster size and record size into the record reader and the dispatcher's parameter;
  // false when they do not fit.
  bool ApplyGeometry(uint32_t bytesPerSector, uint32_t sectorsPerCluster, uint32_t recordBytes,
                     uint64_t volumeSectors);
  // The record reader's cluster size alone, for one record's runs.
  bool UseClusterSize(uint32_t sectorsPerCluster);
  // One fixed-up record found at a device sector into the graph, its runs read in clusters
  // of spc sectors (0: none can be told, the file is listed without data). Old records'
  // data that the present volume has written over is not handed out.
  int BuildFilesFromRecords(const uint8_t* record, uint64_t sector, uint32_t spc, bool old);
  // A record of a volume whose cluster size is classSpc (0: not known yet): built, or held
  // for the end when its own $DATA proves another size that no volume is known to use, or
  // when its name or data lie in extension records.
  void BuildOrHold(const uint8_t* record, uint64_t sector, uint32_t classSpc, bool old);
  // Builds the records held for the end, once every record has voted.
  void BuildHeld();
  // Records that waited for the old volume's vote, read again and built with its size.
  void ResolvePending();
  // Records kept while the search had not placed the volume: those of its own are handled
  // as if met now, the rest are another volume's.
  void ResolveSearchPending();
  bool InsideVolume(uint64_t s) const;
  // A "$MFT" record confirmed at device sector s with clusters of spc sectors, found with no
  // boot sector: its runs give the volume's own $MFT, and the $Bitmap where the volume ends.
  void AnchorOnMftRecord(const uint8_t* record, uint64_t s, uint32_t spc);
  // The present volume's size, record count and $Bitmap once its own $MFT is known.
  void TakePresentVolume(const uint8_t* mftRecord, uint32_t spc);
  void CastVote(uint64_t sector, uint32_t sectorsPerCluster);
  // The old volume's size from every size records proved, when no three neighbours agreed:
  // the one most records prove, or none on a tie.
  void SettleBySizes();
  // A size that a record's own $DATA proves, counted for the sizes records agree on.
  void CountSize(uint32_t spc);
  // Whether records of that size are read in it: a volume here uses it, or at least two
  // records prove it.
  bool KnownSize(uint32_t spc) const;
  void HandleRecord(uint8_t* record, uint64_t sector);
  void HandleOwnRecord(const uint8_t* record, uint64_t sector);
  // An extension record (its base elsewhere) kept by its number, for the base records whose
  // names and data its attribute list puts there.
  void NoteExtension(const uint8_t* record, uint64_t sector);
  // A record read at device sector s and fixed up, not validated (an extension record has
  // no $STANDARD_INFORMATION).
  bool ReadFixedRecordLoose(uint64_t s, uint8_t* out) const;
  // Reads extension record n of base record base (sequence baseSequence), fixed up.
  int ReadExtension(uint64_t n, uint64_t base, uint16_t baseSequence, uint8_t* out) const;
  // The $MFT that a sound boot sector at base names, read with the record size the boot
  // sector gives once record 0's allocated size confirms it: true with the record size set
  // and the $MFT's extents kept as the volume's own.
  bool ReadOwnMft(const NtfsBootInfo& boot, uint64_t base, uint64_t end);
  // Which volume a record at device sector s belongs to; *spc is the cluster size of an old
  // $MFT's records.
  Home Classify(const uint8_t* record, uint64_t s, uint32_t* spc);
  // The extents of a $MFT whose runs count clusters of spc device sectors from the volume's
  // start; false when they do not fit.
  bool AddOwnMft(const std::vector<NtfsRun>& runs, uint64_t spc);
  bool InOwnMft(uint64_t s) const;
  // The old $MFT extent holding sector s, or null.
  const MftExtent* OldExtentAt(uint64_t s) const;
  void ClearOwnMft();
  void NoteOwnData(const uint8_t* record, uint32_t spc);
  bool InOwnData(uint64_t s) const;
  // Whether any sector of the file's runs lies in a cluster the present volume uses.
  bool PresentVolumeUses(IFileInfo* file) const;
  // Counts of the present $Bitmap's used clusters, so that a run is checked at once.
  void IndexPresentBitmap();
  // The clusters the present volume uses below cluster c (c at most the $Bitmap's bits).
  uint64_t PresentUsedBefore(uint64_t c) const;
  // Records that are not the volume's own: those lying in its own files' data are left out,
  // the rest are built as old records.
  void ResolveForeign();

  IStorageDevice* m_device;
  CNTFS* m_ntfs;
  char16_t m_rootName[264];
  CFormat* m_parent;
  CFormat* m_ownParent = nullptr;  // the dispatcher it makes for itself when made alone
  uint32_t m_found;
  GFS::CGraphFeeder m_feeder;  // the graph of a running scan and its pending count

  // One scan's state.
  CFormatParam* m_param;
  INotifySink* m_sink;
  bool m_recompute;  // the old volume's cluster size is still being voted
  bool m_mftSearch;
  bool m_final = false;  // every record has been seen: nothing is held any more
  uint64_t m_volumeSectors;
  uint64_t m_deviceSectors;  // the scanned device's length, which the volume cannot pass
  std::vector<uint64_t> m_pendingSectors;
  // Set when the volume's own $MFT is known (from a sound boot sector at the start and its
  // record 0, or from a "$MFT" record the search confirmed): only the volume's own records
  // vote, those outside the volume are left out, and the others wait for the end.
  bool m_anchored = false;
  // The present volume: its cluster size (0 when none is known), how many of the first
  // m_ownMft entries are its $MFT's, how many records that $MFT holds, and its $Bitmap.
  uint32_t m_presentSpc = 0;
  size_t m_presentExtents = 0;
  uint64_t m_presentRecords = 0;
  std::vector<uint8_t> m_presentBitmap;
  std::vector<uint64_t> m_presentUsedBefore;  // used clusters before each block of the $Bitmap
  uint32_t m_voteSpc = 0;     // the old volume's size once voted (or a boot sector's)
  uint32_t m_knownSizes = 0;  // bit n: some volume here has clusters of 2^n sectors
  std::vector<MftExtent> m_ownMft;
  std::map<uint64_t, uint64_t> m_ownSpans;  // device sectors those extents cover: start, end
  std::map<uint64_t, size_t> m_oldExtentAt;  // start of each old $MFT extent: its index
  std::vector<SectorRange> m_ownData;
  std::vector<uint64_t> m_foreignSectors;
  std::vector<HeldRecord> m_held;
  // (base record, record number): the sectors of that extension record's copies.
  std::map<std::pair<uint64_t, uint64_t>, std::vector<uint64_t>> m_extensions;
  size_t m_extensionCount = 0;
  Vote m_votes[3];
  uint64_t m_clusterHistogram[13];  // how often each power-of-two cluster size was proved
};

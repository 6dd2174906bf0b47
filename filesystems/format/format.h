// Recovery of a formatted volume: works out which file system the volume held and where
// it began, then runs the matching formatted-volume reader.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/inc/volumefind.h"
#include "filesystems/format/volumefinder.h"
#include "scanoperate/scanoperator.h"

class CFormat;
class INotifySink;

// The geometry that detection found and the readers refine; shared by the dispatcher and
// its reader, so that both write one progress line and one set of volume values.
class CFormatParam : public IScanParam {
 public:
  CFormatParam() : fileSystem(0), bytesPerSector(0), sectorsPerCluster(0), bootSector(0), scannedSectors(0) {}
  virtual ~CFormatParam() {}
  int SetValue(int value) override {
    fileSystem = value;
    return 0;
  }

  int fileSystem;         // FileSystem code; 0 = detect
  int bytesPerSector;
  int sectorsPerCluster;
  uint64_t bootSector;    // device sector of the old boot sector and cluster 0; 0 = unknown
  uint64_t scannedSectors;
};

// Implemented by the readers that read their geometry from the dispatcher. The dispatcher
// makes the readers of other file systems through their seams and links them here.
class IFormatReaderLink {
 public:
  virtual void SetFormatParent(CFormat* parent) = 0;
  // A reader that reads its whole device once for itself may take that pass from the format
  // scan's search for volumes, which reads the same device: its bytes handed over in order
  // from the device's start (bytes at a byte offset, and how many bytes lie in memory from
  // there, which may reach past them). Null for a reader that takes none.
  typedef std::function<void(const uint8_t* p, uint64_t offset, uint64_t bytes, uint64_t avail)> PassTap;
  virtual PassTap TakePass() { return nullptr; }

 protected:
  ~IFormatReaderLink() = default;
};

class CFormat : public CScanOperator {
 public:
  explicit CFormat(IStorageDevice* device);
  virtual ~CFormat();

  int Scan(INotifySink* sink) override;
  void Release() override;
  int GetScanType() override;
  IDeviceBitmap* CreateDeviceBitmap() override { return nullptr; }

  CFormatParam* FormatParam() { return m_param; }
  INotifySink* Sink() { return m_sink; }
  int& ProgressBase() { return m_progressBase; }
  // Reads of sectors on the device that failed during this scan's detection and searches.
  int64_t ReadFailures() const { return m_readFailures + (m_finder ? m_finder->ReadFailures() : 0); }
  // This scan's search for volumes: its readers ask it where their volume begins, and the
  // FAT reader takes on the folders it has met.
  vfind::VolumeFinder* Finder() { return m_finder.get(); }
  // The device the scan reads, which the search for volumes read.
  IStorageDevice* Device() { return m_device; }

  // The questions of where the volume lies, each answered by the search for volumes.
  // Searches the first sectors of the device for a boot record that its volume's own
  // structures confirm; *sector is where the volume begins (for HFS+, two sectors of 512
  // bytes before its header).
  int SearchBootSector(uint64_t* sector, int* fileSystem, int reserved);
  int FsCodeFromPartitionType(uint64_t* bootSector, int* fileSystem, uint64_t* scanned);
  // A volume that begins at the device's start: its boot sector's copies, then its contents.
  int DetectFsByContent(uint64_t* bootSector, int* fileSystem, uint64_t* scanned);
  // A disk or stretch: boot sectors and copies anywhere near its start, then its contents.
  int DetectWholeDisk(uint64_t* bootSector, int* fileSystem, uint64_t* scanned);

  // Sector tests: 0 when the test holds.
  static int IsFatDotEntries(const uint8_t* sector);
  static int IsExfatUpcase(const uint8_t* sector, int sectorSize);
  int FindMftRecord(const uint8_t* record);

 private:
  // One volume Volume Recovery reads: its file system, where its reader's view begins and how
  // far it reaches (0: the device's end), the folder its tree goes under (empty: "Volume"),
  // and for a volume another was formatted over, the present one that holds it.
  struct Planned {
    int fileSystem = 0;
    uint64_t start = 0, sectors = 0;
    bool main = false;
    std::u16string folder;
    bool older = false;
    int presentFs = 0;
    uint64_t presentStart = 0, presentSectors = 0;
  };
  int DeviceSectorBytes(uint32_t* bytes);
  int Detect(FindArea area, uint64_t* bootSector, int* fileSystem, uint64_t* scanned);
  IScanOperator* MakeReader(int fs, IStorageDevice* device);
  // The volumes the search over the whole device found besides the one detection chose.
  void PlanVolumes(int fs, uint64_t boot, const std::vector<FoundVolume>& found, std::vector<Planned>* plan);
  // Reads one more volume through a view of its own; its files go under its folder.
  int ReadOtherVolume(const Planned& v, INotifySink* sink);

  void ReleaseReader();

  IScanOperator* m_reader;
  IStorageDevice* m_device;
  // A FAT volume found past the device's start: what its reader reads and hands files to.
  IStorageDevice* m_view = nullptr;
  IFileManager* m_movedFiles = nullptr;
  INotifySink* m_sink;
  CFormatParam* m_param;
  std::unique_ptr<vfind::VolumeFinder> m_finder;
  int m_typeUnmapped;  // 1 until the type byte was mapped
  int m_progressBase;
  int64_t m_readFailures;
};

using vfind::ConfirmMftBase;
using vfind::ReadFixedRecord;

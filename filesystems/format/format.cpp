#include "filesystems/format/format.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "common/inc/bytes.h"
#include "common/inc/idevice.h"
#include "common/inc/ifilemanager.h"
#include "common/inc/inotifysink.h"
#include "common/inc/seams.h"
#include "common/layout/exfat_boot.h"
#include "common/layout/mbr.h"
#include "filesystems/format/ntfsformat.h"
#include "filesystems/format/volumeview.h"

CFormat::CFormat(IStorageDevice* device)
    : m_reader(nullptr),
      m_device(device),
      m_sink(nullptr),
      m_param(new CFormatParam()),
      m_finder(new (std::nothrow) vfind::VolumeFinder(device)),
      m_typeUnmapped(1),
      m_progressBase(0),
      m_readFailures(0) {
  m_pScanParam = m_param;
  if (m_finder) m_finder->SetProgress(nullptr, &m_progressBase);
}

CFormat::~CFormat() {
  ReleaseReader();
  m_pScanParam = nullptr;
  delete m_param;
}

void CFormat::Release() { delete this; }

void CFormat::ReleaseReader() {
  if (m_reader) m_reader->Release();
  m_reader = nullptr;
  if (m_view) m_view->Release();
  m_view = nullptr;
  if (m_movedFiles) m_movedFiles->Release();
  m_movedFiles = nullptr;
}

int CFormat::GetScanType() {
  // Before a scan has chosen a reader this is still the plain format scan.
  return m_reader ? m_reader->GetScanType() : Scan_Format;
}

int CFormat::DeviceSectorBytes(uint32_t* bytes) {
  int clusterBytes = 0, sectorBytes = 0;
  if (!m_device || m_device->GetClusterInfo(&clusterBytes, &sectorBytes) != 0) return RC_MISSING;
  if (sectorBytes <= 0 || !kbytes::IsPowerOfTwo(uint64_t(sectorBytes)) || sectorBytes > 65536)
    return RC_MISSING;
  *bytes = uint32_t(sectorBytes);
  return RC_OK;
}

int CFormat::Scan(INotifySink* sink) {
  if (!m_param) return RC_MISSING;
  if (!m_device) return RC_MISSING;
  m_sink = sink;
  m_readFailures = 0;
  ReleaseReader();  // a second scan starts from a fresh reader
  // and a fresh search, whose read failures and folders are this scan's.
  m_finder.reset(new (std::nothrow) vfind::VolumeFinder(m_device));
  if (!m_finder) return RC_NO_MEMORY;
  m_finder->SetProgress(sink, &m_progressBase);
  int fs = m_param->fileSystem;
  uint64_t boot = 0, scanned = 0;
  if (fs == 0) {
    int rc = FsCodeFromPartitionType(&boot, &fs, &scanned);
    if (rc != RC_OK) return rc == RC_NO_MEMORY ? rc : RC_WRONG_FS;
  }
  m_param->fileSystem = fs;
  m_param->bootSector = boot;
  m_param->scannedSectors = scanned;
  int clusterBytes = 0, sectorBytes = 0;
  m_device->GetClusterInfo(&clusterBytes, &sectorBytes);
  if (sectorBytes <= 0) return RC_MISSING;
  m_param->bytesPerSector = sectorBytes;
  m_param->sectorsPerCluster = clusterBytes > 0 ? clusterBytes / sectorBytes : 0;

  IScanOperator* reader = nullptr;
  switch (fs) {
    case FS_FAT16:
    case FS_FAT32:
      if (boot > 0) {
        // The FAT reader reads its volume from the device's first byte: a volume the search
        // found further on (a disk whose partition table is gone) is shown to it from its
        // own start, and its files are moved back to the device's sectors.
        m_view = new (std::nothrow) CVolumeView(m_device, boot, uint32_t(sectorBytes));
        if (m_pFileManager) m_movedFiles = new (std::nothrow) CMovedFiles(m_pFileManager, boot);
        if (!m_view || (m_pFileManager && !m_movedFiles)) {
          ReleaseReader();
          return RC_NO_MEMORY;
        }
      }
      reader = CreateFatFormatScanner(m_view ? m_view : m_device, fs);
      break;
    case FS_NTFS:
      reader = new (std::nothrow) CNTFSFormat(m_device, m_pFileManager, this);
      break;
    case FS_EXFAT:
      reader = CreateExfatFormatScanner(m_device);
      break;
    case FS_HFS:
    case FS_HFSP:
      reader = CreateHfspFormatScanner(m_device);
      break;
    default:
      return RC_WRONG_FS;
  }
  if (!reader) {
    ReleaseReader();
    return RC_NO_MEMORY;
  }
  reader->SetFileManager(m_movedFiles ? m_movedFiles : m_pFileManager);
  if (IFormatReaderLink* link = dynamic_cast<IFormatReaderLink*>(reader))
    link->SetFormatParent(this);
  m_reader = reader;
  // The reader's own failure is the scan's result: a failed read is never success. The
  // readers linked to this object count its unreadable sectors themselves, as they alone
  // know whether they were stopped; the FAT reader's end of the device (1) is folded here.
  int rc = m_reader->Scan(sink);
  if (rc == RC_STOP && ReadFailures() > 0) rc = RC_READ_FAILED;
  return rc;
}

int CFormat::FsCodeFromPartitionType(uint64_t* bootSector, int* fileSystem, uint64_t* scanned) {
  if (!bootSector || !fileSystem || !scanned) return RC_BAD_ARGUMENT;
  *bootSector = 0;
  *scanned = 0;
  *fileSystem = 0;
  IDevice* dev = m_device ? m_device->GetDevice() : nullptr;
  PartitionInfo info;
  std::memset(&info, 0, sizeof info);
  // A device without a partition record is a whole disk.
  uint32_t type = dev && dev->GetPartitionInfo(&info) == 0 ? info.PartitionType : PT_UNALLOCATED;
  m_typeUnmapped = 0;
  // A type told by a boot-sector copy: the copy is weighed again against the boot sectors
  // and copies near the start, as on a disk whose table is gone (a stick partitioned and
  // formatted again keeps the old volume's copy).
  if (dev && (info.Flags & PF_BOOT_DAMAGED)) return DetectWholeDisk(bootSector, fileSystem, scanned);
  // Empty entries and containers of other partitions: a volume found inside would not begin
  // where the container does.
  if (type == layout::kMbrTypeEmpty || type == layout::kMbrTypeGptProtective ||
      (type <= 0xFF && layout::IsExtendedPartitionType(uint8_t(type))))
    return RC_OK;  // fileSystem 0: nothing to recover with
  switch (type) {
    case 0x01: case 0x04: case 0x06: case 0x0E: case 0x14: case 0x16: case 0x1E:
      *fileSystem = FS_FAT16;
      return RC_OK;
    case 0x0B: case 0x0C: case 0x1B: case 0x1C:
      *fileSystem = FS_FAT32;
      return RC_OK;
    case 0x07: case 0x17: {
      // One type byte serves NTFS and exFAT: the boot sector's name tells them apart. A
      // boot sector that is gone leaves NTFS, the more common of the two.
      *fileSystem = FS_NTFS;
      uint32_t bps = 0;
      if (DeviceSectorBytes(&bps) == RC_OK) {
        std::vector<uint8_t> sec(bps < 512 ? 512 : bps);
        layout::ExfatBootSector b;
        if (m_device->ReadSectors(0, sec.data(), 1) != 1)
          ++m_readFailures;
        else if (layout::DecodeExfatBootSector(sec.data(), sec.size(), &b) && b.nameIsExfat)
          *fileSystem = FS_EXFAT;
      }
      return RC_OK;
    }
    case 0xB0: case 0xC0:
      *fileSystem = FS_EXFAT;
      return RC_OK;
    case 0xAF: case 0xBF:
      *fileSystem = FS_HFSP;
      return RC_OK;
    case PT_UNKNOWN_FS:
      return DetectFsByContent(bootSector, fileSystem, scanned);
    case PT_UNALLOCATED:
      return DetectWholeDisk(bootSector, fileSystem, scanned);
    default:
      // A type byte written for another system (a Linux partition reused, a table entry
      // rewritten) says nothing about what the sectors hold: they are asked instead.
      return DetectFsByContent(bootSector, fileSystem, scanned);
  }
}

int CFormat::SearchBootSector(uint64_t* sector, int* fileSystem, int) {
  return m_finder ? m_finder->SearchBootSector(sector, fileSystem) : RC_NO_MEMORY;
}

int CFormat::IsFatDotEntries(const uint8_t* sector) {
  if (!sector) return RC_BAD_ARGUMENT;
  return vfind::VolumeFinder::IsFatDotEntries(sector) ? RC_OK : RC_MISSING;
}

int CFormat::IsExfatUpcase(const uint8_t* sector, int sectorSize) {
  if (!sector || sectorSize < 32) return RC_BAD_ARGUMENT;
  return vfind::VolumeFinder::IsExfatUpcase(sector, uint32_t(sectorSize)) ? RC_OK : RC_WRONG_FS;
}

int CFormat::FindMftRecord(const uint8_t* record) {
  if (!record) return RC_BAD_ARGUMENT;
  return m_finder && m_finder->IsMftRecord(record) ? RC_OK : RC_CORRUPT_RECORD;
}

int CFormat::Detect(FindArea area, uint64_t* bootSector, int* fileSystem, uint64_t* scanned) {
  if (!bootSector || !fileSystem || !scanned) return RC_BAD_ARGUMENT;
  if (!m_finder) return RC_NO_MEMORY;
  uint32_t bps = 0;
  if (DeviceSectorBytes(&bps) != RC_OK) return RC_MISSING;
  std::vector<FoundVolume> found;
  int rc = m_finder->Find(FindScope::kFirst, area, &found);
  if (rc != RC_OK) return rc == RC_NO_MEMORY ? rc : RC_MISSING;
  if (found.empty()) return RC_WRONG_FS;
  // The volume the device shows now: Volume Recovery reads that one.
  *fileSystem = found[0].fileSystem;
  *bootSector = found[0].start;
  *scanned = found[0].scanned;
  return RC_OK;
}

int CFormat::DetectFsByContent(uint64_t* bootSector, int* fileSystem, uint64_t* scanned) {
  return Detect(FindArea::kVolume, bootSector, fileSystem, scanned);
}

int CFormat::DetectWholeDisk(uint64_t* bootSector, int* fileSystem, uint64_t* scanned) {
  return Detect(FindArea::kStretch, bootSector, fileSystem, scanned);
}

IScanOperator* CreateFormatScanner(IStorageDevice* device) {
  return new (std::nothrow) CFormat(device);
}

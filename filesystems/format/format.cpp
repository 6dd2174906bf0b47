#include "filesystems/format/format.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "common/inc/bytes.h"
#include "common/inc/idevice.h"
#include "common/inc/idevicebitmap.h"
#include "common/inc/ifilemanager.h"
#include "common/inc/inotifysink.h"
#include "common/inc/seams.h"
#include "common/layout/exfat_boot.h"
#include "common/layout/mbr.h"
#include "filemanager/wtext.h"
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

namespace {

// One line of progress from 0 to 100 across every volume Volume Recovery reads: each part
// (the search over the whole device, each volume's reader) reports its own 0 to 100, which
// lands in its share of the line, and the line never goes back. The start and finish of the
// scan are said once; any answer that asks to stop stops the rest as well.
class SliceSink final : public INotifySink {
 public:
  explicit SliceSink(INotifySink* sink) : m_sink(sink) {}
  // alone: the scan reads one volume, whose reader's finish is the scan's.
  void Set(int lo, int hi, bool alone) {
    m_lo = std::max(lo, m_shown);
    m_hi = std::max(hi, m_lo);
    m_alone = alone;
  }
  int Shown() const { return m_shown; }
  bool Stopped() const { return m_stopped; }
  bool Finished() const { return m_finished; }
  int Notify(int event, int64_t a, int64_t b, void* obj) override {
    if (!m_sink) return 0;
    if (event == NE_PERCENT || event == NE_FS_DETECT) {
      const int64_t p = std::min<int64_t>(std::max<int64_t>(a, 0), 100);
      m_shown = std::max(m_shown, m_lo + int(p * (m_hi - m_lo) / 100));
      a = m_shown;
    } else if (event == NE_STARTED) {
      if (m_started) return 0;
      m_started = true;
    } else if (event == NE_FINISHED) {
      m_finished = true;
      if (!m_alone) return 0;
    }
    int rc = m_sink->Notify(event, a, b, obj);
    if (rc != 0) m_stopped = true;
    return rc;
  }

 private:
  INotifySink* m_sink;
  int m_lo = 0, m_hi = 100, m_shown = 0;
  bool m_alone = true, m_started = false, m_finished = false, m_stopped = false;
};

const char16_t* FsName(int fs) {
  switch (fs) {
    case FS_FAT16: return u"FAT16";
    case FS_FAT32: return u"FAT32";
    case FS_NTFS: return u"NTFS";
    case FS_EXFAT: return u"exFAT";
    case FS_HFS: return u"HFS";
    case FS_HFSP: return u"HFS+";
    default: return u"Unknown";
  }
}

std::u16string Decimal(uint64_t n) { return wtext::FromAscii(std::to_string(n).c_str()); }

// The sectors a found volume covers as far as anything tells: its length, else up to the
// device's end.
uint64_t EndOf(const FoundVolume& v, uint64_t total) {
  return v.sectors && v.sectors <= total - std::min(v.start, total) ? v.start + v.sectors : total;
}

}  // namespace

IScanOperator* CFormat::MakeReader(int fs, IStorageDevice* device) {
  switch (fs) {
    case FS_FAT16:
    case FS_FAT32:
      return CreateFatFormatScanner(device, fs);
    case FS_NTFS:
      return new (std::nothrow) CNTFSFormat(device, nullptr, this);
    case FS_EXFAT:
      return CreateExfatFormatScanner(device);
    case FS_HFS:
    case FS_HFSP:
      return CreateHfspFormatScanner(device);
    default:
      return nullptr;
  }
}

void CFormat::PlanVolumes(int fs, uint64_t boot, const std::vector<FoundVolume>& found, std::vector<Planned>* plan) {
  uint64_t total = 0, size = 0;
  uint32_t bps = 0;
  if (DeviceSectorBytes(&bps) != RC_OK || m_device->GetSize(&size) != 0) return;
  total = size / bps;
  // The volume detection chose, read as it always was: the present volumes of the device and
  // where they end.
  uint64_t mainEnd = total;
  for (const FoundVolume& v : found)
    if (v.present && v.startKnown && v.start == boot && v.fileSystem == fs) mainEnd = EndOf(v, total);
  std::vector<const FoundVolume*> present;
  for (const FoundVolume& v : found)
    if (v.present && v.startKnown) present.push_back(&v);
  // The present volume whose sectors hold s, if any.
  auto holder = [&](uint64_t s) -> const FoundVolume* {
    for (const FoundVolume* p : present)
      if (p->start <= s && s < EndOf(*p, total)) return p;
    return nullptr;
  };
  for (const FoundVolume& v : found) {
    Planned p;
    p.fileSystem = v.fileSystem;
    if (v.present && v.startKnown) {
      if (v.start == boot && v.fileSystem == fs) continue;  // the one detection chose
      // A volume inside another one's sectors is one of its files (an image kept there).
      bool within = false;
      for (const FoundVolume* o : present)
        within = within || (o != &v && o->start < v.start && EndOf(v, total) <= EndOf(*o, total));
      if (within || (v.start >= boot && v.start < mainEnd && v.fileSystem == fs)) continue;
      p.start = v.start;
      p.sectors = EndOf(v, total) - v.start;
      p.folder = std::u16string(FsName(v.fileSystem)) + u" volume at sector " + Decimal(v.start);
    } else {
      // A volume formatted over: read from where the present one that holds it begins, up to
      // the next present volume. One of the same kind is read by the present one's reader,
      // which tells the older layout's folders and files from its own.
      const FoundVolume* h = holder(v.start);
      const int hfs = h ? h->fileSystem : (v.start >= boot && v.start < mainEnd ? fs : 0);
      if (hfs == v.fileSystem) continue;
      uint64_t from = h ? h->start : 0, to = total;
      if (!h) {
        for (const FoundVolume* o : present) {
          if (EndOf(*o, total) <= v.start) from = std::max(from, EndOf(*o, total));
          if (o->start > v.start) to = std::min(to, o->start);
        }
        if (v.startKnown) from = v.start;
      } else {
        for (const FoundVolume* o : present)
          if (o->start > h->start) to = std::min(to, o->start);
      }
      if (to <= from) continue;
      p.start = from;
      p.sectors = to - from;
      p.older = true;
      if (h) {
        p.presentFs = h->fileSystem;
        p.presentStart = h->start;
        p.presentSectors = EndOf(*h, total) - h->start;
      }
      p.folder = u"Earlier " + std::u16string(FsName(v.fileSystem)) + u" volume";
      if (from) p.folder += u" at sector " + Decimal(from);
      bool twice = false;
      for (const Planned& q : *plan) twice = twice || q.folder == p.folder;
      if (twice) continue;
    }
    plan->push_back(p);
  }
  std::stable_sort(plan->begin(), plan->end(), [](const Planned& a, const Planned& b) {
    return a.start != b.start ? a.start < b.start : !a.older && b.older;
  });
}

int CFormat::ReadOtherVolume(const Planned& v, INotifySink* sink) {
  int clusterBytes = 0, sectorBytes = 0;
  if (m_device->GetClusterInfo(&clusterBytes, &sectorBytes) != 0 || sectorBytes <= 0) return RC_MISSING;
  CVolumeView* view = new (std::nothrow) CVolumeView(m_device, v.start, uint32_t(sectorBytes));
  CMovedFiles* files = m_pFileManager ? new (std::nothrow) CMovedFiles(m_pFileManager, v.start) : nullptr;
  IScanOperator* reader = view ? MakeReader(v.fileSystem, view) : nullptr;
  IScanOperator* present = nullptr;
  IStorageDevice* presentView = nullptr;
  IDeviceBitmap* bitmap = nullptr;
  int rc = RC_NO_MEMORY;
  if (view && (files || !m_pFileManager) && reader) {
    view->SetLength(v.sectors);
    files->SetFolder(v.folder);
    if (v.older) {
      // What the present volume uses now is its own, whatever the older one's entries say.
      presentView = v.presentStart == 0 ? m_device : new (std::nothrow) CVolumeView(m_device, v.presentStart, uint32_t(sectorBytes));
      switch (v.presentFs) {
        case FS_FAT16: present = presentView ? CreateFat16DelScanner(presentView) : nullptr; break;
        case FS_FAT32: present = presentView ? CreateFat32DelScanner(presentView) : nullptr; break;
        case FS_NTFS: present = presentView ? CreateNtfsDelScanner(presentView) : nullptr; break;
        case FS_EXFAT: present = presentView ? CreateExfatDelScanner(presentView) : nullptr; break;
        case FS_HFSP: present = presentView ? CreateHfspDelScanner(presentView) : nullptr; break;
        default: break;
      }
      if (present) bitmap = present->CreateDeviceBitmap();
      if (v.presentSectors) files->SetPresent(bitmap, v.presentStart, v.presentSectors, uint32_t(sectorBytes));
    }
    reader->SetFileManager(files);
    // The reader asks where its volume begins of a format scan of its own view.
    CFormat* own = new (std::nothrow) CFormat(view);
    if (own && own->m_param && own->m_finder) {
      own->m_param->fileSystem = v.fileSystem;
      own->m_param->bytesPerSector = sectorBytes;
      own->m_sink = sink;
      own->m_finder->SetProgress(nullptr, &own->m_progressBase);
      if (IFormatReaderLink* link = dynamic_cast<IFormatReaderLink*>(reader)) link->SetFormatParent(own);
      rc = reader->Scan(sink);
      m_readFailures += own->ReadFailures();
    }
    reader->Release();
    reader = nullptr;
    delete own;
  }
  if (reader) reader->Release();
  if (bitmap) bitmap->Release();
  if (present) present->Release();
  if (presentView && presentView != m_device) presentView->Release();
  if (files) files->Release();
  if (view) view->Release();
  return rc;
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
  // Told which file system to read, the scan reads that one volume; else every volume the
  // device holds, present or formatted over.
  const bool detect = fs == 0;
  // The FAT reader of a volume at the device's start takes its one pass over the device from
  // the search for volumes, which reads the same bytes (and, where the boot sectors are gone,
  // from the search that finds the volume too, before it is known to be FAT).
  IScanOperator* early = nullptr;
  auto tapInto = [&](int kind) {
    early = MakeReader(kind, m_device);
    IFormatReaderLink* link = dynamic_cast<IFormatReaderLink*>(early);
    IFormatReaderLink::PassTap tap = link ? link->TakePass() : nullptr;
    uint32_t bytes = 0;
    if (!tap || DeviceSectorBytes(&bytes) != RC_OK) return;
    m_finder->SetTap([tap, bytes](const uint8_t* p, uint64_t first, uint32_t sectors, uint32_t got) {
      tap(p, first * bytes, uint64_t(sectors) * bytes, uint64_t(got) * bytes);
    });
  };
  auto untap = [&]() {
    m_finder->SetTap(nullptr);
    if (early) early->Release();
    early = nullptr;
  };
  if (detect) {
    tapInto(FS_FAT32);
    int rc = FsCodeFromPartitionType(&boot, &fs, &scanned);
    if (rc != RC_OK) {
      untap();
      return rc == RC_NO_MEMORY ? rc : RC_WRONG_FS;
    }
    if (fs != FS_FAT32 || boot != 0) {
      untap();
      if (fs == FS_FAT16 && boot == 0) tapInto(FS_FAT16);
    }
  }
  m_param->fileSystem = fs;
  m_param->bootSector = boot;
  m_param->scannedSectors = scanned;
  int clusterBytes = 0, sectorBytes = 0;
  m_device->GetClusterInfo(&clusterBytes, &sectorBytes);
  if (sectorBytes <= 0) return RC_MISSING;
  m_param->bytesPerSector = sectorBytes;
  m_param->sectorsPerCluster = clusterBytes > 0 ? clusterBytes / sectorBytes : 0;
  if (fs != FS_FAT16 && fs != FS_FAT32 && fs != FS_NTFS && fs != FS_EXFAT && fs != FS_HFS && fs != FS_HFSP) {
    untap();
    return RC_WRONG_FS;
  }

  // The whole device, read once, for every volume on it; its share of the progress line is
  // half of what is left, the readers' the other half by the sectors each reads.
  SliceSink slice(sink);
  std::vector<Planned> plan;
  uint64_t mainSectors = 0;
  const bool fat = fs == FS_FAT16 || fs == FS_FAT32;
  if (detect) {
    std::vector<FoundVolume> found;
    const int from = m_progressBase;
    slice.Set(from, from + (100 - from) / 2, false);
    m_progressBase = 0;
    m_finder->SetProgress(sink ? &slice : nullptr, &m_progressBase);
    IDevice* dev = m_device->GetDevice();
    PartitionInfo info;
    std::memset(&info, 0, sizeof info);
    const bool disk = !dev || dev->GetPartitionInfo(&info) != 0 || info.PartitionType == PT_UNALLOCATED;
    int rc = m_finder->Find(FindScope::kAll, disk ? FindArea::kStretch : FindArea::kVolume, &found);
    m_finder->SetTap(nullptr);
    if (rc == RC_NO_MEMORY || slice.Stopped()) {
      untap();
      return rc == RC_NO_MEMORY ? rc : RC_STOP;
    }
    PlanVolumes(fs, boot, found, &plan);
    uint64_t size = 0;
    const uint64_t total = m_device->GetSize(&size) == 0 ? size / uint64_t(sectorBytes) : 0;
    // Where other present volumes follow, the reader of this one reads no further than it
    // reaches.
    bool others = false;
    for (const Planned& p : plan) others = others || !p.older;
    for (const FoundVolume& v : found)
      if (v.present && v.startKnown && v.start == boot && v.fileSystem == fs && others)
        mainSectors = EndOf(v, total) - v.start;
    m_progressBase = 0;
    m_finder->SetProgress(sink ? &slice : nullptr, &m_progressBase);
  }
  uint64_t weight = 0, size = 0;
  const uint64_t total = m_device->GetSize(&size) == 0 ? size / uint64_t(sectorBytes) : 1;
  const uint64_t mainWeight = mainSectors ? mainSectors : (total > boot ? total - boot : 1);
  weight += mainWeight;
  for (const Planned& v : plan) weight += std::max<uint64_t>(v.sectors, 1);
  int lo = slice.Shown();
  auto share = [&](uint64_t w) {
    const int hi = lo + int((100 - lo) * std::min<uint64_t>(w, weight) / std::max<uint64_t>(weight, 1));
    slice.Set(lo, hi, plan.empty());
    lo = hi;
    weight -= std::min(w, weight);
  };
  share(mainWeight);
  INotifySink* readerSink = sink ? static_cast<INotifySink*>(&slice) : nullptr;
  if (detect) m_progressBase = 0;

  IStorageDevice* device = m_device;
  if (fat && (boot > 0 || (mainSectors && mainSectors < total - std::min(boot, total)))) {
    // Read through a view of its own, the volume is read anew.
    untap();
    // The FAT reader reads its volume from the device's first byte: a volume the search
    // found further on (a disk whose partition table is gone) is shown to it from its own
    // start, and no further than it reaches where others follow; its files are moved back to
    // the device's sectors. The other readers read from the boot sector the parameter names.
    CVolumeView* view = new (std::nothrow) CVolumeView(m_device, boot, uint32_t(sectorBytes));
    if (view) view->SetLength(mainSectors);
    m_view = view;
    if (m_pFileManager) m_movedFiles = new (std::nothrow) CMovedFiles(m_pFileManager, boot);
    if (!m_view || (m_pFileManager && !m_movedFiles)) {
      ReleaseReader();
      return RC_NO_MEMORY;
    }
    device = m_view;
  }
  IScanOperator* reader = early ? early : MakeReader(fs, device);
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
  int rc = m_reader->Scan(readerSink);
  if (rc == RC_STOP && ReadFailures() > 0) rc = RC_READ_FAILED;
  // The other volumes, in the order they lie, each under a folder of its own; each one's files
  // reach the results tree while it is read.
  const CFormatParam kept = *m_param;
  for (size_t i = 0; i < plan.size() && !slice.Stopped(); ++i) {
    share(std::max<uint64_t>(plan[i].sectors, 1));
    int other = ReadOtherVolume(plan[i], readerSink);
    if (slice.Stopped())
      rc = other;
    else if (other == RC_READ_FAILED && (rc == RC_OK || rc == RC_STOP))
      rc = RC_READ_FAILED;
  }
  // The parameter tells what the volume detection chose, as the device counts its sectors.
  m_param->fileSystem = kept.fileSystem;
  m_param->bytesPerSector = kept.bytesPerSector;
  m_param->sectorsPerCluster = kept.sectorsPerCluster;
  m_param->bootSector = kept.bootSector;
  m_param->scannedSectors = kept.scannedSectors;
  if (!plan.empty() && sink && slice.Finished()) sink->Notify(NE_FINISHED, 0, 0, nullptr);
  // The results tree keeps the caller's sink, not this scan's.
  if (m_pFileManager && sink) m_pFileManager->SetNotifySink(sink);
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

/*
 * Maps disk partitions and drive-letter volumes onto the IDevice interface. A CVolume turns its
 * own byte positions and sector numbers into absolute ones on its parent disk (StartSector times
 * the sector size), clipping reads and refusing writes at the partition end. A CVirtualVolume
 * opens the letter's own device handle and sends every transfer through a ChannelForward built
 * from that handle, its path and its sector size. In both, Refresh first detects the file system
 * from the volume's first sector, then fills label, free space, mount point and device facts
 * through a separate read-only query channel. Load validates an archived record before Refresh
 * recomputes the rest, and CloneFrom gives a copy a channel of its own.
 */
#include "storagedevice/cvolume.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "common/inc/bytes.h"
#include "common/inc/iarchive.h"
#include "common/layout/boot_signature.h"
#include "common/layout/exfat_boot.h"
#include "common/layout/fat_boot.h"
#include "common/layout/ntfs_boot.h"
#include "common/textutil.h"
#include "platform/platform.h"
#include "storagedevice/cdisk.h"
#include "storagedevice/channelforward.h"
#include "storagedevice/checkdbr.h"
#include "storagedevice/cstoragedevice.h"
#include "storagedevice/dbrcheck.h"

namespace {

// Queries run on a channel of their own, read-only: they never need to write.
IDeviceIo* OpenQueryChannel(const char* path) {
  IDeviceIo* io = CreateDeviceIo();
  if (!io) return nullptr;
  // Open returns 0 on success; on failure the io is released here, so the caller gets either an
  // opened channel or null.
  if (io->Open(path, KIO_RDONLY, 0) != 0) {
    io->Release();
    return nullptr;
  }
  return io;
}

// Label, free bytes and drive root of a volume, each left as it was when its query fails.
void QueryVolumeFacts(IDeviceIo* io, PartitionInfo* info, uint64_t* freeBytes) {
  // After a successful query the last unit is forced to 0, so a label that fills the buffer still
  // ends in a terminator; the whole buffer is copied, zero padding included.
  char16_t label[264];
  memset(label, 0, sizeof label);
  if (io->Query(DIQ_LABEL, label) == 0) {
    label[263] = 0;
    memcpy(info->Label, label, sizeof label);
  }
  uint64_t fb = 0;
  // The value is staged in fb so that a failed query leaves *freeBytes untouched.
  if (io->Query(DIQ_FREE_BYTES, &fb) == 0) *freeBytes = fb;
  char root[12];
  memset(root, 0, sizeof root);
  // Same pattern as the label: terminate, then copy all 12 bytes.
  if (io->Query(DIQ_DRIVE_ROOT, root) == 0) {
    root[11] = 0;
    memcpy(info->MountPoint, root, sizeof root);
  }
}

}  // namespace

// The serial starts at 0, so a null sector, an unlisted type or a failed decode all print "0". The
// format is lowercase hex with no padding: 0x1A2B3C4D gives "1a2b3c4d", cut to fit size by
// snprintf.
void VolumeSerialText(const uint8_t* sector, size_t sectorBytes, uint32_t type, char* out, size_t size) {
  if (!out || size == 0) return;
  uint32_t serial = 0;
  if (sector) {
    switch (type) {
      case PT_FAT12:
      case PT_FAT16:
      case PT_FAT32: {
        layout::FatBootSector boot;
        if (layout::DecodeFatBootSector(sector, sectorBytes, &boot))
          serial = type == PT_FAT32 ? boot.fat32.volumeId : boot.fat16.volumeId;
        break;
      }
      case PT_NTFS: {
        // The system reports the low half of the 64-bit serial.
        layout::NtfsBootSector boot;
        if (layout::DecodeNtfsBootSector(sector, sectorBytes, &boot)) serial = uint32_t(boot.serialNumber);
        break;
      }
      case PT_EXFAT: {
        layout::ExfatBootSector boot;
        if (layout::DecodeExfatBootSector(sector, sectorBytes, &boot)) serial = boot.volumeSerialNumber;
        break;
      }
      default:
        break;
    }
  }
  snprintf(out, size, "%x", serial);
}

// ---------------------------------------------------------------------------------------

CVolume::CVolume() : m_pParent(nullptr), m_sectorSize(512), m_ownsParent(false) {
  // A zeroed record means SectorCount 0, so until Assign or Load the volume has length 0: Read
  // returns 0 and Write refuses any bytes.
  memset(&m_info, 0, sizeof m_info);
  memset(m_path, 0, sizeof m_path);
}

CVolume::CVolume(CDisk* parent) : CVolume() {
  m_pParent = parent;
  // A parent that reports sector size 0 leaves the 512 default in place.
  if (parent && parent->GetSectorSize()) m_sectorSize = int(parent->GetSectorSize());
}

// The copy shares the parent pointer but never owns it, so destroying the copy never releases the
// disk.
CVolume::CVolume(const CVolume& o)
    : IDevice(), m_pParent(o.m_pParent), m_info(o.m_info), m_sectorSize(o.m_sectorSize), m_ownsParent(false) {
  memcpy(m_path, o.m_path, sizeof m_path);
}

CVolume::~CVolume() {
  // Only a volume filled by CloneFrom owns its disk.
  if (m_ownsParent && m_pParent) m_pParent->Release();
}

int CVolume::GetType() {
  return m_pParent && m_pParent->GetType() == DT_OTHER_DISK ? DT_PARTITION_OTHER : DT_PARTITION;
}

const char* CVolume::GetName() { return m_path; }

uint64_t CVolume::ByteLength() const {
  // A zero or negative count gives length 0.
  if (m_info.SectorCount <= 0) return 0;
  return uint64_t(m_info.SectorCount) * m_info.SectorSize;
}

int CVolume::GetSize(uint64_t* size) {
  if (size) *size = ByteLength();
  return 0;
}

int CVolume::GetPartitionInfo(PartitionInfo* info) {
  if (!info) return -1;
  *info = m_info;
  return 0;
}

int CVolume::GetGeometry(DiskGeometry*) { return -1; }

int64_t CVolume::Position() {
  if (!m_pParent) return -1;
  // Seek(0, 1) reads the parent's absolute position without moving it. Example: StartSector 2048
  // with 512-byte sectors gives base 1048576, so a parent at 1049600 is volume position 1024; a
  // parent before base gives -1.
  int64_t abs = m_pParent->Seek(0, 1);
  int64_t base = m_info.StartSector * int64_t(m_sectorSize);
  if (abs < base) return -1;
  return abs - base;
}

int CVolume::Read(void* buf, uint32_t count) {
  ZQ_ASSERT(m_pParent != NULL);
  if (!m_pParent) return -1;
  int64_t pos = Position();
  if (pos < 0) return -1;
  uint64_t len = ByteLength();
  // Read is clipped to the bytes left: with len 4096, pos 4000 and count 512, only 96 bytes are
  // read; at or past the end it returns 0.
  uint64_t left = uint64_t(pos) >= len ? 0 : len - uint64_t(pos);
  if (count > left) count = uint32_t(left);
  if (count == 0) return 0;
  return m_pParent->Read(buf, count);
}

int CVolume::Write(const void* buf, uint32_t count) {
  ZQ_ASSERT(m_pParent != NULL);
  if (!m_pParent) return -1;
  int64_t pos = Position();
  if (pos < 0) return -1;
  uint64_t len = ByteLength();
  // A write that would cross the partition end would touch the next partition: refused.
  if (uint64_t(pos) > len || count > len - uint64_t(pos)) return -1;
  return m_pParent->Write(buf, count);
}

void CVolume::Release() { delete this; }

int64_t CVolume::Seek(int64_t offset, int origin) {
  if (!m_pParent) return -1;
  // Origins are 0 from the start, 1 from the current place, 2 from the partition end; any other
  // origin returns -1.
  const int64_t base = m_info.StartSector * int64_t(m_sectorSize);
  const int64_t len = int64_t(ByteLength());
  // The parent seeks to an absolute place computed here; its own current position and end
  // are not the partition's.
  int64_t rel;
  if (origin == 0) {
    rel = offset;
  } else if (origin == 1) {
    int64_t cur = Position();
    if (cur < 0) return -1;
    if ((offset > 0 && cur > INT64_MAX - offset)) return -1;
    rel = cur + offset;
  } else if (origin == 2) {
    if (offset > 0 && len > INT64_MAX - offset) return -1;
    rel = len + offset;
  } else {
    return -1;
  }
  // rel may equal len (the end itself) but not pass it, and base + rel must not overflow. The
  // parent's answer is checked again, because it may stop elsewhere.
  if (rel < 0 || rel > len || rel > INT64_MAX - base) return -1;
  int64_t at = m_pParent->Seek(base + rel, 0);
  if (at < base || at - base > len) return -1;
  return at - base;
}

int CVolume::ReadSectors(int64_t first, void* buf, uint32_t count) {
  if (!m_pParent || first < 0) return -1;
  int64_t total = m_info.SectorCount;
  // An empty read exactly at the end succeeds with 0; any other start at or past the end is an
  // error.
  if (first >= total) return first == total && count == 0 ? 0 : -1;
  // Clipped to the partition: with 100 sectors, first 98 and count 8, only 2 sectors are read, and
  // the parent's returned count is passed back.
  if (uint64_t(count) > uint64_t(total - first)) count = uint32_t(total - first);
  return m_pParent->ReadSectors(m_info.StartSector + first, buf, count);
}

int CVolume::WriteSectors(int64_t first, const void* buf, uint32_t count) {
  if (!m_pParent || first < 0) return -1;
  // A secure erase must never reach the next partition.
  if (!kbytes::RangeInside(uint64_t(first), count, uint64_t(m_info.SectorCount > 0 ? m_info.SectorCount : 0)))
    return -1;
  return m_pParent->WriteSectors(m_info.StartSector + first, buf, count);
}

// The parent is shared by copies of this volume, so this closes the disk for all of them.
int CVolume::Close() { return m_pParent ? m_pParent->Close() : 0; }

IDeviceIo* CVolume::GetIo() { return m_pParent ? m_pParent->GetIo() : nullptr; }

// The record is version 3, the PartitionInfo size, then the raw struct. Load reads the same three
// items in order.
int CVolume::Save(IArchive* archive) {
  if (!archive) return -1;
  uint32_t version = 3, size = sizeof(PartitionInfo);
  if (archive->Write(&version, 4) != 0 || archive->Write(&size, 4) != 0 ||
      archive->Write(&m_info, sizeof m_info) != 0)
    return -1;
  return 0;
}

int CVolume::Load(IArchive* archive) {
  if (!archive) return -1;
  uint32_t version = 0, size = 0;
  // Any version up to 3 is accepted, but the struct size must match exactly.
  if (archive->Read(&version, 4) != 0 || version > 3 || archive->Read(&size, 4) != 0) return -1;
  if (size != sizeof(PartitionInfo)) return -1;
  PartitionInfo info;
  if (archive->Read(&info, sizeof info) != 0) return -1;
  // The record comes from a file: its start and length must give byte offsets that fit
  // 64 bits, or every later seek and path would be computed with an overflow.
  int64_t ss = m_pParent && m_pParent->GetSectorSize() ? int64_t(m_pParent->GetSectorSize()) : m_sectorSize;
  if (ss <= 0 || info.StartSector < 0 || info.SectorCount < 0 || info.StartSector > INT64_MAX / ss ||
      info.SectorCount > INT64_MAX / ss - info.StartSector)
    return -1;
  // Nor may it run past the end of its disk, where reads and an erase would be computed
  // against sectors the disk does not have. As in the tables, a partition that starts on
  // the disk but ends past it (the image was cut shorter since) is cut back and marked.
  if (m_pParent) {
    int64_t total = m_pParent->TotalSectors();
    // Example: on a 1000-sector disk, start 900 with count 200 becomes count 100 and gains
    // PF_CLIPPED; start 1000 or more is refused.
    if (info.StartSector >= total) return -1;
    if (info.SectorCount > total - info.StartSector) {
      info.SectorCount = total - info.StartSector;
      info.Flags |= PF_CLIPPED;
    }
  }
  // Assign runs Refresh, and Refresh fails without a parent, so a parentless volume cannot load.
  return Assign(info) == 0 ? 0 : -1;
}

int CVolume::Open() {
  // The parent's Open result is ignored; this always returns 0.
  if (m_pParent) m_pParent->Open();
  return 0;
}

// Stores the record without the detection and queries that Assign runs.
void CVolume::SetPartitionInfo(const PartitionInfo& info) { m_info = info; }

int CVolume::Assign(const PartitionInfo& info) {
  m_info = info;
  return Refresh();
}

void CVolume::SetParent(CDisk* disk) {
  m_pParent = disk;
  if (disk && disk->GetSectorSize()) m_sectorSize = int(disk->GetSectorSize());
}

IDevice* CVolume::GetParent() { return m_pParent; }

bool CVolume::DetectVolumeFs() {
  // Needs a parent with sectors of at least 512 bytes; the record's SectorSize is overwritten with
  // the disk's.
  if (!m_pParent || m_pParent->GetSectorSize() < 512) return false;
  m_sectorSize = int(m_pParent->GetSectorSize());
  m_info.SectorSize = uint32_t(m_sectorSize);
  std::vector<uint8_t> sector(static_cast<size_t>(m_sectorSize));
  // The first sector is read here only to prove it can be read; DetectOwnVolume reads what it
  // needs itself.
  if (m_info.StartSector < 0 || m_pParent->ReadSectors(m_info.StartSector, sector.data(), 1) != 1) return false;
  // A partition whose type came with it (a table byte, or an earlier detection) keeps the
  // cluster size it has; a refresh must not forget a detected one.
  if (m_info.SectorsPerCluster == 0) m_info.SectorsPerCluster = 8;
  // Here the cluster size is reset to 8 before detection, so a failed detection leaves 8. An
  // unallocated partition keeps its type when nothing is found.
  if (m_info.PartitionType == PT_UNDETECTED || m_info.PartitionType == PT_UNALLOCATED) {
    m_info.SectorsPerCluster = 8;
    // Where nothing names its file system, Volume Recovery finds the volume by itself.
    if (!DetectOwnVolume(this, &m_info) && m_info.PartitionType == PT_UNDETECTED)
      m_info.PartitionType = PT_UNKNOWN_FS;
  }
  return true;
}

int CVolume::Refresh() {
  if (!DetectVolumeFs()) return -1;
  uint64_t freeBytes = 0;
  if (m_pParent) {
    m_sectorSize = int(m_pParent->GetSectorSize());
    // The name is the parent's name followed by the partition number, the byte offset and the byte
    // length, dash-separated: partition 2 at sector 2048, 4096 sectors of 512 bytes, ends
    // "2-1048576-2097152". The same text is GetName and the path for the query channel.
    snprintf(m_path, sizeof m_path, "%s%u-%" PRId64 "-%" PRId64, m_pParent->GetName(),
             unsigned(m_info.PartitionNumber), m_info.StartSector * int64_t(m_sectorSize),
             m_info.SectorCount * int64_t(m_sectorSize));
    if (IDeviceIo* io = OpenQueryChannel(m_path)) {
      QueryVolumeFacts(io, &m_info, &freeBytes);
      io->Close();
      io->Release();
    }
    // "Partition<n>" is used as a label only when the queries gave neither a mount point nor a
    // label.
    if (m_info.MountPoint[0] == 0 && m_info.Label[0] == 0) {
      char text[32];
      snprintf(text, sizeof text, "Partition%d", m_info.PartitionNumber);
      AnsiToWide(m_info.Label, text, 264);
    }
  }
  // The serial is the mounted volume's; an unmounted one has none to report.
  std::vector<uint8_t> sector(static_cast<size_t>(m_sectorSize));
  // The first sector is read again because the buffer used during detection was local to
  // DetectVolumeFs.
  bool haveSector = m_info.MountPoint[0] != 0 && m_pParent &&
                    m_pParent->ReadSectors(m_info.StartSector, sector.data(), 1) == 1;
  VolumeSerialText(haveSector ? sector.data() : nullptr, sector.size(), m_info.PartitionType, m_info.SerialNumber,
                   sizeof m_info.SerialNumber);
  m_info.DiskIndex = m_pParent ? m_pParent->GetDiskIndex() : -1;
  // Free bytes are rounded down to whole sectors: 1000 bytes at 512 gives 1.
  m_info.FreeSectors = m_sectorSize > 0 ? int64_t(freeBytes / uint64_t(m_sectorSize)) : 0;
  return 0;
}

int CVolume::CloneFrom(IDevice* source) {
  // Cloning onto itself is a no-op that succeeds.
  if (source == this) return 0;
  CVolume* src = dynamic_cast<CVolume*>(source);
  if (!src || !src->m_pParent) return -1;
  // The assertion expects a fresh volume; the release below still drops an owned disk when the
  // assertion is compiled out.
  ZQ_ASSERT(!m_pParent);
  if (m_ownsParent && m_pParent) m_pParent->Release();
  m_pParent = nullptr;
  m_ownsParent = false;
  CDisk* disk = new (std::nothrow) CDisk();
  if (!disk) return -1;
  // On failure this volume is left with no parent and its old record, path and size.
  if (disk->CloneFrom(src->m_pParent) != 0) {
    disk->Release();
    return -1;
  }
  m_info = src->m_info;
  m_sectorSize = src->m_sectorSize;
  memcpy(m_path, src->m_path, sizeof m_path);
  // Ownership is set only after the clone succeeds, so the destructor releases just this private
  // disk.
  m_pParent = disk;
  m_ownsParent = true;
  return 0;
}

// ---------------------------------------------------------------------------------------

CVirtualVolume::CVirtualVolume() : m_pDev(nullptr), m_letter(0), m_sectorSize(0), m_readOnly(false) {
  // m_pDev stays null until OpenByLetter, which Load also calls, installs a handle.
  memset(&m_geometry, 0, sizeof m_geometry);
  memset(m_path, 0, sizeof m_path);
  memset(&m_info, 0, sizeof m_info);
}

CVirtualVolume::~CVirtualVolume() {
  // The destructor is private, so Release is the only way to end the object.
  if (m_pDev) m_pDev->Release();
}

int CVirtualVolume::GetType() { return DT_LETTER_VOLUME; }
const char* CVirtualVolume::GetName() { return m_path; }

int CVirtualVolume::GetSize(uint64_t* size) {
  if (size) *size = uint64_t(m_geometry.DiskSize);
  return 0;
}

int CVirtualVolume::GetPartitionInfo(PartitionInfo* info) {
  if (!info) return -1;
  *info = m_info;
  return 0;
}

int CVirtualVolume::GetGeometry(DiskGeometry* geometry) {
  if (!geometry) return -1;
  *geometry = m_geometry;
  return 0;
}

ChannelForward CVirtualVolume::Channel() {
  // Each I/O call builds a new forwarder from the handle, read-only flag, path and sector size.
  return ChannelForward(m_pDev, m_readOnly, m_path, m_geometry.BytesPerSector);
}

int CVirtualVolume::Read(void* buf, uint32_t count) { return Channel().Read(buf, count); }

int CVirtualVolume::Write(const void* buf, uint32_t count) { return Channel().Write(buf, count); }

void CVirtualVolume::Release() { delete this; }

int64_t CVirtualVolume::Seek(int64_t offset, int origin) { return Channel().Seek(offset, origin); }

int CVirtualVolume::ReadSectors(int64_t first, void* buf, uint32_t count) {
  return Channel().ReadSectors(first, buf, count);
}

int CVirtualVolume::WriteSectors(int64_t first, const void* buf, uint32_t count) {
  return Channel().WriteSectors(first, buf, count);
}

int CVirtualVolume::Close() { return Channel().Close(); }
IDeviceIo* CVirtualVolume::GetIo() { return m_pDev; }

int CVirtualVolume::Save(IArchive* archive) {
  if (!archive) return -1;
  int32_t letter = m_letter, ss = m_sectorSize;
  // Written in the order Load reads: geometry, path, record, letter, sector size.
  if (archive->Write(&m_geometry, sizeof m_geometry) != 0 || archive->Write(m_path, sizeof m_path) != 0 ||
      archive->Write(&m_info, sizeof m_info) != 0 || archive->Write(&letter, 4) != 0 || archive->Write(&ss, 4) != 0)
    return -1;
  return 0;
}

int CVirtualVolume::Load(IArchive* archive) {
  if (!archive) return -1;
  int32_t letter = 0, ss = 0;
  if (archive->Read(&m_geometry, sizeof m_geometry) != 0 || archive->Read(m_path, sizeof m_path) != 0 ||
      archive->Read(&m_info, sizeof m_info) != 0 || archive->Read(&letter, 4) != 0 || archive->Read(&ss, 4) != 0)
    return -1;
  // The path came from a file, so it is terminated before use.
  m_path[sizeof m_path - 1] = 0;
  m_sectorSize = ss;
  // The geometry and record just read are replaced by OpenByLetter's query and Refresh; a letter
  // outside 0..25 fails the load.
  return OpenByLetter(letter) == 0 ? 0 : -1;
}

int CVirtualVolume::Open() { return Channel().Open(); }

int CVirtualVolume::OpenByLetter(int index) {
  // Index 0 is 'A' and 25 is 'Z'; index 2 gives the path "\\.\C:".
  if (index < 0 || index > 25) return RC_OUT_OF_RANGE;
  char letter = char('A' + index);
  snprintf(m_path, sizeof m_path, "\\\\.\\%c:", letter);
  m_letter = index;
  // Unknown letters and optical drives are not offered.
  std::string target;
  if (!plat::LetterPath(letter, &target) || target.compare(0, 7, "/dev/sr") == 0) return RC_NOT_SUPPORTED;
  // The old handle is released only once the letter is accepted, so a refused letter keeps it;
  // m_path and m_letter already name the new letter.
  if (m_pDev) {
    m_pDev->Release();
    m_pDev = nullptr;
  }
  m_pDev = CreateDeviceIo();
  if (!m_pDev) return RC_READ_FAILED;
  int result = 0;
  if (Open() != 0) {
    result = RC_READ_FAILED;
  } else {
    memset(&m_geometry, 0, sizeof m_geometry);
    // The sector size must be a power of two of at least 512: 4096 passes, 520 fails.
    if (m_pDev->Query(DIQ_GEOMETRY, &m_geometry) != 0 || m_geometry.BytesPerSector < 512 ||
        !kbytes::IsPowerOfTwo(m_geometry.BytesPerSector))
      result = RC_READ_FAILED;
    else
      m_sectorSize = int(m_geometry.BytesPerSector);
  }
  if (result == 0 && Refresh() != 0) result = -1;
  // On any failure the handle is dropped, leaving m_pDev null.
  if (result != 0) {
    m_pDev->Release();
    m_pDev = nullptr;
  }
  return result;
}

bool CVirtualVolume::DetectFileSystem() {
  // Reads go through the channel, so m_sectorSize must be set before ReadSectors.
  m_sectorSize = int(m_geometry.BytesPerSector);
  m_info.SectorSize = m_geometry.BytesPerSector;
  if (m_sectorSize < 512) return false;
  std::vector<uint8_t> sector(static_cast<size_t>(m_sectorSize));
  if (ReadSectors(m_info.StartSector, sector.data(), 1) != 1) return false;
  // Sectors per cluster default to 4. Unlike CVolume, a failed detection here sets PT_UNKNOWN_FS
  // whatever the type was.
  m_info.SectorsPerCluster = 4;
  if (!DetectOwnVolume(this, &m_info)) m_info.PartitionType = PT_UNKNOWN_FS;
  return true;
}

int CVirtualVolume::Refresh() {
  if (!DetectFileSystem()) return -1;
  // Index 2 gives "C:\".
  snprintf(m_info.MountPoint, sizeof m_info.MountPoint, "%c:\\", 'A' + m_letter);
  uint64_t freeBytes = 0;
  if (IDeviceIo* io = OpenQueryChannel(m_path)) {
    QueryVolumeFacts(io, &m_info, &freeBytes);
    char path[264];
    memset(path, 0, sizeof path);
    if (io->Query(DIQ_PATH, path) == 0) {
      path[263] = 0;
      memcpy(m_info.DevicePath, path, sizeof path);
    }
    io->Close();
    io->Release();
  }
  m_info.DiskIndex = -1;
  m_info.FreeSectors = m_sectorSize > 0 ? int64_t(freeBytes / uint64_t(m_sectorSize)) : 0;
  // The length comes from the geometry: a 1 GiB volume at 512 bytes per sector is 2097152 sectors.
  m_info.SectorCount = m_sectorSize > 0 ? m_geometry.DiskSize / m_sectorSize : 0;
  return 0;
}

int CVirtualVolume::CloneFrom(IDevice* source) {
  if (source == this) return 0;
  CVirtualVolume* src = dynamic_cast<CVirtualVolume*>(source);
  if (!src || !src->m_pDev) return -1;
  // Opens this object's own channel on the source's device; geometry, path and sector size are
  // copied only when that succeeds, and m_info is not copied.
  if (Channel().OpenLike(src->m_pDev, src->m_path) != 0) return -1;
  m_geometry = src->m_geometry;
  // The path lets a closed clone reopen itself; the sector size keeps reads whole.
  memcpy(m_path, src->m_path, sizeof m_path);
  m_sectorSize = src->m_sectorSize;
  return 0;
}

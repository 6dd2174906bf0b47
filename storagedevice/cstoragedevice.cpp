/*
 * CStorageDevice puts an IDevice and a private clone behind one interface. Plain calls go to the
 * device and Clone calls go to the clone, each answering -1 when its target is missing. Attach
 * opens the device's I/O channel and builds the clone that fits the device type. Borrow wraps a
 * device without owning it, and the destructor then touches nothing. DetectOwnVolume lends a
 * device to a stack facade for the volume search.
 */
#include "storagedevice/cstoragedevice.h"

#include <cstring>
#include <new>
#include <vector>

#include "common/inc/ideviceio.h"
#include "common/inc/seams.h"
#include "common/inc/volumefind.h"
#include "storagedevice/cdisk.h"
#include "storagedevice/channelforward.h"
#include "storagedevice/cvolume.h"

// With nothrow, an allocation failure answers null instead of throwing.
IStorageDevice* CreateStorageDevice() { return new (std::nothrow) CStorageDevice(); }

CStorageDevice::CStorageDevice() : m_pDevice(nullptr), m_pClone(nullptr) {}

CStorageDevice::~CStorageDevice() {
  // A borrowed device belongs to its lender: nothing is closed or released.
  if (m_borrowed) return;
  if (m_pClone) {
    // Both channels are closed before the clone is released.
    if (IDeviceIo* io = m_pClone->GetIo()) io->Close();
  }
  if (m_pDevice) {
    if (IDeviceIo* io = m_pDevice->GetIo()) io->Close();
  }
  // A clone is freed through its own release, which also frees a partition clone's
  // private disk.
  if (m_pClone) m_pClone->Release();
}

void CStorageDevice::Release() { delete this; }

void CStorageDevice::Borrow(IDevice* device) {
  m_pDevice = device;
  m_borrowed = true;
}

bool DetectOwnVolume(IDevice* device, PartitionInfo* info) {
  if (!device || !info) return false;
  // The flag is cleared first, so a failed detection leaves it clear.
  info->Flags &= uint8_t(~PF_BOOT_DAMAGED);
  // A borrowed facade leaves the device open when it goes out of scope here.
  CStorageDevice facade;
  facade.Borrow(device);
  std::vector<FoundVolume> found;
  // A search error, no volume, or a zero partition type answers false with PartitionType left as
  // it was.
  if (FindVolumes(&facade, FindScope::kBootRecords, FindArea::kVolume, &found) != 0 || found.empty() ||
      !found[0].partitionType)
    return false;
  const FoundVolume& v = found[0];
  info->PartitionType = v.partitionType;
  // A zero from the geometry keeps the earlier sectors-per-cluster value.
  if (v.geometry.sectorsPerCluster) info->SectorsPerCluster = v.geometry.sectorsPerCluster;
  // A volume whose boot sector is destroyed but whose copy stands is listed with its file
  // system, and says that its boot sector is damaged.
  if (v.evidence & VE_BACKUP_BOOT) info->Flags |= PF_BOOT_DAMAGED;
  return true;
}

int CStorageDevice::Attach(IDevice* device) {
  if (!device) return -1;
  // Attach takes ownership, so a device borrowed before is closed by the destructor from now on.
  m_borrowed = false;
  // An earlier clone is released first, so attaching twice holds a single clone.
  if (m_pClone) {
    m_pClone->Release();
    m_pClone = nullptr;
  }
  m_pDevice = device;
  IDeviceIo* io = device->GetIo();
  // m_pDevice is already set here, so the plain calls still reach the device while the clone stays
  // null.
  if (!io) return RC_DEVICE_ABSENT;
  int flags = io->GetOpenFlags();
  // A negative open-flags answer falls back to read-only.
  if (flags < 0) flags = KIO_RDONLY;
  IDevice* clone = nullptr;
  int type = device->GetType();
  // Disks and lettered volumes open their channel by their own name; partitions open it by their
  // parent's name, because they are read through the parent.
  if (type == DT_FIXED_DISK || type == DT_OTHER_DISK || type == DT_LETTER_VOLUME) {
    int r = io->Open(device->GetName(), flags, 0);
    if (r != 0) return r;
    if (type == DT_LETTER_VOLUME) {
      CVirtualVolume* v = new (std::nothrow) CVirtualVolume();
      // A clone that fails is released and clone stays null, so Attach answers -1 even though the
      // channel is open.
      if (v && v->CloneFrom(device) == 0) clone = v;
      else if (v) v->Release();
    } else {
      CDisk* d = new (std::nothrow) CDisk();
      if (d && d->CloneFrom(device) == 0) clone = d;
      else if (d) d->Release();
    }
  } else if (type == DT_PARTITION || type == DT_PARTITION_OTHER) {
    CVolume* volume = dynamic_cast<CVolume*>(device);
    IDevice* parent = volume ? volume->GetParent() : nullptr;
    // A partition that is not a CVolume with a parent answers -1 before any channel is opened.
    if (!parent) return -1;
    int r = io->Open(parent->GetName(), flags, 0);
    if (r != 0) return r;
    CVolume* v = new (std::nothrow) CVolume();
    if (v && v->CloneFrom(device) == 0) clone = v;
    else if (v) v->Release();
  } else {
    // Past the assertion, clone stays null and Attach answers -1.
    ZQ_ASSERT(!"unknown device type");
  }
  m_pClone = clone;
  return m_pDevice && m_pClone ? 0 : -1;
}

int CStorageDevice::GetFileSystem() {
  if (!m_pDevice) return FS_NONE;
  int type = m_pDevice->GetType();
  // Only volume types carry partition info; disks answer FS_NONE.
  if (type == DT_PARTITION || type == DT_LETTER_VOLUME || type == DT_PARTITION_OTHER) {
    PartitionInfo info;
    if (m_pDevice->GetPartitionInfo(&info) != 0) return FS_NONE;
    return PartitionTypeToFsType(info.PartitionType);
  }
  return FS_NONE;
}

IDevice* CStorageDevice::GetDevice() { return m_pDevice; }
int CStorageDevice::GetType() { return m_pDevice ? m_pDevice->GetType() : -1; }
int CStorageDevice::GetSize(uint64_t* size) { return m_pDevice ? m_pDevice->GetSize(size) : -1; }

int CStorageDevice::GetClusterInfo(int* clusterBytes, int* sectorSize) {
  if (!m_pDevice) return -1;
  int type = m_pDevice->GetType();
  // A disk has no cluster size, so clusterBytes is left untouched and only the sector size is set.
  if (type == DT_FIXED_DISK || type == DT_OTHER_DISK) {
    DiskGeometry g;
    if (m_pDevice->GetGeometry(&g) != 0) return -1;
    if (sectorSize) *sectorSize = int(g.BytesPerSector);
    return 0;
  }
  if (type == DT_PARTITION || type == DT_LETTER_VOLUME || type == DT_PARTITION_OTHER) {
    PartitionInfo info;
    if (m_pDevice->GetPartitionInfo(&info) != 0) return -1;
    if (sectorSize) *sectorSize = int(info.SectorSize);
    // Cluster bytes are sector size times sectors per cluster; for example, 512 × 8 gives 4096.
    if (clusterBytes) *clusterBytes = int(info.SectorSize * info.SectorsPerCluster);
    return 0;
  }
  return -1;
}

int CStorageDevice::Read(void* buf, uint32_t count) { return m_pDevice ? m_pDevice->Read(buf, count) : -1; }
int CStorageDevice::Write(const void* buf, uint32_t count) { return m_pDevice ? m_pDevice->Write(buf, count) : -1; }
int64_t CStorageDevice::Seek(int64_t offset, int origin) { return m_pDevice ? m_pDevice->Seek(offset, origin) : -1; }
int CStorageDevice::ReadSectors(int64_t first, void* buf, uint32_t count) {
  return m_pDevice ? m_pDevice->ReadSectors(first, buf, count) : -1;
}
int CStorageDevice::WriteSectors(int64_t first, const void* buf, uint32_t count) {
  return m_pDevice ? m_pDevice->WriteSectors(first, buf, count) : -1;
}
int CStorageDevice::CloneRead(void* buf, uint32_t count) { return m_pClone ? m_pClone->Read(buf, count) : -1; }
int CStorageDevice::CloneWrite(const void* buf, uint32_t count) { return m_pClone ? m_pClone->Write(buf, count) : -1; }
int64_t CStorageDevice::CloneSeek(int64_t offset, int origin) {
  return m_pClone ? m_pClone->Seek(offset, origin) : -1;
}
int CStorageDevice::CloneReadSectors(int64_t first, void* buf, uint32_t count) {
  return m_pClone ? m_pClone->ReadSectors(first, buf, count) : -1;
}
int CStorageDevice::CloneWriteSectors(int64_t first, const void* buf, uint32_t count) {
  return m_pClone ? m_pClone->WriteSectors(first, buf, count) : -1;
}

bool CStorageDevice::IsReadOnly() {
  // The devices' own rule: a write-protected device may have taken a read-write open, and
  // then the clone refuses every write anyway.
  return !m_pClone || ChannelIsReadOnly(m_pClone->GetIo());
}

int CStorageDevice::Close(int closeDevice) {
  // Only closeDevice equal to 1 closes the device; any other value leaves it open, and the answer
  // is always 0.
  if (closeDevice == 1 && m_pDevice) m_pDevice->Close();
  return 0;
}

// Partitions of a disk, and drive-letter volumes that belong to no listed disk.
#pragma once
#include <cstddef>
#include <cstdint>

#include "common/inc/idevice.h"
#include "common/inc/ideviceio.h"

// Forward declarations only; CDisk and ChannelForward are used through pointers and return values.
class CDisk;
class ChannelForward;

// A partition of a CDisk, addressed relative to its StartSector; copies share the parent disk.
class CVolume : public IDevice {
 public:
  CVolume();
  explicit CVolume(CDisk* parent);
  CVolume(const CVolume& other);
  // Copy construction shares the parent without owning it; assignment is not allowed.
  CVolume& operator=(const CVolume&) = delete;
  virtual ~CVolume();

  int GetType() override;
  const char* GetName() override;
  int GetSize(uint64_t* size) override;
  int GetPartitionInfo(PartitionInfo* info) override;
  int GetGeometry(DiskGeometry* geometry) override;
  int Read(void* buf, uint32_t count) override;
  int Write(const void* buf, uint32_t count) override;
  void Release() override;
  int64_t Seek(int64_t offset, int origin) override;
  int ReadSectors(int64_t first, void* buf, uint32_t count) override;
  int WriteSectors(int64_t first, const void* buf, uint32_t count) override;
  int Close() override;
  IDeviceIo* GetIo() override;
  int Save(IArchive* archive) override;
  int Load(IArchive* archive) override;
  int Open() override;

  // SetPartitionInfo only stores the record, while Assign stores it and then runs Refresh.
  void SetPartitionInfo(const PartitionInfo& info);
  int Assign(const PartitionInfo& info);
  void SetParent(CDisk* disk);
  IDevice* GetParent();
  CDisk* GetParentDisk() { return m_pParent; }
  int Refresh();
  int CloneFrom(IDevice* source);

 private:
  bool DetectVolumeFs();
  uint64_t ByteLength() const;
  // The volume's own byte position, or -1.
  int64_t Position();

  // Not released unless m_ownsParent is set.
  CDisk* m_pParent;
  PartitionInfo m_info;
  // Holds both the name GetName returns and the path the query channel opens.
  char m_path[264];
  // Taken from the parent when it reports one; 512 otherwise.
  int m_sectorSize;
  bool m_ownsParent;  // only the private disk of a clone
};

// A drive-letter volume with a device handle of its own. Its destructor is private, so it can end
// only through Release.
class CVirtualVolume final : public IDevice {
 public:
  CVirtualVolume();

  int GetType() override;
  const char* GetName() override;
  int GetSize(uint64_t* size) override;
  int GetPartitionInfo(PartitionInfo* info) override;
  int GetGeometry(DiskGeometry* geometry) override;
  int Read(void* buf, uint32_t count) override;
  int Write(const void* buf, uint32_t count) override;
  void Release() override;
  int64_t Seek(int64_t offset, int origin) override;
  int ReadSectors(int64_t first, void* buf, uint32_t count) override;
  int WriteSectors(int64_t first, const void* buf, uint32_t count) override;
  int Close() override;
  IDeviceIo* GetIo() override;
  int Save(IArchive* archive) override;
  int Load(IArchive* archive) override;
  int Open() override;

  int OpenByLetter(int index);
  bool DetectFileSystem();
  int Refresh();
  int CloneFrom(IDevice* source);

 private:
  ~CVirtualVolume();
  ChannelForward Channel();

  // Owned: released in the destructor and whenever OpenByLetter replaces it.
  IDeviceIo* m_pDev;
  DiskGeometry m_geometry;
  char m_path[64];
  PartitionInfo m_info;
  // Letter index, 0 for 'A' up to 25.
  int m_letter;
  int m_sectorSize;
  bool m_readOnly;
};

// The volume serial as text from a detected boot sector of sectorBytes bytes, "0" when
// there is none or the sector is too short to hold one.
void VolumeSerialText(const uint8_t* sector, size_t sectorBytes, uint32_t partitionType, char* out, size_t size);

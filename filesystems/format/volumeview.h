// A volume that begins past the start of the scanned device, for a reader that reads its
// volume from device byte 0 (the formatted FAT reader): the view shows the volume from its
// first sector on, and the file records the reader hands out are moved back to the device's
// sectors on their way to the results tree. A volume whose first boot sector is damaged is
// shown with the copy its formatter left in its place, so that a scanner that reads the
// volume's boot sector reads the copy. Reads only.
#pragma once
#include <cstdint>
#include <string>

#include "common/inc/ifilemanager.h"
#include "common/inc/istoragedevice.h"

class IDeviceBitmap;

class CVolumeView final : public IStorageDevice {
 public:
  // firstSector: where the volume begins, in the device's sectors.
  CVolumeView(IStorageDevice* device, uint64_t firstSector, uint32_t sectorBytes);
  // The volume's sectors [0, sectors) read from [copy, copy + sectors), counted from its start.
  void SetBootCopy(uint64_t copy, uint32_t sectors);
  // The volume ends there (sectors from its start), though the device goes on: a reader of
  // one volume on a disk of several reads none of the next one's sectors. 0: the device's end.
  void SetLength(uint64_t sectors) { m_length = sectors <= uint64_t(INT64_MAX) / m_sectorBytes ? sectors : 0; }

  void Release() override { delete this; }
  int Attach(IDevice*) override { return 0; }
  int GetFileSystem() override { return m_device->GetFileSystem(); }
  IDevice* GetDevice() override { return m_device->GetDevice(); }
  int GetType() override { return m_device->GetType(); }
  int GetSize(uint64_t* size) override;
  int GetClusterInfo(int* clusterBytes, int* sectorSize) override {
    return m_device->GetClusterInfo(clusterBytes, sectorSize);
  }
  int Read(void* buf, uint32_t count) override;
  int Write(const void*, uint32_t) override { return -1; }
  int64_t Seek(int64_t offset, int origin) override;
  int ReadSectors(int64_t first, void* buf, uint32_t count) override;
  int WriteSectors(int64_t, const void*, uint32_t) override { return -1; }
  int CloneRead(void* buf, uint32_t count) override;
  int CloneWrite(const void*, uint32_t) override { return -1; }
  int64_t CloneSeek(int64_t offset, int origin) override;
  int CloneReadSectors(int64_t first, void* buf, uint32_t count) override;
  int CloneWriteSectors(int64_t, const void*, uint32_t) override { return -1; }
  bool IsReadOnly() override { return true; }
  int Close(int closeDevice) override { return m_device->Close(closeDevice); }

 private:
  ~CVolumeView() = default;
  // How many of count sectors from first lie inside the volume.
  uint32_t Within(int64_t first, uint32_t count) const;
  uint32_t BytesWithin(int64_t pos, uint32_t count) const;
  // A seek of the device moved into the view: what the device answers, less the volume's start.
  int64_t Moved(int64_t devicePos) const;
  // Lays the copy's bytes over the got bytes read at view byte pos; clone picks the channel.
  // With reseek the channel is put back where the plain read left it.
  void Overlay(uint8_t* buf, int64_t pos, int got, bool clone, bool reseek);

  IStorageDevice* m_device;
  uint64_t m_firstSector;
  int64_t m_base;  // bytes
  uint32_t m_sectorBytes;
  uint64_t m_copy = 0;
  uint32_t m_copySectors = 0;
  uint64_t m_length = 0;
};

// Hands the files on to the results tree with their runs moved by the volume's start. A volume
// read beside others has a folder of its own: the reader's root "Volume" (and its orphan folder)
// goes under that folder. An older volume that another was formatted over keeps no bytes in the
// clusters the present one uses: such a file is listed without data.
class CMovedFiles final : public IFileManager {
 public:
  CMovedFiles(IFileManager* files, uint64_t firstSector) : m_files(files), m_firstSector(firstSector) {}

  // folder: the results folder standing for the volume's root; empty keeps "Volume".
  void SetFolder(const std::u16string& folder) { m_folder = folder; }
  // The present volume that begins at device sector start (sectorBytes a sector) and uses the
  // clusters its bitmap marks (and everything before its first cluster), over sectors device
  // sectors; a null bitmap: where it uses what is not known, so nothing inside it is handed out.
  void SetPresent(IDeviceBitmap* bitmap, uint64_t start, uint64_t sectors, uint32_t sectorBytes);

  IFileManager* SetStorageDevice(IStorageDevice* device) override { return m_files->SetStorageDevice(device); }
  IStorageDevice* GetStorageDevice() override { return m_files->GetStorageDevice(); }
  int SetNotifySink(INotifySink* sink) override { return m_files->SetNotifySink(sink); }
  int AddFile(const char16_t* folderPath, IFileInfo* file) override;
  int GetFileOp(IFileInfo* file, IFileOP** out) override { return m_files->GetFileOp(file, out); }
  int ListFiles(IFilter* filter, INotifySink* sink) override { return m_files->ListFiles(filter, sink); }
  int CreateFilter(IFilter** out) override { return m_files->CreateFilter(out); }
  void Release() override { delete this; }
  IDeviceBitmap* GetDeviceBitmap() override { return m_files->GetDeviceBitmap(); }

 private:
  ~CMovedFiles() = default;
  // Whether the present volume uses any of count device sectors from first.
  bool PresentUses(uint64_t first, uint64_t count) const;
  IFileManager* m_files;
  uint64_t m_firstSector;
  std::u16string m_folder;
  bool m_hasPresent = false;
  IDeviceBitmap* m_present = nullptr;  // not owned
  uint64_t m_presentStart = 0, m_presentSectors = 0;
  uint32_t m_sectorBytes = 512;
};

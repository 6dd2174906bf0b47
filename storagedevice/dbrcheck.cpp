/*
 * Recognises file-system boot records in a single sector and reports their type and sectors per
 * cluster. DetectBootRecord tries NTFS, FAT32, FAT16, FAT12 and exFAT on the given sector in that
 * order, then looks for an HFS+, HFSX or wrapper header that it reads from the device at byte
 * 1024. Checks of the sector size compare a record's own value with DeviceSectorSize, which takes
 * the geometry first, then the partition record, then 512. NTFS is accepted only when four file
 * records at the MFT start also read back with their signature.
 */
#include "storagedevice/dbrcheck.h"

#include <cstring>
#include <vector>

#include "common/inc/bytes.h"
#include "common/inc/idevice.h"
#include "common/inc/kestrum_types.h"
#include "common/layout/exfat_boot.h"
#include "common/layout/fat_boot.h"
#include "common/layout/hfsplus_volume.h"
#include "common/layout/ntfs_boot.h"
#include "common/layout/ntfs_file_record.h"
#include "common/layout/boot_signature.h"

namespace {

// Every test here is handed one sector and no length: 512 bytes is the least a caller
// gives, and every field read lies inside them.
const size_t kBootBytes = 512;

// The sector size a device reads in: a disk's geometry, a partition's record.
uint32_t DeviceSectorSize(IDevice* device) {
  if (!device) return 0;
  DiskGeometry g;
  memset(&g, 0, sizeof g);
  // Each source is used only when it gives a power of two. A CVolume returns -1 from GetGeometry,
  // so partitions fall through to their record.
  if (device->GetGeometry(&g) == 0 && kbytes::IsPowerOfTwo(g.BytesPerSector)) return g.BytesPerSector;
  PartitionInfo info;
  memset(&info, 0, sizeof info);
  if (device->GetPartitionInfo(&info) == 0 && kbytes::IsPowerOfTwo(info.SectorSize)) return info.SectorSize;
  return 512;
}

// A boot sector's sectors must be the device's, or 512 bytes (an image copied from a disk
// of other sectors still names its own).
bool SectorSizeFitsDevice(uint32_t bytesPerSector, uint32_t deviceSectorSize) {
  // On a 4096-byte device, a record naming 4096 or 512 passes and one naming 1024 fails.
  return bytesPerSector == deviceSectorSize || bytesPerSector == 512;
}

// The FAT kind of a sound boot sector whose sectors fit the device, else 0.
int FatKindOn(const uint8_t* sector, IDevice* device, layout::FatBootSector* b) {
  if (!sector || !layout::DecodeFatBootSector(sector, kBootBytes, b) || !b->signatureValid) return 0;
  if (!SectorSizeFitsDevice(b->bytesPerSector, DeviceSectorSize(device))) return 0;
  return layout::FatKind(*b);
}

bool ReadSector2(IDevice* device, int64_t sectorNumber, std::vector<uint8_t>* out) {
  // Keeps sectorNumber plus the added offset of up to 2 sectors from overflowing.
  if (!device || sectorNumber < 0 || sectorNumber > INT64_MAX - 2) return false;
  uint32_t ss = DeviceSectorSize(device);
  if (ss < 512) return false;
  // The header sits at byte 1024 of the volume; a large sector holds it inside.
  int64_t sector = sectorNumber + int64_t(1024 / ss);
  size_t offset = 1024 % ss;
  std::vector<uint8_t> buf(ss);
  if (device->ReadSectors(sector, buf.data(), 1) != 1) return false;
  if (ss - offset < 512) return false;
  out->assign(buf.begin() + long(offset), buf.begin() + long(offset) + 512);
  return true;
}

bool HfsSignature(IDevice* device, int64_t sectorNumber, uint16_t signature) {
  std::vector<uint8_t> h;
  uint16_t tag = 0;
  if (!ReadSector2(device, sectorNumber, &h) || !kbytes::ReadBe16(h.data(), h.size(), 0, &tag)) return false;
  // The tag must match, and the 512 bytes must not also pass the boot-sector signature test, so a
  // boot sector is not taken for a header.
  return tag == signature && !layout::HasBootSectorSignature(h.data(), h.size());
}

}  // namespace

bool IsValidSectorsPerCluster(uint16_t value) { return layout::FatSectorsPerClusterValid(value); }

bool CheckBootSector(const uint8_t* sector, uint32_t deviceSectorSize) {
  uint16_t bps = 0;
  uint8_t spc = 0;
  // Bytes per sector sit at offset 11 and sectors per cluster at offset 13.
  if (!sector || !layout::HasBootSectorSignature(sector, kBootBytes) || !kbytes::ReadLe16(sector, kBootBytes, 11, &bps) ||
      !kbytes::ReadU8(sector, kBootBytes, 13, &spc))
    return false;
  if (bps < 256 || bps > 4096 || !kbytes::IsPowerOfTwo(bps) || !SectorSizeFitsDevice(bps, deviceSectorSize))
    return false;
  return IsValidSectorsPerCluster(spc);
}

// Returns 1, 6 or 11 by the kind FatTypeFromClusters gives (any kind other than 12 or 16 gives
// 11), and 0 when decoding or a check fails.
int FatKindByClusters(const uint8_t* sector) {
  layout::FatBootSector b;
  uint64_t clusters = 0;
  if (!sector || !layout::DecodeFatBootSector(sector, kBootBytes, &b)) return 0;
  if (!layout::FatBytesPerSectorValid(b.bytesPerSector) ||
      !layout::FatSectorsPerClusterValid(b.sectorsPerCluster) || !layout::FatDataClusters(b, &clusters))
    return 0;
  switch (layout::FatTypeFromClusters(clusters)) {
    case 12:
      return 1;
    case 16:
      return 6;
    default:
      return 11;
  }
}

bool IsFat12BootSector(const uint8_t* sector, IDevice* device, int64_t) {
  layout::FatBootSector b;
  // FAT12 and FAT16 need a fixed root directory, so a zero entry count rejects the record.
  return FatKindOn(sector, device, &b) == 12 && b.rootEntries != 0;
}

bool IsFat16BootSector(const uint8_t* sector, IDevice* device, int64_t) {
  layout::FatBootSector b;
  return FatKindOn(sector, device, &b) == 16 && b.rootEntries != 0;
}

bool IsFat32BootSector(const uint8_t* sector, IDevice* device, int64_t) {
  layout::FatBootSector b;
  // FAT32 keeps its root in a cluster chain.
  return FatKindOn(sector, device, &b) == 32 && b.fat32.rootCluster >= 2;
}

// A 1-based index of the lowest set bit: 1 gives 1, 8 gives 4, 0 gives 0.
int LowestSetBit(uint32_t value) {
  if (value == 0) return 0;
  int n = 1;
  while (!(value & 1)) {
    value >>= 1;
    ++n;
  }
  return n;
}

bool IsNtfsBootSector(const uint8_t* sector, IDevice* device, int64_t sectorNumber) {
  if (!sector || !device || sectorNumber < 0) return false;
  uint32_t ss = DeviceSectorSize(device);
  layout::NtfsBootSector b;
  layout::NtfsBootGeometry g;
  if (!layout::DecodeNtfsBootSector(sector, kBootBytes, &b) || !layout::NtfsBootSectorRecognised(b, &g))
    return false;
  // The records are read in device sectors.
  if (g.bytesPerSector != ss || !layout::NtfsGeometryFitsSectors(g, ss)) return false;
  const uint64_t spc = g.sectorsPerCluster;
  // Both guards keep the MFT sector, and its sum with sectorNumber, inside int64_t.
  if (b.mftLcn > uint64_t(INT64_MAX) / spc) return false;
  uint64_t mftSector = b.mftLcn * spc;
  if (mftSector > uint64_t(INT64_MAX) - uint64_t(sectorNumber)) return false;
  // Enough sectors for four records: 1024-byte records at 512 bytes per sector give 8 sectors, at
  // 4096 bytes give 1. If four records are smaller than a sector this is 0, the buffer is empty
  // and the loop fails.
  uint64_t sectors = 4 * uint64_t(g.recordBytes) / ss;
  std::vector<uint8_t> buf(size_t(sectors) * ss);
  // The MFT position counts from sectorNumber, where the boot sector lies.
  if (device->ReadSectors(int64_t(mftSector) + sectorNumber, buf.data(), uint32_t(sectors)) != int(sectors))
    return false;
  for (size_t i = 0; i < 4; ++i) {
    const size_t at = i * g.recordBytes;
    if (at >= buf.size() || !layout::IsNtfsFileRecordSignature(buf.data() + at, buf.size() - at)) return false;
  }
  return true;
}

bool IsExfatBootSector(const uint8_t* sector) {
  layout::ExfatBootSector b;
  return sector && layout::DecodeExfatBootSector(sector, kBootBytes, &b) &&
         layout::ExfatBootSectorRecognised(b);
}

uint32_t ExfatSectorsPerCluster(const uint8_t* sector) {
  layout::ExfatBootSector b;
  if (!sector || !layout::DecodeExfatBootSector(sector, kBootBytes, &b)) return 0;
  return layout::ExfatSectorsPerCluster(b);
}

bool IsHfsPlusVolume(IDevice* device, int64_t sectorNumber) {
  return HfsSignature(device, sectorNumber, layout::kHFSPlusSignature);
}
bool IsHfsxVolume(IDevice* device, int64_t sectorNumber) {
  return HfsSignature(device, sectorNumber, layout::kHFSXSignature);
}
bool IsHfsWrapperVolume(IDevice* device, int64_t sectorNumber) {
  return HfsSignature(device, sectorNumber, layout::kHFSWrapperSignature);
}

uint32_t ReadHfsBlockSize(IDevice* device, int64_t sectorNumber) {
  std::vector<uint8_t> h;
  uint16_t tag = 0;
  // A failed read or decode gives 4, while a size that was read but fails the check gives 0;
  // DetectBootRecord rejects both at 512-byte sectors.
  if (!ReadSector2(device, sectorNumber, &h) || !kbytes::ReadBe16(h.data(), h.size(), 0, &tag)) return 4;
  uint32_t size = 0;
  if (tag == layout::kHFSWrapperSignature) {
    if (!kbytes::ReadBe32(h.data(), h.size(), layout::kHFSWrapperBlockSizeOffset, &size)) return 4;
  } else {
    layout::HFSPlusVolumeHeader vh;
    if (!layout::DecodeHFSPlusVolumeHeader(h.data(), h.size(), &vh)) return 4;
    size = vh.blockSize;
  }
  return layout::HFSPlusBlockSizeValid(size) ? size : 0;
}

bool DetectBootRecord(const uint8_t* sector, IDevice* device, uint32_t sectorSize, uint32_t* type, uint32_t* spc) {
  // Only the first 512 bytes are examined, so a smaller sector is refused.
  if (!sector || !type || !spc || sectorSize < kBootBytes) return false;
  // NTFS and FAT keep their cluster size at the same byte.
  uint8_t stored = 0;
  // The byte is read for every record but used only by the NTFS and FAT branches.
  kbytes::ReadU8(sector, sectorSize, 13, &stored);
  if (IsNtfsBootSector(sector, device, 0)) {
    *type = PT_NTFS;
    // Codes above 0x80 are an exponent: 2^(256 - n) sectors.
    *spc = layout::NtfsSectorsPerCluster(stored);
  } else if (IsFat32BootSector(sector, device, 0)) {
    *type = PT_FAT32;
    *spc = stored;
  } else if (IsFat16BootSector(sector, device, 0)) {
    *type = PT_FAT16;
    *spc = stored;
  } else if (IsFat12BootSector(sector, device, 0)) {
    *type = PT_FAT12;
    *spc = stored;
  } else if (IsExfatBootSector(sector)) {
    *type = PT_EXFAT;
    *spc = ExfatSectorsPerCluster(sector);
  } else {
    uint32_t hfsType = 0;
    // A wrapper volume is also reported as PT_HFSP.
    if (IsHfsPlusVolume(device))
      hfsType = PT_HFSP;
    else if (IsHfsxVolume(device))
      hfsType = PT_HFSX;
    else if (IsHfsWrapperVolume(device))
      hfsType = PT_HFSP;
    if (!hfsType) return false;
    uint32_t block = ReadHfsBlockSize(device);
    // The block must be a whole number of sectors: 4096 at 512 bytes per sector gives 8 sectors
    // per cluster.
    if (block < sectorSize || block % sectorSize != 0) return false;
    *type = hfsType;
    *spc = block / sectorSize;
  }
  return true;
}

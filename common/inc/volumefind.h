// Which file system lies on a device, and where each of its volumes begins: the one answer
// that the device listing, Deleted Recovery and Volume Recovery all ask for. The answer is
// made by the volume finder (filesystems/format/volumefinder); the layers below the file
// systems reach it through FindVolumes and OpenFoundVolume, whose defaults (common/seams.cpp)
// find nothing.
#pragma once
#include <cstdint>
#include <vector>

class IStorageDevice;

// What a found volume was known by; a volume may carry several.
enum VolumeEvidence : uint32_t {
  VE_BOOT_SECTOR = 0x01,    // its first sector, a boot sector (or HFS+ header) that its structures confirm
  VE_BACKUP_BOOT = 0x02,    // the copy its formatter left (FAT32 sector 6, exFAT 12, NTFS the last), confirmed likewise
  VE_FAT_COPIES = 0x04,     // two copies of a FAT one FAT apart, each opening with the media byte and end marks
  VE_FAT_FOLDERS = 0x08,    // folder clusters that open with "." and ".." entries
  VE_MFT_RECORDS = 0x10,    // NTFS FILE records ($MFT confirmed by its mirror or its boot sector)
  VE_EXFAT_ENTRIES = 0x20,  // an exFAT up-case table or sectors of exFAT directory entries
  VE_HFS_CATALOG = 0x40,    // HFS+ catalog leaf nodes
};

// The layout of a found volume as far as its evidence tells it; 0 where it does not.
// Offsets count bytes from the volume's first byte.
struct FoundGeometry {
  uint32_t bytesPerSector = 0;     // the volume's own sector size
  uint32_t sectorsPerCluster = 0;  // HFS+: sectors per allocation block
  // FAT
  int fatBits = 0;                 // 12, 16 or 32: the FAT's entry width
  uint32_t numFats = 0;
  uint64_t fatOffset = 0;          // the first FAT
  uint64_t fatBytes = 0;           // one FAT
  uint32_t rootEntries = 0;        // FAT12/16: the fixed root area's entries
  uint32_t rootCluster = 0;        // FAT32
  uint64_t dataOffset = 0;         // cluster 2
  // NTFS
  uint64_t mftCluster = 0;
};

struct FoundVolume {
  int fileSystem = 0;        // FileSystem code
  uint32_t partitionType = 0;  // the type byte its boot record implies (FAT12 0x01, HFSX 0xBF ...); 0 none
  // Device sector of the volume's first sector. A volume known by its FATs, folders or
  // entries alone, whose reserved sectors are not known, starts at the first sector its
  // evidence places (its first FAT, its cluster 2, ...), and startKnown is false.
  uint64_t start = 0;
  bool startKnown = true;
  uint64_t sectors = 0;      // its length in device sectors; 0 when nothing tells it
  uint32_t evidence = 0;     // VolumeEvidence bits
  // The file system the device shows now. An older volume that another was formatted over
  // (its folders or records still lie in the newer one's free space) is not present.
  bool present = true;
  // Where a sound copy of its boot sector lies, counted from start, and how many sectors of
  // the boot region the copy covers (FAT32 3, exFAT 12, NTFS 1); 0 and 0 when its own first
  // sector is sound or no copy is known.
  uint64_t bootCopy = 0;
  uint32_t bootCopySectors = 0;
  FoundGeometry geometry;
  // How far the search had read (device sectors) when it settled on this volume.
  uint64_t scanned = 0;
};

enum class FindScope : int {
  // The volume's first sector and the places formatters put its copies: a few reads. For
  // the device listing and for opening a volume for Deleted Recovery.
  kBootRecords = 0,
  // Until the volume the device shows is known (Volume Recovery): the boot sectors near the
  // start, then the device's contents, stopping at the first volume they settle on.
  kFirst = 1,
  // The whole device, read once: every volume, the present ones and the older ones that
  // volumes formatted over them left, in the order they begin.
  kAll = 2,
};

enum class FindArea : int {
  // A partition or drive-letter volume: its volume begins at its first sector.
  kVolume = 0,
  // A whole disk or a stretch outside the partitions: a volume may begin anywhere in it.
  kStretch = 1,
};

// 0 and *out filled (possibly empty), or a ResultCode (5 the first sector unreadable, 43 no
// sector size, 12 no memory).
int FindVolumes(IStorageDevice* device, FindScope scope, FindArea area, std::vector<FoundVolume>* out);

// A view of a found volume from its own first sector on, whose boot region reads from the
// copy the finder took the volume by: null when the device itself shows it so (its first
// sector sound, at the device's start) or memory runs out. Reads only; freed with Release.
IStorageDevice* OpenFoundVolume(IStorageDevice* device, const FoundVolume& volume);

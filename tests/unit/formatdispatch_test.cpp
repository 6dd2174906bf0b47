// The format scan's search for a lost volume's boot record over a whole disk: every kind of
// volume the boot-record checker knows is found where it begins, a stray boot-sector copy
// whose structures do not follow it is passed over, and unreadable sectors cost only themselves.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/inc/bytes.h"
#include "common/inc/ifileinfo.h"
#include "common/inc/ifilemanager.h"
#include "common/inc/inotifysink.h"
#include "common/inc/kestrum_types.h"
#include "common/inc/seams.h"
#include "common/inc/volumefind.h"
#include "damagematrix.h"
#include "imagedisk.h"
#include "filesystems/format/format.h"
#include "filesystems/format/volumeview.h"
#include "memdevice.h"
#include "readonlystorage.h"
#include "stubfilemanager.h"
#include "rawrecovery/devicebitmap.h"
#include "testutil.h"

namespace {



// A bare disk of lead zero sectors, the volume, and tail zero bytes.
std::vector<uint8_t> Disk(const std::vector<uint8_t>& volume, uint64_t leadSectors, int sectorSize = 512,
                          size_t tail = 1 << 20) {
  std::vector<uint8_t> disk(size_t(leadSectors) * size_t(sectorSize) + volume.size() + tail, 0);
  std::memcpy(disk.data() + size_t(leadSectors) * size_t(sectorSize), volume.data(), volume.size());
  return disk;
}

struct Detected {
  int rc = -1;
  int fs = -1;
  uint64_t boot = 0, scanned = 0;
};

Detected DetectOn(std::vector<uint8_t> disk, int sectorSize = 512, int64_t failAfter = -1) {
  testutil::MemDevice dev(std::move(disk), sectorSize, 0);
  dev.SetOwnedByCaller(true);
  dev.SetHasPartitionInfo(false);
  dev.FailAfter(failAfter);
  CFormat f(&dev);
  Detected d;
  d.rc = f.DetectWholeDisk(&d.boot, &d.fs, &d.scanned);
  EXPECT_EQ(dev.bytesWritten(), 0);
  return d;
}

}  // namespace

TEST(FormatWholeDisk, EachKindOfVolumeIsFoundWhereItBegins) {
  struct Case {
    const char* image;
    int fs;
  } cases[] = {{"lost_fat16.img", FS_FAT16}, {"lost_fat32.img", FS_FAT32}, {"lost_exfat.img", FS_EXFAT},
               {"lost_ntfs.img", FS_NTFS},   {"hfsplus.img", FS_HFSP}};
  int ran = 0;
  for (const Case& c : cases) {
    std::string path = testutil::Fixture(c.image);
    if (path.empty()) continue;
    ++ran;
    // An odd start, so that no rounding to a track or a cluster can hide a wrong base.
    Detected d = DetectOn(Disk(testutil::ReadFile(path), 777));
    EXPECT_EQ(d.rc, 0) << c.image;
    EXPECT_EQ(d.fs, c.fs) << c.image;
    EXPECT_EQ(d.boot, 777u) << c.image;
    EXPECT_EQ(d.scanned, 4096u) << c.image;
  }
  if (!ran) GTEST_SKIP() << "no volume fixtures";
}

// Volumes whose boot sector is destroyed, as on a stick formatted without a partition
// table whose first sector was overwritten: each is found by the copy its formatter left
// (FAT32 at sector 6, exFAT at 12, NTFS in its last sector), where the volume begins, with
// no content search. The FAT32 volume's folders all lie past the first half of the disk,
// where the content search does not look.
TEST(FormatWholeDisk, DestroyedBootSectorFoundByItsBackup) {
  struct Case {
    const char* image;
    int fs;
  } cases[] = {{"fat32.img", FS_FAT32}, {"exfat.img", FS_EXFAT}, {"ntfs.img", FS_NTFS}};
  int ran = 0;
  for (const Case& c : cases) {
    std::string path = testutil::Fixture(c.image);
    if (path.empty()) continue;
    ++ran;
    std::vector<uint8_t> volume = testutil::ReadFile(path);
    // The search looks at the first 100000 sectors: the NTFS copy must lie among them.
    if (c.fs == FS_NTFS) {
      ASSERT_LT(volume.size() / 512 + 777, 100000u) << c.image;
    }
    std::memset(volume.data(), 0, 512);
    for (uint64_t lead : {uint64_t(0), uint64_t(777)}) {
      Detected d = DetectOn(Disk(volume, lead));
      EXPECT_EQ(d.rc, 0) << c.image << " at " << lead;
      EXPECT_EQ(d.fs, c.fs) << c.image << " at " << lead;
      EXPECT_EQ(d.boot, lead) << c.image;
      EXPECT_EQ(d.scanned, 4096u) << c.image;
    }
  }
  if (!ran) GTEST_SKIP() << "no volume fixtures";
}

TEST(FormatWholeDisk, HfsPlusBaseOnLargeSectorsAndThroughTheScan) {
  std::string path = testutil::Fixture("hfsplus.img");
  if (path.empty()) GTEST_SKIP() << "no HFS+ fixture";
  std::vector<uint8_t> volume = testutil::ReadFile(path);
  // On 4096-byte sectors the header lies inside the volume's first sector.
  volume.resize((volume.size() + 4095) / 4096 * 4096, 0);
  Detected d = DetectOn(Disk(volume, 9, 4096), 4096);
  EXPECT_EQ(d.rc, 0);
  EXPECT_EQ(d.fs, FS_HFSP);
  EXPECT_EQ(d.boot, 9u);

  // The whole scan hands the HFS+ reader the volume's start; until that reader is built in,
  // the scan answers 12 and never success.
  testutil::MemDevice dev(Disk(volume, 2051), 512, 0);
  dev.SetOwnedByCaller(true);
  dev.SetHasPartitionInfo(false);
  CountingFileManager files;
  QuietSink sink;
  CFormat f(&dev);
  f.SetFileManager(&files);
  int rc = f.Scan(&sink);
  EXPECT_EQ(f.FormatParam()->fileSystem, FS_HFSP);
  EXPECT_EQ(f.FormatParam()->bootSector, 2051u);
  EXPECT_EQ(f.FormatParam()->scannedSectors, 4096u);
  IScanOperator* reader = CreateHfspFormatScanner(&dev);
  if (!reader)
    EXPECT_EQ(rc, RC_NO_MEMORY);
  else
    reader->Release();
  EXPECT_EQ(dev.bytesWritten(), 0);
}

TEST(FormatWholeDisk, NtfsBootSectorFoundAndStrayCopyPassedOver) {
  std::string path = testutil::Fixture("ntfs_format.img");
  if (path.empty()) GTEST_SKIP() << "no formatted NTFS fixture";
  std::vector<uint8_t> disk = Disk(testutil::ReadFile(path), 2048, 512, 8 << 20);
  // A copy of the boot sector ahead of the volume: its $MFT would lie where no records are,
  // so the checker does not confirm it and the search goes on to the real one.
  std::memcpy(disk.data() + 100 * 512, disk.data() + 2048 * 512, 512);
  testutil::MemDevice dev(disk, 512, 0);
  dev.SetOwnedByCaller(true);
  dev.SetHasPartitionInfo(false);
  CountingFileManager files;
  QuietSink sink;
  CFormat f(&dev);
  f.SetFileManager(&files);
  EXPECT_EQ(f.Scan(&sink), 0);
  EXPECT_EQ(f.FormatParam()->fileSystem, FS_NTFS);
  EXPECT_EQ(f.FormatParam()->bootSector, 2048u);
  EXPECT_EQ(f.FormatParam()->scannedSectors, 4096u);  // no content search took place
  EXPECT_EQ(f.FormatParam()->sectorsPerCluster, 8);
  EXPECT_GT(int(files.files), 1000);
  EXPECT_EQ(dev.bytesWritten(), 0);
}

namespace {

// Sectors [from, to) cannot be read. A read that starts before them stops short of them, as
// a disk's does; with wholeFails a read that touches them fails altogether, as some drivers'.
class BadStretch : public testutil::MemDevice {
 public:
  BadStretch(std::vector<uint8_t> bytes, uint64_t from, uint64_t to, bool wholeFails = false)
      : MemDevice(std::move(bytes), 512, 0), m_from(from), m_to(to), m_whole(wholeFails) {
    SetOwnedByCaller(true);
  }
  int ReadSectors(int64_t first, void* buf, uint32_t count) override {
    uint64_t f = uint64_t(first);
    if (f < m_to && f + count > m_from) {
      if (f >= m_from || m_whole) return -1;
      count = uint32_t(m_from - f);
    }
    return MemDevice::ReadSectors(first, buf, count);
  }

 private:
  uint64_t m_from, m_to;
  bool m_whole;
};

}  // namespace

TEST(FormatWholeDisk, UnreadableSectorsDoNotEndTheSearch) {
  std::string path = testutil::Fixture("lost_fat32.img");
  if (path.empty()) GTEST_SKIP() << "no FAT32 fixture";
  std::vector<uint8_t> volume = testutil::ReadFile(path);
  std::vector<uint8_t> disk = Disk(volume, 777);
  for (bool whole : {false, true}) {
    SCOPED_TRACE(whole ? "reads touching the bad stretch fail whole" : "reads stop short");
    // A dead stretch ahead of the volume, and one single bad sector.
    for (auto bad : {std::make_pair(100, 140), std::make_pair(300, 301)}) {
      BadStretch dev(disk, bad.first, bad.second, whole);
      CFormat f(&dev);
      uint64_t sector = 0;
      int fs = 0;
      EXPECT_EQ(f.SearchBootSector(&sector, &fs, 0), 0);
      EXPECT_EQ(sector, 777u);
      EXPECT_EQ(fs, FS_FAT32);
      EXPECT_EQ(dev.bytesWritten(), 0);
    }
  }
  // A device that stops answering altogether gives no find, in bounded time.
  testutil::MemDevice dead(disk, 512, 0);
  dead.SetOwnedByCaller(true);
  dead.FailAfter(600 * 512);
  CFormat f(&dead);
  uint64_t sector = 0;
  int fs = 0;
  EXPECT_EQ(f.SearchBootSector(&sector, &fs, 0), RC_MISSING);
  EXPECT_EQ(fs, 0);

  // Without any boot sector the content searches read on past the bad stretch, too.
  std::string populated = testutil::Fixture("fat32.img");
  if (populated.empty()) return;
  std::vector<uint8_t> noBoot = testutil::ReadFile(populated);
  std::memset(noBoot.data(), 0, 512);
  std::memset(noBoot.data() + 6 * 512, 0, 512);  // the backup boot sector
  // The whole-disk search looks at the first half only: padding keeps the folders in it.
  BadStretch bare(Disk(noBoot, 0, 512, 64 << 20), 20, 24, true);
  bare.SetHasPartitionInfo(false);
  CFormat g(&bare);
  Detected d;
  d.rc = g.DetectWholeDisk(&d.boot, &d.fs, &d.scanned);
  EXPECT_EQ(d.rc, 0);
  EXPECT_EQ(d.fs, FS_FAT32);
  BadStretch content(Disk(noBoot, 0, 512, 0), 20, 24, true);
  CFormat h(&content);
  d = Detected();
  d.rc = h.DetectFsByContent(&d.boot, &d.fs, &d.scanned);
  EXPECT_EQ(d.rc, 0);
  EXPECT_EQ(d.fs, FS_FAT32);
}

// A stick formatted FAT32 as a whole whose first sector is gone, holding an NTFS volume image
// as a file: the image's boot sector and $MFT confirm it where it lies, inside the stick's
// volume that only the backup at sector 6 still describes. The stick keeps it while its FAT
// gives that cluster out and its root folder reads as a folder; once either no longer holds,
// the stick's volume counts as formatted over (or only its boot-sector copies describe it)
// and the NTFS volume is taken.
TEST(FormatWholeDisk, BackupVolumeYieldsOnlyWhereItNoLongerHoldsTheBootSector) {
  std::string path = testutil::Fixture("tableless_imgstick.img");
  if (path.empty()) GTEST_SKIP() << "no tableless fixtures";
  const std::vector<uint8_t> stick = testutil::ReadFile(path);
  const uint8_t* backup = stick.data() + 6 * 512;
  ASSERT_EQ(std::memcmp(backup + 82, "FAT32", 5), 0);
  const uint64_t reserved = kbytes::Le16(backup + 14), fatSectors = kbytes::Le32(backup + 36);
  const uint64_t spc = backup[13], data = reserved + 2 * fatSectors;
  const uint64_t root = data + (kbytes::Le32(backup + 44) - 2) * spc;
  uint64_t image = 0, cluster = 0;
  for (size_t off = 0; off < 512; off += 32) {
    const uint8_t* e = stick.data() + root * 512 + off;
    if (std::memcmp(e, "NTFS    IMG", 11) == 0) {
      cluster = uint64_t(kbytes::Le16(e + 20)) << 16 | kbytes::Le16(e + 26);
      image = data + (cluster - 2) * spc;
    }
  }
  ASSERT_NE(image, 0u);
  ASSERT_EQ(std::memcmp(stick.data() + image * 512 + 3, "NTFS", 4), 0);
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> damage;
    int fs;
    uint64_t start;
  } cases[] = {
      {"as written", [](std::vector<uint8_t>&) {}, FS_FAT32, 0},
      {"the image's first cluster free in the first FAT",
       [&](std::vector<uint8_t>& d) { kbytes::PutLe32(d.data() + reserved * 512 + cluster * 4, 0); }, FS_NTFS,
       image},
      {"the root folder overwritten",
       [&](std::vector<uint8_t>& d) { std::memset(d.data() + root * 512, 0xF6, 512); }, FS_NTFS, image},
      // A folder whose entries were all deleted is still a folder.
      {"every root entry deleted",
       [&](std::vector<uint8_t>& d) {
         for (size_t off = 0; off < 512 && d[root * 512 + off]; off += 32) d[root * 512 + off] = 0xE5;
       },
       FS_FAT32, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> disk = stick;
    c.damage(disk);
    testutil::MemDevice dev(std::move(disk), 512, 0);
    dev.SetOwnedByCaller(true);
    dev.SetHasPartitionInfo(false);
    CFormat f(&dev);
    uint64_t sector = 99;
    int fs = 0;
    EXPECT_EQ(f.SearchBootSector(&sector, &fs, 0), 0);
    EXPECT_EQ(fs, c.fs);
    EXPECT_EQ(sector, c.start);
    EXPECT_EQ(dev.bytesWritten(), 0);
  }
}

namespace {

using testutil::DamageRow;

// Volume Recovery on a disk whose partition table is gone (tests/fixtures/make_tableless.sh),
// run as the program runs it: on the disk's one spanning partition (or on the disk), whose
// whole-device search finds where the volume begins. The manifests hold the files of every
// volume on the disk, so another volume's files handed out with wrong bytes are counted, and
// the listed count pins that nothing else is handed out.
DamageRow Tableless(const char* name, const char* image, int exact, int listed, int result, int device = -1,
                    std::vector<std::string> moreRoots = {}) {
  DamageRow r;
  r.moreRoots = std::move(moreRoots);
  r.name = name;
  r.image = std::string(image) + ".img";
  r.manifest = image;
  r.kind = 0x100;
  r.exact = exact;
  r.elsewhere = 0;
  r.listed = listed;
  r.device = device;
  r.scanResult = result;
  return r;
}

// The same with the first sector of the NTFS volume at 2048 zeroed: the search finds the
// volume by its $MFT, which also places its end (by its $Bitmap) and its own records.
DamageRow WithoutNtfsBootSector(DamageRow r) {
  r.name += "_without_its_boot_sector";
  r.damage = [](testutil::DamageImage& image) { return image.Zero(2048 * 512, 512); };
  return r;
}

// The same with the FAT32 boot sector at 2048 zeroed: the search finds the volume by its
// backup at sector 6 of it, which the FAT reader then reads its geometry from.
DamageRow WithoutFatBootSector(DamageRow r) {
  r.name += "_without_its_boot_sector";
  r.damage = [](testutil::DamageImage& image) { return image.Zero(2048 * 512, 512); };
  return r;
}

// The folder of the second NTFS volume of tableless_twovol.img.
const char* const kSecondNtfs = "/NTFS volume at sector 126976";

const DamageRow kTablelessRows[] = {
    // A stick formatted FAT32 as a whole, later partitioned and formatted NTFS at 2048: the
    // old volume's backup boot sector and FAT starts lose to the NTFS boot sector, which lies
    // in the old volume's FATs.
    Tableless("ntfs_over_an_old_whole_stick_fat32", "tableless_restick", 19, 19, 0),
    // NTFS of 64 KiB clusters keeping an NTFS image in VM/disk.img: only the host's own
    // records vote, and the image's records, inside disk.img's data, are not listed.
    Tableless("host_ntfs_keeping_an_ntfs_image", "tableless_vmhost", 4, 4, 0),
    // 4 KiB records under boot sectors that say 512-byte sectors: the records have the size
    // the boot sector and record 0 give.
    Tableless("four_kib_records_under_512_byte_sectors", "tableless_4krec", 11, 11, 0),
    // Two NTFS volumes: the first ends where its boot sector says, and the second one's files
    // come back under a folder of their own, not in the first one's folders.
    Tableless("first_of_two_ntfs_volumes", "tableless_twovol", 26, 26, 0, -1, {kSecondNtfs}),
    Tableless("first_of_two_ntfs_volumes_on_the_disk", "tableless_twovol", 26, 26, 0, -2, {kSecondNtfs}),
    // A FAT32 stick with no boot sector, keeping an NTFS volume image as a file: the backup
    // at sector 6 still holds the stick, whose files come back.
    Tableless("fat32_stick_keeping_an_ntfs_image", "tableless_imgstick", 5, 5, 1),
    // Damaged as well: the old FAT32's backup still loses, since its root folder now holds
    // the NTFS volume's $MFT; the second volume's files are not taken into the first's.
    WithoutNtfsBootSector(Tableless("ntfs_over_an_old_whole_stick_fat32", "tableless_restick", 19, 19, 0)),
    WithoutNtfsBootSector(Tableless("host_ntfs_keeping_an_ntfs_image", "tableless_vmhost", 4, 4, 0)),
    WithoutNtfsBootSector(Tableless("first_of_two_ntfs_volumes", "tableless_twovol", 26, 26, 0, -1, {kSecondNtfs})),
    // A stick's FAT32 partition at 2048: the FAT reader reads the volume from where the search
    // found it (it read the disk from sector 0, and found nothing).
    Tableless("fat32_partition_at_2048", "tableless_fat32part", 12, 12, 1),
    Tableless("fat32_partition_at_2048_on_the_disk", "tableless_fat32part", 12, 12, 1, -2),
    WithoutFatBootSector(Tableless("fat32_partition_at_2048", "tableless_fat32part", 12, 12, 1)),
};

}  // namespace

namespace {

// Volume Recovery of the partition of a 1 GiB disk (tests/fixtures/make_reformat.sh) whose
// volume of 38 files was formatted over with another file system, or again with another
// cluster size: the old volume's files come back at their paths under the folder root.
DamageRow FormattedOver(const char* name, const char* image, const char* root, int exact, int listed) {
  DamageRow r;
  r.name = name;
  r.image = std::string(image) + ".img";
  r.manifest = "reformat";
  r.kind = 0x100;
  r.root = root;
  r.exact = exact;
  r.elsewhere = 0;
  r.listed = listed;
  return r;
}

// A 512 MiB disk whose table is gone, holding FAT32, NTFS, exFAT and FAT16 volumes of 60 to
// 150 MiB (below what Lost Partitions looks for): Volume Recovery reads each of them, the
// first under "Volume", the others under a folder of their own named by where they begin.
DamageRow SmallVolumes(const char* name, const char* image, int device) {
  DamageRow r;
  r.name = name;
  r.image = std::string(image) + ".img";
  r.manifest = "smallvols";
  r.kind = 0x100;
  r.moreRoots = {"/NTFS volume at sector 206848", "/exFAT volume at sector 514048", "/FAT16 volume at sector 759808"};
  r.exact = 38;
  r.elsewhere = 0;
  r.listed = 38;
  r.device = device;
  return r;
}

const DamageRow kFormattedOverRows[] = {
    // mkfs.exfat clears what lies before its cluster heap and writes its bitmap, up-case table
    // and root at the heap's start, 2 MiB on: where FAT32 kept its root and first folders.
    // No entry naming a file is left; only the files' contents (Deep Recovery).
    FormattedOver("fat32_formatted_over_as_exfat", "reformat-fat32-exfat", "/Earlier FAT32 volume", 0, 0),
    FormattedOver("exfat_formatted_over_as_fat32", "reformat-exfat-fat32", "/Earlier exFAT volume", 38, 38),
    FormattedOver("fat32_formatted_over_as_ntfs", "reformat-fat32-ntfs", "/Earlier FAT32 volume", 38, 38),
    // As above: mkntfs put the $MFT 16 KiB into the volume, which mkfs.exfat cleared.
    FormattedOver("ntfs_formatted_over_as_exfat", "reformat-ntfs-exfat", "/Earlier NTFS volume", 0, 0),
    FormattedOver("fat32_partition_replaced_by_a_smaller_ntfs", "reformat-fat32-ntfs600", "/Earlier FAT32 volume", 38,
                  38),
    FormattedOver("exfat_partition_replaced_by_ntfs", "reformat-exfat-ntfs", "/Earlier exFAT volume", 38, 38),
    // The exFAT reader reads the older layout of its own kind: the old files at their paths in
    // "Volume" (the new heap's bitmap, up-case table and root lie before the old heap).
    FormattedOver("exfat_formatted_again_with_128_kib_clusters", "reformat-exfat-c128k", "/Volume", 38, 38),
    FormattedOver("fat32_formatted_again_with_64_sectors_a_cluster", "reformat-fat32-s64", "/Volume", 38, 38),
    SmallVolumes("small_volumes_of_a_disk_without_its_table", "smallvols", -1),
    SmallVolumes("small_volumes_of_a_disk_without_its_table_on_the_disk", "smallvols", -2),
    SmallVolumes("small_volumes_without_the_first_ones_boot_sector", "smallvols-nofat32boot", -1),
};

}  // namespace

namespace testutil {
INSTANTIATE_TEST_SUITE_P(Disk, DamageMatrix, ::testing::ValuesIn(kTablelessRows), DamageRowName);
INSTANTIATE_TEST_SUITE_P(FormattedOver, DamageMatrix, ::testing::ValuesIn(kFormattedOverRows), DamageRowName);
}  // namespace testutil

// The search for every volume on a device reads the whole disk once and names each volume it
// finds, where it begins, what it was known by and whether it is the one the disk shows now
// or an older one that another was formatted over: two volumes of a disk whose table is gone;
// six of every kind; a FAT32 volume formatted again with another layout, whose old folders
// stay; a stick formatted FAT32 and then partitioned and formatted NTFS, whose old FATs stay;
// a FAT32 stick without its boot sector, holding an NTFS volume image as a file; four small
// volumes; an exFAT volume formatted over as FAT32, and one formatted again as exFAT.
TEST(VolumeFinder, EveryVolumeOnTheDisk) {
  struct Want {
    int fs;
    uint64_t start;  // where its evidence places it when its start is not known
    bool startKnown, present;
    uint32_t evidence;  // bits it must carry
  };
  struct Case {
    const char* image;
    std::vector<Want> volumes;
  } cases[] = {
      {"tableless_twovol.img",
       {{FS_NTFS, 2048, true, true, VE_BOOT_SECTOR | VE_MFT_RECORDS},
        {FS_NTFS, 126976, true, true, VE_BOOT_SECTOR | VE_MFT_RECORDS}}},
      {"lostdisk.img",
       {{FS_FAT32, 2049, true, true, VE_BOOT_SECTOR | VE_FAT_COPIES},
        {FS_NTFS, 700001, true, true, VE_BOOT_SECTOR | VE_MFT_RECORDS},
        {FS_FAT32, 1300003, true, true, VE_BOOT_SECTOR},
        {FS_EXFAT, 2000003, true, true, VE_BOOT_SECTOR | VE_EXFAT_ENTRIES},
        {FS_HFSP, 2600133, true, true, VE_BOOT_SECTOR | VE_HFS_CATALOG},
        {FS_FAT16, 3200007, true, true, VE_BOOT_SECTOR | VE_FAT_COPIES}}},
      {"fatd32-relayout.img",
       {{FS_FAT32, 0, true, true, VE_BOOT_SECTOR}, {FS_FAT32, 2050, false, false, VE_FAT_FOLDERS}}},
      {"fatd16-relayout.img",
       {{FS_FAT16, 0, true, true, VE_BOOT_SECTOR | VE_FAT_COPIES}, {FS_FAT16, 546, false, false, VE_FAT_FOLDERS}}},
      {"tableless_restick.img",
       {{FS_FAT32, 32, false, false, VE_FAT_COPIES}, {FS_NTFS, 2048, true, true, VE_BOOT_SECTOR | VE_MFT_RECORDS}}},
      {"tableless_imgstick.img",
       {{FS_FAT32, 0, true, true, VE_BACKUP_BOOT | VE_FAT_COPIES | VE_FAT_FOLDERS},
        {FS_NTFS, 2125, true, true, VE_BOOT_SECTOR}}},
      // Four small volumes of a disk whose table is gone.
      {"smallvols.img",
       {{FS_FAT32, 2048, true, true, VE_BOOT_SECTOR | VE_FAT_COPIES},
        {FS_NTFS, 206848, true, true, VE_BOOT_SECTOR | VE_MFT_RECORDS},
        {FS_EXFAT, 514048, true, true, VE_BOOT_SECTOR | VE_EXFAT_ENTRIES},
        {FS_FAT16, 759808, true, true, VE_BOOT_SECTOR | VE_FAT_COPIES}}},
      // exFAT formatted over as FAT32: the old root (its label, bitmap and up-case entries)
      // inside the FAT32 volume names an earlier exFAT volume, read from the partition's start.
      {"reformat-exfat-fat32.img",
       {{FS_FAT32, 2048, true, true, VE_BOOT_SECTOR}, {FS_EXFAT, 2048, false, false, VE_EXFAT_ENTRIES}}},
      // exFAT formatted again with 128 KiB clusters: its FAT opens as a FAT32 one does, and two
      // such sectors one FAT apart are no FAT32 volume.
      {"reformat-exfat-c128k.img", {{FS_EXFAT, 2048, true, true, VE_BOOT_SECTOR}}},
  };
  int ran = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    std::string path = testutil::Fixture(c.image);
    if (path.empty()) continue;
    ++ran;
    // The disks of 1 GiB and more are summed by their other tests.
    const bool small = std::string(c.image) != "lostdisk.img" && std::string(c.image).compare(0, 8, "reformat") != 0;
    const uint64_t before = small ? testutil::FileChecksum(path) : 0;
    {
      testutil::ImageDisk disk(path);
      ASSERT_NE(disk.disk, nullptr);
      IStorageDevice* facade = CreateStorageDevice();
      ASSERT_EQ(facade->Attach(disk.disk), 0);
      std::vector<FoundVolume> found;
      EXPECT_EQ(FindVolumes(facade, FindScope::kAll, FindArea::kStretch, &found), 0);
      facade->Release();
      ASSERT_EQ(found.size(), c.volumes.size());
      for (size_t i = 0; i < found.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(found[i].fileSystem, c.volumes[i].fs);
        EXPECT_EQ(found[i].start, c.volumes[i].start);
        EXPECT_EQ(found[i].startKnown, c.volumes[i].startKnown);
        EXPECT_EQ(found[i].present, c.volumes[i].present);
        EXPECT_EQ(found[i].evidence & c.volumes[i].evidence, c.volumes[i].evidence) << found[i].evidence;
      }
      // The stick's volume is read through its copy, where it says the copy lies.
      if (std::string(c.image) == "tableless_imgstick.img") {
        EXPECT_EQ(found[0].bootCopy, 6u);
        EXPECT_EQ(found[0].bootCopySectors, 3u);
      }
    }
    if (small) {
      EXPECT_EQ(testutil::FileChecksum(path), before);
    }
  }
  if (!ran) GTEST_SKIP() << "no fixtures";
}

// A device of crafted folder clusters, each pair of them proposing a data area of its own
// (sector 2p names cluster p + 2, sector 2p + 1 cluster p + 3: an area at byte 512p): the
// search over the whole device weighs a bounded number of them, so that such a device
// neither lists a volume for every pair nor makes the search compare each with all others.
TEST(VolumeFinder, CraftedFolderClustersProposeBoundedAreas) {
  const uint32_t pairs = 12000;
  std::vector<uint8_t> disk(size_t(pairs) * 2 * 512 + 512, 0);
  auto folder = [&](size_t sector, uint16_t cluster) {
    uint8_t* e = disk.data() + sector * 512;
    std::memcpy(e, ".          ", 11);
    std::memcpy(e + 32, "..         ", 11);
    e[11] = e[32 + 11] = 0x10;
    kbytes::PutLe16(e + 26, cluster);
  };
  for (uint32_t p = 0; p < pairs; ++p) {
    folder(2 * size_t(p), uint16_t(p + 2));
    folder(2 * size_t(p) + 1, uint16_t(p + 3));
  }
  testutil::MemDevice dev(disk, 512, 0);
  dev.SetOwnedByCaller(true);
  std::vector<FoundVolume> found;
  EXPECT_EQ(FindVolumes(&dev, FindScope::kAll, FindArea::kStretch, &found), 0);
  EXPECT_GT(found.size(), 0u);
  EXPECT_LE(found.size(), 2 * 4096u);
  for (const FoundVolume& v : found) EXPECT_FALSE(v.startKnown);
}
namespace {

// A device of crafted folder clusters, made as they are read: sector 2p names cluster p + 2,
// sector 2p + 1 cluster p + 3, so that each pair proposes a data area at byte 512p.
class CraftedFolders : public ReadOnlyStorage {
 public:
  explicit CraftedFolders(uint32_t pairs) : m_pairs(pairs) {}
  int GetFileSystem() override { return 0; }
  int GetType() override { return DT_FIXED_DISK; }
  int GetSize(uint64_t* size) override {
    *size = uint64_t(m_pairs) * 2 * 512;
    return 0;
  }
  int GetClusterInfo(int* clusterBytes, int* sectorSize) override {
    if (clusterBytes) *clusterBytes = 512;
    if (sectorSize) *sectorSize = 512;
    return 0;
  }
  int Read(void*, uint32_t) override { return -1; }
  int64_t Seek(int64_t, int) override { return -1; }
  int ReadSectors(int64_t first, void* buf, uint32_t count) override {
    if (first < 0 || uint64_t(first) + count > uint64_t(m_pairs) * 2) return -1;
    uint8_t* out = static_cast<uint8_t*>(buf);
    std::memset(out, 0, size_t(count) * 512);
    for (uint32_t k = 0; k < count; ++k) {
      const uint64_t sector = uint64_t(first) + k;
      const uint32_t cluster = uint32_t(sector / 2 + 2 + sector % 2);
      uint8_t* e = out + size_t(k) * 512;
      std::memcpy(e, ".          ", 11);
      std::memcpy(e + 32, "..         ", 11);
      e[11] = e[32 + 11] = 0x10;
      kbytes::PutLe16(e + 20, uint16_t(cluster >> 16));
      kbytes::PutLe16(e + 26, uint16_t(cluster));
    }
    return int(count);
  }

 private:
  uint32_t m_pairs;
};

}  // namespace

// 500000 crafted pairs of folder clusters, each proposing a layout of its own to the FAT
// reader's folder vote: the vote's memory stays bounded however many the device proposes.
TEST(VolumeFinder, CraftedFolderClustersKeepTheVoteSmall) {
  const uint32_t pairs = 500000;
  CraftedFolders device(pairs);
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  vfind::VolumeFinder finder(&device);
  vfind::VolumeFinder::FolderVote vote;
  finder.VoteByFolders(true, false, nullptr, &vote);
  getrusage(RUSAGE_SELF, &after);
  EXPECT_TRUE(vote.found);
  EXPECT_EQ(vote.dotClusters, int64_t(pairs) * 2);
  // Kilobytes: every proposal kept would be some 48 MiB.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 24 * 1024);
}

// Volume Recovery of a FAT volume whose boot sectors and FATs are gone reads the device no
// more than the FAT reader alone does, and that once: the reader's one pass gathers what its
// geometry, its file vote and its folder search need (the folder search then reads only the
// clusters where folders may begin), and Volume Recovery hands it that pass from its search
// for every volume, of which the search that settles on FAT is a part. With two folders
// left, the search for the volume reads the whole device before it settles on FAT.
TEST(VolumeFinder, DetectionReadsTheDeviceOnce) {
  std::string path = testutil::Fixture("fatd32.img");
  if (path.empty()) GTEST_SKIP() << "no FAT32 fixture";
  std::vector<uint8_t> image = testutil::ReadFile(path);
  const uint32_t reserved = kbytes::Le16(image.data() + 14), fatSectors = kbytes::Le32(image.data() + 36);
  std::memset(image.data(), 0, 512);
  std::memset(image.data() + 6 * 512, 0, 512);
  std::memset(image.data() + size_t(reserved) * 512, 0, size_t(fatSectors) * 2 * 512);
  for (int folders : {8, 2}) {
    SCOPED_TRACE(folders);
    std::vector<uint8_t> disk = image;
    int kept = 0;
    for (size_t at = 0; at + 512 <= disk.size(); at += 512)
      if (vfind::VolumeFinder::IsFatDotEntries(disk.data() + at) && ++kept > folders) std::memset(disk.data() + at, 0, 64);
    auto bytesRead = [&](bool dispatcher, int* fs) {
      testutil::MemDevice dev(disk, 512, 0);
      dev.SetOwnedByCaller(true);
      dev.info().PartitionType = PT_UNKNOWN_FS;
      CountingFileManager files;
      QuietSink sink;
      IScanOperator* so = dispatcher ? CreateFormatScanner(&dev) : CreateFatFormatScanner(&dev, 2);
      so->SetFileManager(&files);
      so->Scan(&sink);
      if (dispatcher) *fs = static_cast<CFormat*>(so)->FormatParam()->fileSystem;
      so->Release();
      EXPECT_GT(files.files, 0u);
      return dev.bytesRead();
    };
    int fs = 0;
    const int64_t alone = bytesRead(false, nullptr), dispatched = bytesRead(true, &fs);
    EXPECT_EQ(fs, FS_FAT32);
    // The folder clusters, the boot-sector places and what the file vote proves are read
    // again, a few MiB.
    EXPECT_LE(alone, int64_t(disk.size()) + (16 << 20));
    EXPECT_LE(dispatched, alone + (4 << 20)) << alone;
  }
}

// Volume Recovery of a disk of several volumes hands each volume's files to the results as
// soon as that volume has been read, in the order the volumes lie, and its progress is one
// line from 0 to 100 across them all that never goes back.
TEST(FormatDispatch, EachVolumeIsHandedOutWhenReadOnOneProgressLine) {
  std::string path = testutil::Fixture("smallvols.img");
  if (path.empty()) GTEST_SKIP() << "no disk of small volumes";
  struct Sink : INotifySink {
    std::vector<int> percents;
    int Notify(int event, int64_t a, int64_t, void*) override {
      if (event == NE_PERCENT) percents.push_back(int(a));
      return 0;
    }
  } sink;
  // The volume folder of each file, and the progress shown when it came.
  struct Files : StubFileManager {
    const Sink* sink = nullptr;
    std::vector<std::pair<std::u16string, int>> seen;
    int AddFile(const char16_t* folder, IFileInfo* file) override {
      std::u16string f = folder ? folder : u"";
      size_t a = f.find_first_not_of(u'/'), b = f.find(u'/', a);
      seen.push_back({f.substr(a, b == std::u16string::npos ? b : b - a),
                      sink->percents.empty() ? 0 : sink->percents.back()});
      file->Release();
      return 0;
    }
  } files;
  files.sink = &sink;
  testutil::ImageDisk disk(path);
  ASSERT_NE(disk.disk, nullptr);
  IStorageDevice* facade = CreateStorageDevice();
  ASSERT_EQ(facade->Attach(disk.disk), 0);
  IScanOperator* so = CreateFormatScanner(facade);
  so->SetFileManager(&files);
  so->Scan(&sink);
  so->Release();
  facade->Release();
  const std::vector<std::u16string> order = {u"Volume", u"NTFS volume at sector 206848",
                                             u"exFAT volume at sector 514048", u"FAT16 volume at sector 759808"};
  std::vector<std::u16string> blocks;
  std::vector<int> firstPercent;
  for (const auto& s : files.seen)
    if (blocks.empty() || blocks.back() != s.first) {
      blocks.push_back(s.first);
      firstPercent.push_back(s.second);
    }
  EXPECT_EQ(blocks, order);
  EXPECT_EQ(files.seen.size(), 38u);
  // Each volume's files come while the line still has the volumes after it to go.
  for (size_t i = 0; i + 1 < firstPercent.size(); ++i) {
    EXPECT_LT(firstPercent[i], 100) << i;
    EXPECT_LE(firstPercent[i], firstPercent[i + 1]) << i;
  }
  ASSERT_FALSE(sink.percents.empty());
  EXPECT_TRUE(std::is_sorted(sink.percents.begin(), sink.percents.end()));
  EXPECT_EQ(sink.percents.front() >= 0 && sink.percents.back() == 100, true) << sink.percents.back();
}

// The files of a volume read beside others go under its own folder, their runs moved to the
// device's sectors; a file of an earlier volume whose clusters the present volume uses (all
// it wrote before its first cluster, and the clusters its bitmap marks) is listed without
// data, said to have lost them to other files only where that bitmap is known.
TEST(FormatDispatch, AnotherVolumesFilesGoUnderItsFolderAndKeepNoPresentClusters) {
  struct Recorded : StubFileManager {
    std::vector<std::pair<std::u16string, IFileInfo*>> files;
    int AddFile(const char16_t* folder, IFileInfo* file) override {
      files.push_back({folder ? folder : u"", file});
      return 0;
    }
    ~Recorded() override {
      for (auto& f : files) f.second->Release();
    }
  };
  // The present volume begins at device sector 100; its first cluster (4096 bytes, 8 sectors)
  // lies 4096 bytes in; of its 10 clusters the fourth is in use.
  DeviceBitmap* bitmap = new DeviceBitmap();
  ASSERT_EQ(bitmap->Init(45056, 4096, 4096), 0);
  bitmap->BitSet(3, true);
  const struct {
    const char16_t* folder;  // the volume's folder
    const char16_t* path;    // as its reader hands the file out
    const char16_t* shown;   // as the results tree gets it
    uint64_t start;          // the file's first sector in the reader's view
    uint32_t count;
    bool known;              // the present volume's bitmap is known
    uint32_t flags;          // what the file is marked with
  } rows[] = {
      {u"", u"/Volume/a", u"/Volume/a", 40, 8, true, 0},
      {u"Earlier FAT32 volume", u"/Volume/a/b", u"/Earlier FAT32 volume/a/b", 40, 8, true, 0},
      {u"Earlier FAT32 volume", u"Lost Location/x", u"/Earlier FAT32 volume/Lost Location/x", 48, 8, true, 0},
      {u"Earlier FAT32 volume", u"/Volume", u"/Earlier FAT32 volume", 200, 8, true, 0},
      // Before the present volume's first cluster: written by its format.
      {u"Earlier FAT32 volume", u"/Volume/c", u"/Earlier FAT32 volume/c", 4, 2, true, FF_NODATA | FF_OVERWRITTEN},
      // Its fourth cluster (device sectors 132 to 139), met by a file's last sector.
      {u"Earlier FAT32 volume", u"/Volume/d", u"/Earlier FAT32 volume/d", 25, 8, true, FF_NODATA | FF_OVERWRITTEN},
      {u"Earlier FAT32 volume", u"/Volume/e", u"/Earlier FAT32 volume/e", 24, 8, true, 0},
      // Past the present volume's end (device sector 188).
      {u"Earlier FAT32 volume", u"/Volume/f", u"/Earlier FAT32 volume/f", 100, 8, true, 0},
      {u"Earlier exFAT volume", u"/Volume/g", u"/Earlier exFAT volume/g", 24, 8, false, FF_NODATA},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testutil::Utf8(row.shown));
    Recorded results;
    CMovedFiles* moved = new CMovedFiles(&results, 100);
    moved->SetFolder(row.folder);
    moved->SetPresent(row.known ? bitmap : nullptr, 100, 88, 512);
    CFileInfo* file = new CFileInfo();
    file->SetName(u"f");
    file->SetSize(int64_t(row.count) * 512);
    file->SetRunList(new RunList(row.start, row.count));
    moved->AddFile(row.path, file);
    moved->Release();
    ASSERT_EQ(results.files.size(), 1u);
    EXPECT_EQ(testutil::Utf8(results.files[0].first), testutil::Utf8(row.shown));
    IFileInfo* got = results.files[0].second;
    EXPECT_EQ(got->GetFlags() & (FF_NODATA | FF_OVERWRITTEN), row.flags);
    RunList* runs = dynamic_cast<RunList*>(got->GetRunList());
    if (row.flags) {
      EXPECT_EQ(runs, nullptr);
    } else {
      ASSERT_NE(runs, nullptr);
      EXPECT_EQ(runs->m_start, row.start + 100);
    }
  }
  bitmap->Release();
}

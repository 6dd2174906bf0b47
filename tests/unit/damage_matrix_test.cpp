// The one test every damage row runs (rows: tests/support/damagematrix.h and the files that
// instantiate it).
#include <gtest/gtest.h>

#include "damagematrix.h"

namespace testutil {

TEST_P(DamageMatrix, GivesBackWhatIsPinned) {
  const DamageRow& row = GetParam();
  DamageTally t = RunDamageRow(row);
  if (!t.skipped.empty()) {
    GTEST_SKIP() << t.skipped;
  }
  if (row.scanResult != DamageRow::kAnyResult) {
    EXPECT_EQ(t.scanResult, row.scanResult);
  }
  EXPECT_TRUE(t.unchanged) << "the scan wrote to the image";
  for (const std::string& p : t.wrong) ADD_FAILURE() << "wrong bytes: " << p;
  std::string missed;
  for (size_t i = 0; i < t.notExact.size() && i < 40; ++i) missed += "\n  " + t.notExact[i];
  for (size_t i = 0; i < t.moved.size() && i < 40; ++i) missed += "\n  found elsewhere: " + t.moved[i];
  EXPECT_EQ(t.exact, row.allExact ? t.manifestFiles : row.exact) << t.files << " files, " << t.noData << " without data, " << t.elsewhere
                                << " exact elsewhere; not exact at their paths:" << missed;
  if (row.elsewhere >= 0) {
    EXPECT_EQ(t.elsewhere, row.elsewhere);
  }
  if (row.listed >= 0) {
    EXPECT_EQ(t.files, row.listed) << "files found in all";
  }
  if (row.overwritten >= 0) {
    EXPECT_EQ(t.overwritten, row.overwritten)
        << "files without data whose clusters other files hold, of " << t.noData << " without data";
  }
}

}  // namespace testutil

namespace {

using testutil::DamageRow;

// The intact volumes of the shared fixtures: what every damage row is measured against.
DamageRow Intact(const char* name, const char* image, int kind, int exact) {
  DamageRow r;
  r.name = name;
  r.image = std::string(image) + ".img";
  r.manifest = image;
  r.kind = kind;
  r.exact = exact;
  return r;
}

const DamageRow kIntactRows[] = {
    Intact("fat16_deleted", "fat16", 1, 13),     Intact("fat16_volume", "fat16", 0x100, 48),
    Intact("fat32_deleted", "fat32", 1, 15),     Intact("fat32_volume", "fat32", 0x100, 48),
    Intact("exfat_deleted", "exfat", 1, 11),     Intact("exfat_volume", "exfat", 0x100, 159),
    // The names of 255 characters under /Volume/unicode come back whole.
    Intact("ntfs_deleted", "ntfs", 1, 167),      Intact("ntfs_volume", "ntfs", 0x100, 2142),
    Intact("hfsplus_volume", "hfsplus", 0x100, 302),
    // Its deleted folder Photos/Summer lies outside what the volume uses: named from one of
    // the volume's own folders, it is the volume's, and Volume Recovery reads its 5 files too.
    Intact("exfat32k_deleted", "exfat32k", 1, 6),  Intact("exfat32k_volume", "exfat32k", 0x100, 26),
};

// Volumes whose first boot sector is destroyed while the copy their formatter left stands
// (NTFS in the volume's last sector; exFAT and FAT32 have rows of their own): listed with their
// file system, read by Deleted Recovery through the copy and by Volume Recovery, each giving
// what it gives on the intact volume, as a stick listed as a disk and as a drive letter.
DamageRow BootCopy(const char* name, const char* image, testutil::BootDamage how, int kind, int exact, bool letter) {
  DamageRow r = Intact(name, image, kind, exact);
  r.damage = [how](testutil::DamageImage& i) { return testutil::DestroyBootSector(i, 0, how); };
  r.letter = letter;
  return r;
}

const DamageRow kBootCopyRows[] = {
    BootCopy("ntfs_boot_zeroed_deleted", "ntfs", testutil::BootDamage::kZeroed, 1, 167, false),
    BootCopy("ntfs_boot_zeroed_volume", "ntfs", testutil::BootDamage::kZeroed, 0x100, 2142, false),
    BootCopy("ntfs_boot_random_deleted", "ntfs", testutil::BootDamage::kRandom, 1, 167, false),
    BootCopy("ntfs_letter_boot_zeroed_deleted", "ntfs", testutil::BootDamage::kZeroed, 1, 167, true),
    BootCopy("ntfs_letter_boot_mbr_like_deleted", "ntfs", testutil::BootDamage::kMbrLike, 1, 167, true),
    BootCopy("ntfs_letter_boot_mbr_like_volume", "ntfs", testutil::BootDamage::kMbrLike, 0x100, 2142, true),
};

}  // namespace

namespace testutil {
INSTANTIATE_TEST_SUITE_P(Intact, DamageMatrix, ::testing::ValuesIn(kIntactRows), DamageRowName);
INSTANTIATE_TEST_SUITE_P(BootCopy, DamageMatrix, ::testing::ValuesIn(kBootCopyRows), DamageRowName);
}  // namespace testutil

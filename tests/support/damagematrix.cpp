/*
 * Supports the damage matrix. DamageImage patches a copy of a fixture image in place, through
 * bounds-checked positional reads and writes, and DestroyBootSector overwrites one 512-byte sector
 * through it. RunDamageRow copies the fixture, applies the row's damage and optionally wraps the
 * copy in an EioView. It then points the engine at the copy through scoped environment variables,
 * picks one enumerated device, scans it and sorts every found file against the manifest into a
 * DamageTally.
 */
#include "damagematrix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>

#include "common/inc/idevice.h"
#include "common/inc/ifilemanager.h"
#include "common/inc/irecoverymanagement.h"
#include "common/inc/iscanoperator.h"
#include "common/inc/kestrum_types.h"
#include "eioview.h"
#include "foundnames.h"
#include "fixtures.h"
#include "scanread.h"
#include "stubfilemanager.h"
#include "testutil.h"

namespace testutil {

DamageImage::DamageImage(const std::string& path) {
  m_fd = open(path.c_str(), O_RDWR);
  struct stat st;
  if (m_fd >= 0 && fstat(m_fd, &st) == 0) m_size = uint64_t(st.st_size);
}

DamageImage::~DamageImage() {
  if (m_fd >= 0) close(m_fd);
}

bool DamageImage::Read(uint64_t offset, void* out, size_t n) const {
  // The test is written as m_size - offset < n rather than offset + n > m_size so that it cannot
  // wrap; with m_size 1000, offset 990 and n 20 it refuses.
  if (m_fd < 0 || offset > m_size || m_size - offset < n) return false;
  return pread(m_fd, out, n, off_t(offset)) == ssize_t(n);
}

bool DamageImage::Write(uint64_t offset, const void* bytes, size_t n) {
  if (m_fd < 0 || offset > m_size || m_size - offset < n) return false;
  return pwrite(m_fd, bytes, n, off_t(offset)) == ssize_t(n);
}

bool DamageImage::Zero(uint64_t offset, uint64_t n) {
  if (m_fd < 0 || offset > m_size || m_size - offset < n) return false;
  // The zero buffer is at most 1 MiB and reused: zeroing 3 MiB makes three 1 MiB writes, and n of
  // 0 writes nothing and returns true.
  std::vector<uint8_t> zeros(size_t(std::min<uint64_t>(n, 1 << 20)), 0);
  for (uint64_t done = 0; done < n;) {
    size_t step = size_t(std::min<uint64_t>(n - done, zeros.size()));
    if (!Write(offset + done, zeros.data(), step)) return false;
    done += step;
  }
  return true;
}

std::vector<uint8_t> DamageImage::Bytes(uint64_t offset, size_t n) const {
  std::vector<uint8_t> v(n);
  if (!Read(offset, v.data(), n)) v.clear();
  return v;
}

bool DestroyBootSector(DamageImage& image, uint64_t sector, BootDamage how) {
  std::vector<uint8_t> bytes(512, 0);
  if (how == BootDamage::kRandom) {
    // A fixed seed gives the same bytes on every run, so a row's result does not vary from run to
    // run.
    uint32_t seed = 11;
    for (uint8_t& b : bytes) b = uint8_t((seed = seed * 1103515245u + 12345u) >> 16);
  } else if (how == BootDamage::kMbrLike) {
    // A partition table such as a camera or a careless tool writes: one FAT32 entry at 2048.
    bytes[446 + 4] = 0x0C;
    // Start and count are stored little-endian, one byte per k: start 2048 becomes 0x00, 0x08,
    // 0x00, 0x00 at offsets 454 to 457.
    const uint32_t start = 2048, count = 200000;
    for (int k = 0; k < 4; ++k) {
      bytes[446 + 8 + k] = uint8_t(start >> (8 * k));
      bytes[446 + 12 + k] = uint8_t(count >> (8 * k));
    }
    bytes[510] = 0x55;
    bytes[511] = 0xAA;
  }
  // The first test keeps sector * 512 from wrapping; Write then refuses a sector past the image's
  // end.
  return sector <= UINT64_MAX / 512 && image.Write(sector * 512, bytes.data(), bytes.size());
}

const char* BootDamageName(BootDamage how) {
  switch (how) {
    case BootDamage::kZeroed: return "zeroed";
    case BootDamage::kRandom: return "random";
    default: return "mbr_like";
  }
}

namespace {

std::string BaseName(const std::string& p) {
  size_t s = p.rfind('/');
  return s == std::string::npos ? p : p.substr(s + 1);
}

}  // namespace

DamageTally RunDamageRow(const DamageRow& row) {
  DamageTally t;
  // A missing fixture or manifest marks the row skipped with no failure, so hosts that did not
  // build it still pass.
  const std::string source = Fixture(row.image);
  FixtureManifest manifest;
  if (source.empty() || !manifest.Load(row.manifest)) {
    t.skipped = "fixture " + row.image + " was not built here";
    return t;
  }
  TempDir dir;
  const std::string copy = dir.file("damaged.img");
  int status = 0;
  // Copying with sparse output keeps the fixture's holes, so the copy costs little disk space.
  RunCommand("cp --sparse=always '" + source + "' '" + copy + "'", &status);
  if (status != 0) {
    ADD_FAILURE() << "cannot copy " << source;
    return t;
  }
  if (row.damage) {
    // The DamageImage lives only in this block, so its descriptor is closed before the copy is
    // kept, checksummed or scanned.
    DamageImage image(copy);
    if (!image.ok() || !row.damage(image)) {
      ADD_FAILURE() << row.name << ": the damage does not fit the image";
      return t;
    }
  }
  // KESTRUM_DAMAGE_KEEP names a folder that gets a copy of each damaged image, so that the
  // same bytes can be scanned by another version (scan_probe) for its figures.
  // Beside it, <row name>.case says how the row scans it (tests/probe/sweep.sh reads it).
  if (const char* keep = getenv("KESTRUM_DAMAGE_KEEP")) {
    if (*keep) {
      const std::string kept = std::string(keep) + "/" + row.name;
      RunCommand("cp --sparse=always '" + copy + "' '" + kept + ".img'", &status);
      std::ofstream out(kept + ".case");
      out << "manifest=" << row.manifest << "\nkind=" << row.kind << "\ndevice=" << row.device
          << "\nletter=" << (row.letter ? 1 : 0) << "\nsector=" << row.sectorSize << "\nroot=" << row.root
          << "\nunreadable=";
      for (const auto& range : row.unreadable) out << range.first << "-" << range.second << ",";
      out << "\n";
    }
  }
  std::unique_ptr<EioView> view;
  std::string scanned = copy;
  if (!row.unreadable.empty()) {
    view.reset(new EioView(copy, row.unreadable));
    if (view->path().empty()) {
      t.skipped = "no view with unreadable sectors: " + view->why();
      return t;
    }
    scanned = view->path();
  }
  const uint64_t before = FileChecksum(copy);

  // Exactly one variable names the image: a letter row sets KESTRUM_VOLUMES to E=<path> and leaves
  // KESTRUM_DISKS empty, any other row does the reverse. Both guards restore the old values on
  // return and are in place before InitKestrum runs.
  ScopedEnv disks("KESTRUM_DISKS", row.letter ? "" : scanned),
      volumes("KESTRUM_VOLUMES", row.letter ? "E=" + scanned : "");
  std::unique_ptr<ScopedEnv> sector;
  if (row.sectorSize) sector.reset(new ScopedEnv("KESTRUM_SECTOR_SIZE", std::to_string(row.sectorSize)));
  IRecoveryManagement* top = nullptr;
  if (InitKestrum(&top) != 0 || !top) {
    ADD_FAILURE() << "no engine";
    return t;
  }
  IDevice* devices[100] = {};
  int count = 0;
  top->EnumDevices(devices, &count, 100);
  IDevice* chosen = nullptr;
  // The first fitting device wins, and a null entry ends the search. Outside letter rows, a
  // non-negative device is an index, -1 takes the first partition and -2 the first non-partition.
  // With disk then partition listed, -1 picks index 1 and -2 index 0.
  for (int i = 0; i < count && devices[i] && !chosen; ++i) {
    int type = devices[i]->GetType();
    bool partition = type == DT_PARTITION || type == DT_PARTITION_OTHER;
    if (row.letter ? type == DT_LETTER_VOLUME
                   : row.device == i || (row.device == -1 && partition) || (row.device == -2 && !partition))
      chosen = devices[i];
  }
  IFileManager* fm = nullptr;
  IScanOperator* so = nullptr;
  if (!chosen) {
    ADD_FAILURE() << row.name << ": the engine lists no such device";
  } else if ((t.scanResult = top->CreateScanOperator(chosen, row.kind, &fm, &so)) == 0 && so) {
    QuietSink sink;
    t.scanResult = so->Scan(&sink);
    std::vector<const ManifestEntry*> originals = manifest.Files();
    t.manifestFiles = int(originals.size());
    std::map<std::string, std::vector<uint8_t>> bytesOf;  // original path -> bytes, on demand
    // Each original is loaded once, on first use; the returned reference stays valid because
    // std::map does not move its nodes on insert.
    auto original = [&](const ManifestEntry* e) -> const std::vector<uint8_t>& {
      auto it = bytesOf.find(e->path);
      if (it == bytesOf.end()) it = bytesOf.emplace(e->path, manifest.Original(e->path)).first;
      return it->second;
    };
    // A manifest path counts as exact once only: a second found copy at the same place falls
    // through to elsewhere.
    std::map<std::string, bool> exactAtPath;
    ForEachTreeFile(so, [&](const std::u16string& wide, IFileInfo* f) {
      if (f->GetFlags() & FF_DIRECTORY) return;
      ++t.files;
      const std::string path = Utf8(wide);
      if (f->GetFlags() & FF_NODATA) {
        ++t.noData;
        if (f->GetFlags() & FF_OVERWRITTEN) ++t.overwritten;
        return;
      }
      // Why a file has no data is said only of files without data.
      if (f->GetFlags() & FF_OVERWRITTEN) ADD_FAILURE() << path << ": marked overwritten, but has data";
      std::vector<uint8_t> got = ReadAll(so, f);
      if (got.size() < f->GetSize()) ++t.readFailed;
      bool named = false, same = false, atPath = false;
      for (const ManifestEntry* e : originals) {
        if (!SameName(BaseName(path), BaseName(e->path))) continue;
        named = true;
        if (got.size() != e->size || original(e) != got) continue;
        same = true;
        bool placed = false;
        // r of 0 tries row.root, and higher r tries the entries of moreRoots. With root /Volume,
        // the found path /Volume/docs/a.txt is compared as /docs/a.txt with the manifest path.
        for (size_t r = 0; r <= row.moreRoots.size() && !placed; ++r) {
          const std::string& root = r == 0 ? row.root : row.moreRoots[r - 1];
          placed = path.compare(0, root.size(), root) == 0 && SamePath(path.substr(root.size()), e->path);
        }
        if (placed && !exactAtPath[e->path]) {
          exactAtPath[e->path] = true;
          atPath = true;
        }
      }
      // A short read hands out a correct beginning and says the rest failed: no wrong bytes.
      bool prefix = false;
      if (named && !same && got.size() < f->GetSize())
        for (const ManifestEntry* e : originals)
          if (SameName(BaseName(path), BaseName(e->path)) && original(e).size() >= got.size() &&
              std::equal(got.begin(), got.end(), original(e).begin()))
            prefix = true;
      // A found file is wrong when named like an original yet neither byte-equal nor an excused
      // short-read prefix; files whose name no original shares are only counted in files.
      if (atPath)
        ++t.exact;
      else if (same)
        ++t.elsewhere, t.moved.push_back(path);
      else if (named && !prefix)
        t.wrong.push_back(path);
    });
    // operator[] yields false for a path never matched, so every manifest file not given back at
    // its own place lands in notExact.
    for (const ManifestEntry* e : originals)
      if (!exactAtPath[e->path]) t.notExact.push_back(e->path);
  }
  if (so) so->Release();
  if (fm) fm->Release();
  ReleaseOwnedDevices(devices, count);
  top->Release();
  // The checksum is read only after every engine object has been released.
  t.unchanged = FileChecksum(copy) == before;
  return t;
}

}  // namespace testutil

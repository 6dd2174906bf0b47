// Feeds arbitrary bytes to the FAT and exFAT directory parsers, split into blocks as the
// scanners feed clusters, so that runs and entry sets crossing a block end are exercised.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "filesystems/clusterclaims.h"
#include "filesystems/fatentry.h"
#include "filesystems/fatwalk.h"

namespace {

// A small volume whose clusters are the input's bytes, and whose clusters in use and folders
// the input's first bytes mark.
class MemVolume : public fat::ClaimVolume {
 public:
  MemVolume(const uint8_t* p, size_t n) : m_p(p), m_n(n) {}
  uint32_t MaxCluster() const override { return 2 + uint32_t(m_n / 512); }
  uint32_t ClusterBytes() const override { return 512; }
  bool InUse(uint32_t c) override { return c < m_n && (m_p[c] & 1); }
  bool Named(uint32_t c) override { return c < m_n && (m_p[c] & 2); }
  bool Read(uint32_t c, uint32_t at, uint8_t* buf, uint32_t len) override {
    uint64_t off = uint64_t(c - 2) * 512 + at;
    if (c < 2 || off > m_n || len > m_n - off) return false;
    std::memcpy(buf, m_p + off, len);
    return true;
  }

 private:
  const uint8_t* m_p;
  size_t m_n;
};

// Claims drawn from the input, 16 bytes each, over the volume of the input: which entry keeps
// what, however they cross.
void Settle(const uint8_t* p, size_t n) {
  std::vector<fat::Claim> claims;
  for (size_t at = 0; at + 16 <= n && claims.size() < 64; at += 16) {
    const uint8_t* e = p + at;
    fat::Claim c;
    c.first = uint32_t(e[0] | e[1] << 8) % 200;
    c.size = uint64_t(e[2] | e[3] << 8) * (e[4] % 4 ? 1 : 512);
    c.type = e[5] % 20;
    c.text = e[6] & 1;
    c.live = e[6] & 2;
    c.present = e[6] & 4;
    c.mustShowHead = e[6] & 8;
    c.skipInUse = !(e[6] & 16);
    c.moment = e[7] % 4;
    c.created = e[8] % 4;
    for (int k = 0; k < (e[9] % 4); ++k) c.facts.push_back({uint32_t(e[10 + 2 * k] % 200), uint32_t(e[11 + 2 * k] % 16)});
    claims.push_back(c);
  }
  MemVolume volume(p, n);
  fat::SettleClaims(&claims, &volume);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t block = size_t(32) << (data[0] % 4);
  data += 1;
  size -= 1;
  fat::FatDirParser f16(fat::kFat16), f32(fat::kFat32);
  fat::ExfatDirParser ex;
  size_t names = 0;
  for (size_t off = 0; off < size; off += block) {
    size_t n = size - off < block ? size - off : block;
    f16.Feed(data + off, n, [&](const fat::FatDirItem& it) { names += it.name.size(); return true; });
    f32.Feed(data + off, n, [&](const fat::FatDirItem& it) { names += it.name.size(); return true; });
    ex.Feed(data + off, n, [&](const fat::ExfatItem& it) { names += it.name.size(); return true; });
  }
  // The directory ends: a set still open whose count ran past it.
  ex.Flush([&](const fat::ExfatItem& it) {
    names += it.name.size();
    return true;
  });
  // Each block as a free cluster that may hold a lost folder's entries.
  fat::FatGeometry lost;
  lost.kind = (block & 64) ? fat::kFat32 : fat::kFat16;
  lost.bytesPerSector = 512;
  lost.totalSectors = 1 << 20;
  lost.maxCluster = 1 << 18;
  fat::DirClusterShape shape;
  for (size_t off = 0; off < size; off += block) {
    size_t n = size - off < block ? size - off : block;
    if (fat::FatDirClusterShapeOf(lost, data + off, n, uint32_t(2 + off / block), &shape)) names += shape.head.size();
  }
  Settle(data, size);
  if (size >= 512) {
    fat::FatGeometry g;
    fat::ExfatVolume e;
    fat::ParseFatBoot(data, size, fat::kFat16, size, &g);
    fat::ParseFatBoot(data, size, fat::kFat32, 0, &g);
    fat::ParseExfatBoot(data, size, size, &e);
  }
  return names > size_t(-2) ? 1 : 0;
}

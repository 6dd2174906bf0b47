// The formatted FAT reader's second opinion on the geometry: the files that surviving
// short entries name vote for the layout that puts their first clusters on heads of their
// own kind, and under a layout the files establish, each file must show
// that its bytes are still where the entry says.
#include <algorithm>
#include <new>
#include <cstring>

#include "common/inc/bytes.h"
#include "common/inc/inotifysink.h"
#include "common/inc/istoragedevice.h"
#include "common/layout/fat_dirent.h"
#include "contrib/fatinspector.h"
#include "contrib/fatrecover.h"
#include "filesystems/fatentry.h"
#include "filesystems/format/volumefinder.h"

namespace {

// Each read of the survey, with the head bytes past it, fills the inspector's cache once.
const uint32_t kSurveyChunk = fatrec::FAT_CACHE_SIZE - uint32_t(kraw::kHeadBytes) - 512;
// Sectors kept where a folder cluster may begin; past it the folder search reads every cluster.
const size_t kMaxCandidates = size_t(1) << 22;


// A short entry of a file of a kind the analysers know (live or deleted), with data.
bool FileEntryAt(const uint8_t* e, bool fat32, layoutvote::FileRef* out) {
  layout::FatDirEntry d;
  if (!layout::DecodeFatDirEntry(e, fat::kEntrySize, &d)) return false;
  if (d.name[0] == 0 || (d.attributes & (fat::kAttrDirectory | fat::kAttrVolume)) || d.attributes > 0x3F) return false;
  if (d.fileSize == 0 || fat::FatIsInvalidShortName(d.name, true) != 0) return false;
  uint32_t first = d.FirstCluster(fat32);
  if (first < 2) return false;
  char ext[4];
  size_t n = 0;
  for (int i = 8; i < 11 && d.name[i] != ' '; ++i) ext[n++] = char(d.name[i]);
  ext[n] = 0;
  int type = kraw::TypeOfExtension(ext);
  if (type <= 0) return false;
  *out = {first, uint16_t(type), d.fileSize};
  return true;
}

// A cluster that begins with "." and ".." (as the search takes them): the cluster "." names,
// and whether a live entry other than those two follows within the bytes at hand.
bool DotClusterAt(const uint8_t* p, size_t len, bool fat32, uint32_t* self, uint32_t* parent, bool* live) {
  layout::FatDirEntry dot, dotdot;
  if (!fatrec::FatInspector::IsDotPair(p, len) || !layout::DecodeFatDirEntry(p, len, &dot) ||
      !layout::DecodeFatDirEntry(p + fat::kEntrySize, len - fat::kEntrySize, &dotdot))
    return false;
  *self = dot.FirstCluster(fat32);
  *parent = dotdot.FirstCluster(fat32);
  *live = CFatFormat::HoldsLiveEntry(p + 2 * fat::kEntrySize, len - 2 * fat::kEntrySize);
  return true;
}

const size_t kMaxSeenDirs = size_t(1) << 20;

}  // namespace

bool CFatFormat::HoldsLiveEntry(const uint8_t* p, size_t len) {
  for (size_t at = 0; p && at + fat::kEntrySize <= len; at += fat::kEntrySize) {
    const uint8_t* e = p + at;
    if (e[0] == 0) return false;
    layout::FatDirEntry d;
    std::u16string name;
    int y, m, day;
    if (e[0] == fat::kDeletedMark || !layout::DecodeFatDirEntry(e, fat::kEntrySize, &d) ||
        d.attributes == fat::kAttrLongName || (d.attributes & fat::kAttrVolume) || d.attributes > 0x3F ||
        layout::FatDotName(d.name) != 0)
      continue;
    if (fat::FatShortNameToString(e, &name) > 0 && fat::DosDateParts(d.writeDate, &y, &m, &day)) return true;
  }
  return false;
}

bool CFatFormat::PresentWrote(int64_t offset, int64_t bytes) const {
  // The last format zeroed its FATs and root cluster: everything before the end of that.
  return m_presentEnd > 0 && offset < m_presentEnd && bytes > 0;
}

void CFatFormat::SurveyFound::Look(const uint8_t* p, uint64_t offset, uint64_t bytes, uint64_t avail) {
  const uint32_t ds = 512;
  for (uint64_t i = 0; i + ds <= bytes && i < avail; i += ds) {
    const uint8_t* sec = p + i;
    const uint64_t off = offset + i;
    heads->Sector(sec, size_t(avail - i), off / ds);
    if (sec[0] == 0) continue;
    // Where a folder cluster may begin: the folder search reads only these.
    if (whole && (fatrec::FatInspector::IsDotPair(sec, ds) || fatrec::FatInspector::LooksLikeDirectory(sec, ds) ||
                  MayContinue(sec))) {
      if (candidates.size() < kMaxCandidates)
        candidates.push_back(int64_t(off));
      else
        whole = false;
    }
    SeenDir dir;
    if (sec[0] == '.' && seenDirs.size() < kMaxSeenDirs && DotClusterAt(sec, ds, fat32, &dir.self, &dir.parent, &dir.live)) {
      dir.offset = int64_t(off);
      seenDirs.push_back(dir);
    }
    if (vfind::VolumeFinder::IsFatDotEntries(sec) && dots.size() < kMaxSeenDirs) {
      vfind::VolumeFinder::DotSector d;
      d.offset = int64_t(off);
      std::memcpy(d.head, sec, sizeof d.head);
      dots.push_back(d);
    }
    for (uint32_t j = 0; j < ds / 32; ++j) {
      layoutvote::FileRef r;
      if (refs.size() < layoutvote::kMaxFileRefs && FileEntryAt(sec + j * 32, fat32, &r)) refs.push_back(r);
    }
  }
}

void CFatFormat::SurveyFound::Finish() {
  // Looked at in two parts (the reader's own, then what was handed over), kept in device order.
  std::sort(candidates.begin(), candidates.end());
  std::sort(dots.begin(), dots.end(), [](const vfind::VolumeFinder::DotSector& a,
                                         const vfind::VolumeFinder::DotSector& b) { return a.offset < b.offset; });
  std::sort(seenDirs.begin(), seenDirs.end(), [](const SeenDir& a, const SeenDir& b) { return a.offset < b.offset; });
  layoutvote::SortRefs(&refs);
  heads->Finish();
  done = true;
}

IFormatReaderLink::PassTap CFatFormat::TakePass() {
  m_handed.reset(new (std::nothrow) SurveyFound(m_info.ft == fatrec::FT_FAT32));
  return [this](const uint8_t* p, uint64_t offset, uint64_t bytes, uint64_t avail) {
    SurveyFound* s = m_handed.get();
    if (!s || s->broken) return;
    // What a content search read before the survey began to be handed over, the reader reads
    // for itself; bytes passed over (a sector that could not be read) leave it all to the reader.
    if (!s->begun) {
      s->begun = true;
      s->first = s->next = offset;
    }
    if (offset != s->next) {
      s->broken = true;
      return;
    }
    try {
      s->Look(p, offset, bytes, avail);
    } catch (...) {
      s->broken = true;
    }
    s->next = offset + bytes;
  };
}

void CFatFormat::Survey() {
  const bool fat32 = m_info.ft == fatrec::FT_FAT32;
  uint64_t size = 0;
  if (m_device->GetSize(&size) != 0 || size == 0 || size > uint64_t(INT64_MAX)) {
    m_survey.reset(new SurveyFound(fat32));
    return;
  }
  const uint32_t ds = 512;
  uint64_t to = size;
  if (m_handed && m_handed->begun && !m_handed->broken && size - std::min(size, m_handed->next) < ds &&
      m_handed->first % ds == 0) {
    // The format scan's search for volumes read the device to its end and handed that over:
    // what it read before it began to hand over is read here.
    m_survey = std::move(m_handed);
    to = m_survey->first;
  } else {
    m_handed.reset();
    m_survey.reset(new SurveyFound(fat32));
  }
  if (to > 0) {
    std::vector<uint8_t> buf;
    try {
      buf.resize(size_t(std::min<uint64_t>(kSurveyChunk, size)) + kraw::kHeadBytes);
    } catch (...) {
      return;
    }
    for (uint64_t at = 0; at < to;) {
      // The first half of the progress line, as the geometry search it stands for showed it.
      if (OnProgress(int64_t(at), int64_t(size)) != 0 || m_feeder.Stopped()) {
        m_feeder.Stop();
        return;
      }
      uint64_t ask = std::min<uint64_t>(buf.size(), size - at);
      if (m_inspector->CachedRead(int64_t(at), buf.data(), uint32_t(ask)) != 0) {
        // A damaged stretch is passed over; the folder search reads it cluster by cluster.
        const uint64_t skip = std::min<uint64_t>(buf.size() - kraw::kHeadBytes, to - at);
        try {
          m_survey->gaps.push_back({int64_t(at), int64_t(at + skip)});
        } catch (...) {
          m_survey->whole = false;
        }
        at += skip;
        continue;
      }
      uint64_t n = std::min<uint64_t>(std::min<uint64_t>(buf.size() - kraw::kHeadBytes, ask), to - at) / ds;
      try {
        m_survey->Look(buf.data(), at, n * ds, ask);
      } catch (...) {
        m_survey->whole = false;
      }
      at += n * ds;
      if (n == 0) break;
    }
  }
  m_survey->Finish();
  m_seenDirs = std::move(m_survey->seenDirs);
  m_inspector->SetSurveyedFolders(m_survey->dots, m_survey->gaps.empty() && m_survey->dots.size() < kMaxSeenDirs);
}

void CFatFormat::VoteByFiles() {
  m_checkFiles = false;
  m_heads.clear();
  m_presentEnd = 0;
  const bool fat32 = m_info.ft == fatrec::FT_FAT32;
  uint64_t size = 0;
  if (m_device->GetSize(&size) != 0 || size == 0) return;
  const uint32_t ds = 512;
  // The present volume, when its boot sector is sound.
  uint8_t boot[512];
  fat::FatGeometry present;
  bool havePresent = m_inspector->CachedRead(0, boot, sizeof boot) == 0 &&
                     fat::ParseFatBoot(boot, sizeof boot, fat32 ? fat::kFat32 : fat::kFat16, size, &present) == 0;
  if (havePresent) m_presentEnd = int64_t(present.dataOffset + (fat32 ? present.clusterBytes : 0));
  // Whether a folder lists a file in use past its "." and "..": told from its whole first
  // cluster, now that the cluster size is known.
  const uint32_t dirBytes = uint32_t(m_info.clusterSize > 0 ? m_info.clusterSize : ds);
  std::vector<uint8_t> cluster(dirBytes);
  for (SeenDir& d : m_seenDirs) {
    if (dirBytes <= ds || m_inspector->CachedRead(d.offset, cluster.data(), dirBytes) != 0) continue;
    uint32_t self = 0, parent = 0;
    DotClusterAt(cluster.data(), dirBytes, fat32, &self, &parent, &d.live);
  }
  const std::vector<layoutvote::FileRef>& refs = m_survey->refs;
  // Heads where the old files may lie: outside what the last format wrote.
  std::vector<layoutvote::Head> h;
  for (const layoutvote::Head& head : m_survey->heads->Heads())
    if (!PresentWrote(int64_t(head.sector * ds), ds)) h.push_back(head);


  // The geometry the inspector found, as cluster 0's sector and sectors per cluster.
  const uint64_t spcNow = uint64_t(m_info.clusterSize) / ds;
  const int64_t startNow = m_inspector->ClusterToOffset(2);
  struct Cand {
    int64_t origin;
    uint64_t spc;
    int files;
    int score;  // the files, and for the inspector's geometry the "." entries it rests on
  };
  std::vector<Cand> cands;
  if (startNow >= 0 && spcNow) cands.push_back({startNow / ds - int64_t(2 * spcNow), spcNow, 0, 0});
  for (uint64_t spc = 1; spc * ds <= fatrec::MAX_CLUSTERSIZE; spc <<= 1)
    for (int64_t o : layoutvote::ProposeOrigins(refs, h, spc, 1 - int64_t(2 * spc), 3)) {
      bool dup = false;
      for (const Cand& c : cands) dup = dup || (c.origin == o && c.spc == spc);
      if (!dup) cands.push_back({o, spc, 0, 0});
    }
  const bool asBoot = havePresent && int64_t(present.dataOffset) == startNow &&
                      int64_t(present.clusterBytes) == m_info.clusterSize;
  for (size_t i = 0; i < cands.size(); ++i) {
    cands[i].files = layoutvote::CountHits(refs, h, cands[i].origin, cands[i].spc);
    cands[i].score = cands[i].files;
    // Folders that name their own clusters voted for a geometry the boot sector does not give.
    if (i == 0 && spcNow && !asBoot) cands[i].score += int(std::min<int64_t>(m_inspector->DotClustersFound(), 1 << 20));
  }
  // The inspector's own geometry stays first among equals.
  std::stable_sort(cands.begin(), cands.end(), [](const Cand& a, const Cand& b) { return a.score > b.score; });
  // A geometry the inspector found (boot sector or "." entries) stands as it always did
  // unless the files say otherwise; one the files establish, or one they leave in doubt,
  // hands out only what each file proves.
  if (spcNow == 0) m_checkFiles = true;
  if (cands.empty() || cands[0].files < 3) {
    m_heads = h;
    return;
  }
  size_t rivals = 1;
  while (rivals < cands.size() && rivals < 5 && 2 * cands[rivals].score >= cands[0].score) ++rivals;
  size_t top = 0;
  if (rivals > 1) {
    auto read = [this](uint64_t off, uint8_t* b, uint32_t len) {
      return m_inspector->CachedRead(int64_t(off), b, len) == 0;
    };
    int topEnds = -1, runnerEnds = -1;
    for (size_t i = 0; i < rivals; ++i) {
      int ends = layoutvote::ConfirmByEnds(refs, h, cands[i].origin, cands[i].spc, ds, read, m_probe.get(), 16);
      if (ends > topEnds) {
        runnerEnds = topEnds;
        topEnds = ends;
        top = i;
      } else if (ends > runnerEnds) {
        runnerEnds = ends;
      }
    }
    if (topEnds <= 0 || topEnds == runnerEnds) {
      // No layout is certain: whatever the geometry, every file must prove its bytes.
      m_checkFiles = true;
      m_heads = h;
      return;
    }
  }
  const Cand& won = cands[top];
  m_heads = h;
  if (won.origin == (startNow >= 0 ? startNow / ds - int64_t(2 * spcNow) : -1) && won.spc == spcNow) return;
  int64_t dataStart = (won.origin + int64_t(2 * won.spc)) * ds;
  if (dataStart <= 0) return;
  m_info.clusterSize = int(won.spc * ds);
  m_info.numFats = 0;
  m_info.fatSize = 0;
  if (fat32) {
    m_info.fatOffset = dataStart;
    m_info.rootEntries = uint16_t(m_info.clusterSize / 32);
    m_info.rootCluster = 2;
  } else {
    // The fixed root lies before cluster 2.
    m_info.fatOffset = dataStart - int64_t(m_info.rootEntries) * 32;
    if (m_info.fatOffset < 0) return;
  }
  m_inspector->SetInfo(m_info);
  m_checkFiles = true;
}

bool CFatFormat::DataStillThere(const fatrec::FatItem& item, int64_t offset, bool strict) const {
  const int64_t c = m_info.clusterSize;
  if (c <= 0 || item.size == 0) return true;
  const int64_t clusters = (int64_t(item.size) + c - 1) / c;
  if (PresentWrote(offset, clusters * c)) return false;
  int type = kraw::TypeOfName(item.name.c_str());
  if (type > 0) {
    std::vector<uint8_t> head(kraw::kHeadBytes, 0);
    uint32_t want = uint32_t(std::min<uint64_t>(kraw::kHeadBytes, item.size));
    if (m_inspector->CachedRead(offset, head.data(), want) != 0 || !m_probe->Begins(type, head.data(), head.size()))
      return false;
  }
  if (clusters == 1 && !strict) return true;
  // The chain is gone with the old FAT: the file is taken as one piece only when no other
  // file begins inside it and its own structure proves where it ends.
  if (type <= 0) return false;
  uint64_t first = uint64_t(offset) / 512, last = uint64_t(offset + clusters * c) / 512;
  auto it = std::upper_bound(m_heads.begin(), m_heads.end(), layoutvote::Head{first, 0xFFFF});
  for (; it != m_heads.end() && it->sector < last; ++it)
    if ((it->sector - first) * 512 % uint64_t(c) == 0) return false;
  auto read = [this, offset](uint64_t off, uint8_t* b, uint32_t len) {
    return m_inspector->CachedRead(offset + int64_t(off), b, len) == 0;
  };
  return m_probe->ProvenLength(type, read, uint64_t(item.size) + kraw::kHeadBytes) == int64_t(item.size);
}

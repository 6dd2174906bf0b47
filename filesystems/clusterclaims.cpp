#include "filesystems/clusterclaims.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "rawrecovery/headprobe.h"

namespace fat {

namespace {

// Weighing stops after this many pairs of entries sharing clusters: a hostile volume costs
// time in proportion to it, and the guesses still open then get no data.
const uint64_t kMaxPairs = uint64_t(1) << 24;
// Longer files show their head alone: their length is not walked; nor, past the second
// bound, the length of any more files of one call.
const uint64_t kMaxProven = uint64_t(1) << 30;
const uint64_t kMaxProofBytes = uint64_t(16) << 30;
// Clusters the placements of one call may look at, and its guesses pass over, each all
// together: a hostile volume of many entries claiming long runs costs time in proportion.
const uint64_t kMaxGuessSteps = uint64_t(1) << 26;
const uint64_t kMaxPlaceSteps = uint64_t(1) << 28;
// How much of a cluster the text test looks at.
const uint32_t kTextBytes = 4096;

// Bytes that text holds: printable ASCII, white space, UTF-8 sequences; or UTF-16 text,
// whose every other byte is mostly zero. Random bytes hold a NUL or a control byte within a
// few hundred; a text file's middle never does.
bool LooksLikeText(const uint8_t* p, size_t n) {
  if (n == 0) return true;
  size_t odd0 = 0, even0 = 0;
  for (size_t i = 0; i < n; ++i)
    if (p[i] == 0) ++(i % 2 ? odd0 : even0);
  if (odd0 + even0 > 0) {
    // UTF-16LE: the high bytes of Latin text are zero, the low bytes never.
    if (n < 2 || even0 * 8 > n || odd0 * 4 < n) return false;
    for (size_t i = 0; i + 1 < n; i += 2) {
      uint16_t ch = uint16_t(p[i] | p[i + 1] << 8);
      if (ch < 0x20 && ch != '\t' && ch != '\n' && ch != '\r' && ch != '\f') return false;
    }
    return true;
  }
  size_t bad = 0;
  for (size_t i = 0; i < n; ++i) {
    uint8_t b = p[i];
    if (b >= 0x20 && b < 0x7F) continue;
    if (b == '\t' || b == '\n' || b == '\r' || b == '\f') continue;
    if (b >= 0x80) {
      // A UTF-8 sequence (one cut by the block's edge counts as one).
      size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 0;
      size_t k = 1;
      while (len && k < len && i + k < n && (p[i + k] & 0xC0) == 0x80) ++k;
      if (len && (k == len || i + k == n)) {
        i += k - 1;
        continue;
      }
    }
    ++bad;
  }
  // A few bytes of a code page (above 0x7F, no UTF-8) are text too.
  return bad * 20 <= n;
}

struct State {
  Claim* c = nullptr;
  uint64_t count = 0;  // clusters its size fills
  ClusterRuns place;   // where its bytes are taken to lie now, in file order
  bool fact = false;   // place holds its facts
  bool open = true;    // still in play
  bool guess = false;  // its one run gave way: a guess that skips others' clusters is due
  int strength = -2;   // the bytes at its own first cluster (see Strength), -2 not asked
  int textAtFirst = -1;  // its first cluster holds text: -1 not asked
};

class Settler {
 public:
  Settler(std::vector<Claim>* claims, ClaimVolume* volume, kraw::HeadProbe* probe)
      : m_claims(*claims), m_vol(*volume), m_probe(probe) {
    if (!m_probe) {
      m_ownProbe.reset(new kraw::HeadProbe());
      m_probe = m_ownProbe.get();
    }
  }
  void Run();

 private:
  // What the bytes at a claim's own first cluster say, read through its placement (its one
  // run while it has none): 3 its head and a length its structure proves equal to its size,
  // 2 its head, 1 nothing either way (no head test for its kind, or one its files need not
  // pass), 0 no head of a kind every such file begins with.
  enum { kNoHead = 0, kUnknown = 1, kHead = 2, kProven = 3, kRefuted = -1 };
  int Strength(size_t i);
  // What the bytes at x's first cluster say of y, whose placement covers it (or which names
  // the same first cluster): kProven when y's proven structure runs through it, kRefuted when
  // they cannot be the middle of y (text that is no text).
  int StrengthOver(size_t y, size_t x);
  bool ReadFile(size_t i, const ClusterRuns& runs, uint64_t off, uint8_t* buf, uint32_t len);
  bool TextAt(uint32_t cluster, uint32_t len);
  bool ClaimFirst(uint32_t c) const {
    return std::binary_search(m_firsts.begin(), m_firsts.end(), std::make_pair(c, size_t(0)),
                              [](const std::pair<uint32_t, size_t>& a, const std::pair<uint32_t, size_t>& b) {
                                return a.first < b.first;
                              });
  }
  // The first cluster of another claim whose bytes may still lie there: one in play that
  // does not lack its head there, or one that found no place (not one shown overwritten).
  bool OthersFirst(uint32_t c, size_t i) {
    auto it = std::lower_bound(m_firsts.begin(), m_firsts.end(), std::make_pair(c, size_t(0)));
    for (; it != m_firsts.end() && it->first == c; ++it) {
      const State& o = m_s[it->second];
      if (it->second == i) continue;
      if ((o.open && Strength(it->second) != kNoHead) || o.c->outcome == Claim::kUnplaced) return true;
    }
    return false;
  }
  // Held by the present volume or named by an entry that is no claim here.
  bool Held(uint32_t c) { return m_vol.InUse(c) || (m_vol.Named(c) && !ClaimFirst(c)); }
  void Out(size_t i, Claim::Outcome o, Claim::Evidence e);
  // Its placement gave way: a guess may follow, where one may be tried.
  void Refute(size_t i, Claim::Evidence e);
  void Decide(size_t a, size_t b, bool firstCovered);
  void Place(size_t i);
  void Cover();
  void Weigh();
  // True when it made another claim need a guess of its own.
  bool Guess(size_t i);
  static const size_t kNone = ~size_t(0);
  // The kept placement that holds cluster c (and where it ends), or kNone.
  size_t KeptAt(uint32_t c, uint32_t* end) const;
  void Keep(size_t i, const ClusterRuns& runs);
  void Drop(size_t j);
  static bool Identical(const Claim& a, const Claim& b) {
    return a.first == b.first && a.size == b.size && a.created == b.created;
  }
  static bool Covers(const ClusterRuns& runs, uint32_t c) {
    for (const ClusterRun& r : runs)
      if (c >= r.first && uint64_t(c) < uint64_t(r.first) + r.count) return true;
    return false;
  }

  std::vector<Claim>& m_claims;
  ClaimVolume& m_vol;
  kraw::HeadProbe* m_probe;
  std::unique_ptr<kraw::HeadProbe> m_ownProbe;
  std::vector<State> m_s;
  std::vector<std::pair<uint32_t, size_t>> m_firsts;  // (first cluster, claim), sorted
  std::vector<std::pair<size_t, size_t>> m_deferred;  // pairs the bytes left to the stamps
  struct Kept {
    uint32_t end;
    size_t owner;
  };
  std::map<uint32_t, Kept> m_kept;  // kept placements by first cluster, none overlapping
  uint64_t m_guessSteps = kMaxGuessSteps;
  uint64_t m_placeSteps = kMaxPlaceSteps;
  uint64_t m_proofBytes = kMaxProofBytes;
  uint64_t m_pairs = 0;
  std::vector<uint8_t> m_buf;
};

void Settler::Out(size_t i, Claim::Outcome o, Claim::Evidence e) {
  State& s = m_s[i];
  if (!s.open) return;
  s.open = false;
  s.place.clear();
  s.guess = false;
  s.c->outcome = o;
  s.c->evidence = e;
}

void Settler::Refute(size_t i, Claim::Evidence e) {
  State& s = m_s[i];
  if (!s.open) return;
  if (s.fact || s.c->present) {
    // What its chain or entry says is contradicted; a file of the present volume gets no guess.
    Out(i, s.fact ? Claim::kOverwritten : Claim::kUnplaced, e);
    return;
  }
  s.place.clear();
  s.guess = true;
  s.c->evidence = e;
}

bool Settler::ReadFile(size_t i, const ClusterRuns& runs, uint64_t off, uint8_t* buf, uint32_t len) {
  const Claim& c = *m_s[i].c;
  const uint64_t cb = m_vol.ClusterBytes();
  std::memset(buf, 0, len);
  // Past its size the file has no bytes: its structure must end there.
  if (off >= c.size) return true;
  uint64_t want = std::min<uint64_t>(len, c.size - off);
  uint64_t at = 0;  // file offset of the current run
  for (const ClusterRun& r : runs) {
    uint64_t bytes = uint64_t(r.count) * cb;
    while (want > 0 && off >= at && off < at + bytes) {
      uint64_t in = off - at;
      uint32_t cluster = uint32_t(r.first + in / cb);
      uint32_t within = uint32_t(in % cb);
      uint32_t n = uint32_t(std::min<uint64_t>(want, cb - within));
      if (!m_vol.Read(cluster, within, buf, n)) return false;
      buf += n;
      off += n;
      want -= n;
    }
    at += bytes;
    if (want == 0) return true;
  }
  return want == 0;
}

int Settler::Strength(size_t i) {
  State& s = m_s[i];
  if (s.strength != -2) return s.strength;
  const Claim& c = *s.c;
  ClusterRuns runs = s.place;
  if (runs.empty()) runs.push_back({c.first, uint32_t(std::min<uint64_t>(s.count, UINT32_MAX))});
  int out = kUnknown;
  if (c.type > 0) {
    m_buf.assign(kraw::kHeadBytes, 0);
    bool head = ReadFile(i, runs, 0, m_buf.data(), kraw::kHeadBytes) &&
                m_probe->Begins(c.type, m_buf.data(), m_buf.size());
    if (!head) {
      out = kraw::HeadProbe::EveryFileBegins(c.type) || c.mustShowHead ? kNoHead : kUnknown;
    } else {
      out = kHead;
      if (c.size <= kMaxProven && m_proofBytes >= c.size) {
        m_proofBytes -= c.size;
        auto read = [this, i, &runs](uint64_t off, uint8_t* buf, uint32_t len) {
          return ReadFile(i, runs, off, buf, len);
        };
        if (m_probe->ProvenLength(c.type, read, c.size + kraw::kHeadBytes) == int64_t(c.size)) out = kProven;
      }
    }
  }
  s.strength = out;
  return out;
}

bool Settler::TextAt(uint32_t cluster, uint32_t len) {
  len = std::min(len, std::min(m_vol.ClusterBytes(), kTextBytes));
  m_buf.assign(len, 0);
  return m_vol.Read(cluster, 0, m_buf.data(), len) && LooksLikeText(m_buf.data(), len);
}

int Settler::StrengthOver(size_t y, size_t x) {
  const Claim& cy = *m_s[y].c;
  const Claim& cx = *m_s[x].c;
  if (cy.first == cx.first) return Strength(y);
  if (cy.type > 0 && Strength(y) == kProven) return kProven;
  if (cy.text) {
    // As much of the cluster as y's size fills where its placement puts the cluster.
    uint64_t at = 0;
    for (const ClusterRun& r : m_s[y].place) {
      if (cx.first >= r.first && uint64_t(cx.first) < uint64_t(r.first) + r.count) {
        at += uint64_t(cx.first - r.first) * m_vol.ClusterBytes();
        break;
      }
      at += uint64_t(r.count) * m_vol.ClusterBytes();
    }
    if (at >= cy.size) return kUnknown;
    const uint32_t len = uint32_t(std::min<uint64_t>(m_vol.ClusterBytes(), cy.size - at));
    int& t = m_s[x].textAtFirst;
    // The first cluster's bytes are asked once; the part y fills only where it is all of it.
    if (len < m_vol.ClusterBytes()) return TextAt(cx.first, len) ? kUnknown : kRefuted;
    if (t < 0) t = TextAt(cx.first, len) ? 1 : 0;
    return t ? kUnknown : kRefuted;
  }
  return kUnknown;
}

// Facts, and the one run of a file whose chain is lost where it crosses nothing that the
// present volume or an entry outside the claims holds.
void Settler::Place(size_t i) {
  State& s = m_s[i];
  Claim& c = *s.c;
  const uint32_t max = m_vol.MaxCluster();
  if (c.first < 2 || c.first > max) {
    Out(i, Claim::kUnplaced, Claim::kNoPlace);
    return;
  }
  // A deleted or older file whose first cluster the present volume uses was overwritten.
  if (!c.present && Held(c.first)) {
    Out(i, Claim::kOverwritten, Claim::kInUse);
    return;
  }
  // Past the bound on the clusters looked at, nothing more is placed.
  uint64_t clusters = s.count;
  for (const ClusterRun& r : c.facts) clusters += r.count;
  if (clusters > m_placeSteps) {
    Out(i, Claim::kUnplaced, Claim::kNoPlace);
    return;
  }
  m_placeSteps -= clusters;
  if (!c.facts.empty()) {
    for (const ClusterRun& r : c.facts)
      for (uint64_t k = 0; k < r.count; ++k) {
        uint32_t cl = uint32_t(r.first + k);
        if (cl < 2 || cl > max || (!c.present && Held(cl))) {
          Out(i, Claim::kOverwritten, Claim::kInUse);
          return;
        }
      }
    s.place = c.facts;
    s.fact = true;
    return;
  }
  if (s.count > uint64_t(max) - c.first + 1) {
    if (c.present) Out(i, Claim::kUnplaced, Claim::kNoPlace);
    else s.guess = true;
    return;
  }
  for (uint64_t k = 1; k < s.count; ++k) {
    uint32_t cl = uint32_t(c.first + k);
    // A file of the present volume lies in clusters it uses; any other in clusters it does not.
    bool crosses = c.present ? !m_vol.InUse(cl) || (m_vol.Named(cl) && !ClaimFirst(cl)) : Held(cl);
    if (crosses) {
      if (c.present) Out(i, Claim::kUnplaced, Claim::kNoPlace);
      else s.guess = true;
      return;
    }
  }
  s.place.push_back({c.first, uint32_t(s.count)});
}

void Settler::Decide(size_t a, size_t b, bool firstCovered) {
  State &sa = m_s[a], &sb = m_s[b];
  const Claim &ca = *sa.c, &cb = *sb.c;
  // Where no first cluster is at stake, what a chain or an entry says beats what is assumed.
  if (!firstCovered && sa.fact != sb.fact) {
    Refute(sa.fact ? b : a, Claim::kFact);
    return;
  }
  // An entry in use held its first cluster to the end: a deleted entry that names it too, or
  // whose assumed run covers it, gives way.
  auto heldToEnd = [](const State& l, const State& d) {
    return l.c->live && !d.c->live &&
           (l.c->first == d.c->first || (!d.fact && Covers(d.place, l.c->first)) || (l.fact && !d.fact));
  };
  int keep;  // 1 a, 2 b, 0 neither
  Claim::Evidence e;
  if (heldToEnd(sa, sb) || heldToEnd(sb, sa)) {
    keep = heldToEnd(sa, sb) ? 1 : 2;
    e = Claim::kLiveEntry;
  } else if (ca.created != cb.created) {
    keep = ca.created > cb.created ? 1 : 2;
    e = Claim::kLaterCreated;
  } else {
    keep = 0;
    e = Claim::kNeither;
  }
  // The one that gives way: where its own first cluster is the other's, it was overwritten;
  // else only its placement was wrong.
  auto lose = [&](size_t i, size_t other) {
    State& s = m_s[i];
    if (!s.open) return;
    const State& o = m_s[other];
    if (s.c->first == o.c->first || Covers(o.place, s.c->first))
      Out(i, Claim::kOverwritten, e);
    else
      Refute(i, e);
  };
  if (keep != 1) lose(a, b);
  if (keep != 2) lose(b, a);
  if (keep == 1 && m_s[a].open) m_s[a].c->evidence = e;
  if (keep == 2 && m_s[b].open) m_s[b].c->evidence = e;
}

// Entries whose first cluster another entry names or covers: the bytes there first.
void Settler::Cover() {
  const size_t n = m_s.size();
  auto weigh = [&](size_t x, size_t y) {  // y covers x's first cluster
    if (x == y || !m_s[x].open || !m_s[y].open || Identical(*m_s[x].c, *m_s[y].c)) return;
    if (++m_pairs > kMaxPairs) return;
    const Claim &cx = *m_s[x].c, &cy = *m_s[y].c;
    if (cx.moment != 0 && cx.moment == cy.moment && cx.first != cy.first) {
      // Files in use at one moment: a guess for one never takes another's first cluster.
      if (!m_s[y].fact) Refute(y, Claim::kFact);
      return;
    }
    int sx = Strength(x), sy = StrengthOver(y, x);
    if (sy == kRefuted || sx > sy) {
      Refute(y, Claim::kBytes);
      if (m_s[x].open) m_s[x].c->evidence = Claim::kBytes;
    } else if (sy > sx) {
      Out(x, Claim::kOverwritten, sx == kNoHead ? Claim::kNoHead : Claim::kBytes);
      if (m_s[y].open) m_s[y].c->evidence = Claim::kBytes;
    } else {
      m_deferred.push_back({x, y});
    }
  };
  // A file of an older layout whose first cluster holds no head of its kind does not lie
  // there now.
  // (Any other shows its head, or its want of one, where another entry's claim covers its
  // first cluster: a kind every such file begins with then weighs less than nothing.)
  for (const auto& f : m_firsts) {
    size_t i = f.second;
    const Claim& c = *m_s[i].c;
    if (!m_s[i].open || c.present || !c.mustShowHead || c.type <= 0) continue;
    // Nothing says what lies there now: where it lies is what is not known.
    if (Strength(i) == kNoHead) Out(i, Claim::kUnplaced, Claim::kNoHead);
  }
  // Entries that name one first cluster.
  for (size_t a = 0; a < m_firsts.size() && m_pairs <= kMaxPairs; ++a)
    for (size_t b = a + 1; b < m_firsts.size() && m_firsts[b].first == m_firsts[a].first && m_pairs <= kMaxPairs; ++b)
      weigh(m_firsts[a].second, m_firsts[b].second);
  // Placements that run over other entries' first clusters.
  for (size_t y = 0; y < n; ++y) {
    if (!m_s[y].open) continue;
    const ClusterRuns runs = m_s[y].place;
    for (const ClusterRun& r : runs) {
      auto it = std::lower_bound(m_firsts.begin(), m_firsts.end(), std::make_pair(r.first, size_t(0)));
      for (; it != m_firsts.end() && uint64_t(it->first) < uint64_t(r.first) + r.count && m_pairs <= kMaxPairs;
           ++it) {
        if (it->first == m_s[y].c->first) continue;  // weighed above
        weigh(it->second, y);
        if (!m_s[y].open || m_s[y].place.empty()) break;
      }
      if (!m_s[y].open || m_s[y].place.empty() || m_pairs > kMaxPairs) break;
    }
  }
}

// Placements that still share clusters: the stamps.
void Settler::Weigh() {
  // One whose run another entry's first cluster refuted since is left to its guess, which
  // meets the other's clusters as taken.
  auto refuted = [this](size_t i) { return m_s[i].place.empty() && m_s[i].c->evidence != Claim::kNothing; };
  for (const auto& p : m_deferred) {
    if (!m_s[p.first].open || !m_s[p.second].open || refuted(p.first) || refuted(p.second)) continue;
    Decide(p.first, p.second, true);
  }
  struct Span {
    uint64_t lo, hi;
    size_t i;
  };
  std::vector<Span> spans;
  // Each placement in cluster order, made once: the weighing below only ever empties a
  // placement, which it checks before comparing.
  std::vector<ClusterRuns> ordered(m_s.size());
  auto byFirst = [](const ClusterRun& p, const ClusterRun& q) { return p.first < q.first; };
  for (size_t i = 0; i < m_s.size(); ++i) {
    State& s = m_s[i];
    if (!s.open || s.place.empty()) continue;
    ordered[i] = s.place;
    std::sort(ordered[i].begin(), ordered[i].end(), byFirst);
    spans.push_back({ordered[i].front().first, 0, i});
    for (const ClusterRun& r : s.place)
      spans.back().hi = std::max<uint64_t>(spans.back().hi, uint64_t(r.first) + r.count);
  }
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.lo < b.lo; });
  auto shared = [&](size_t a, size_t b) {
    const ClusterRuns &x = ordered[a], &y = ordered[b];
    for (size_t i = 0, j = 0; i < x.size() && j < y.size();) {
      uint64_t xe = uint64_t(x[i].first) + x[i].count, ye = uint64_t(y[j].first) + y[j].count;
      if (std::max<uint64_t>(x[i].first, y[j].first) < std::min(xe, ye)) return true;
      if (xe < ye)
        ++i;
      else
        ++j;
    }
    return false;
  };
  for (size_t u = 0; u < spans.size(); ++u) {
    for (size_t v = u + 1; v < spans.size() && spans[v].lo < spans[u].hi; ++v) {
      if (++m_pairs > kMaxPairs) return;
      size_t a = spans[u].i, b = spans[v].i;
      if (!m_s[a].open || !m_s[b].open || m_s[a].place.empty() || m_s[b].place.empty()) continue;
      const Claim &ca = *m_s[a].c, &cb = *m_s[b].c;
      if (Identical(ca, cb) || !shared(a, b)) continue;
      // Chains of files in use at one moment that run into each other: a damaged FAT, not
      // a question of who wrote last.
      if (ca.moment != 0 && ca.moment == cb.moment && m_s[a].fact && m_s[b].fact) continue;
      bool firstCovered = Covers(m_s[b].place, ca.first) || Covers(m_s[a].place, cb.first);
      Decide(a, b, firstCovered);
      if (!m_s[a].open || m_s[a].place.empty()) break;
    }
  }
}

size_t Settler::KeptAt(uint32_t c, uint32_t* end) const {
  auto it = m_kept.upper_bound(c);
  if (it == m_kept.begin()) return kNone;
  --it;
  if (c >= it->second.end) return kNone;
  if (end) *end = it->second.end;
  return it->second.owner;
}

void Settler::Keep(size_t i, const ClusterRuns& runs) {
  for (const ClusterRun& r : runs) {
    uint32_t end = uint32_t(std::min<uint64_t>(uint64_t(r.first) + r.count, UINT32_MAX));
    // Only the files of one entry seen twice share clusters once weighed: the first stays.
    if (KeptAt(r.first, nullptr) != kNone) continue;
    auto next = m_kept.lower_bound(r.first);
    if (next != m_kept.end() && next->first < end) end = next->first;
    m_kept[r.first] = {end, i};
  }
}

void Settler::Drop(size_t j) {
  for (auto it = m_kept.begin(); it != m_kept.end();)
    it = it->second.owner == j ? m_kept.erase(it) : std::next(it);
}

// Free clusters from its first on, skipping what others hold, as a writer that found them
// taken laid the file; then from the volume's start up to the first cluster. A guess its
// kind can prove passes over what others are only assumed to hold, and is weighed against
// them by the bytes once it is proven.
bool Settler::Guess(size_t i) {
  State& s = m_s[i];
  Claim& c = *s.c;
  const uint32_t max = m_vol.MaxCluster();
  const bool provable = c.type > 0;
  // What holds its clusters against this guess: a file of a moment, or one whose first
  // cluster shows its head (for a guess that cannot prove itself, one whose first cluster
  // does not show that it lacks its head).
  auto strong = [&](size_t j) {
    const Claim& o = *m_s[j].c;
    if (o.present || o.moment != 0) return true;
    const int st = Strength(j);
    return st != kNoHead && (!provable || st >= kHead);
  };
  uint32_t end = 0;
  size_t owner = KeptAt(c.first, &end);
  if (c.first < 2 || c.first > max || Held(c.first) || (owner != kNone && strong(owner))) {
    Out(i, Claim::kOverwritten, Claim::kInUse);
    return false;
  }
  std::vector<uint32_t> got;
  std::vector<size_t> passed;  // weaker placements the guess runs over
  bool crossesEntry = false, overwritten = false;
  uint64_t budget = std::min<uint64_t>(s.count * 64 + 65536, m_guessSteps);
  auto pass = [&](uint64_t from, uint64_t to) {
    for (uint64_t cl = from; cl <= to && got.size() < s.count && !overwritten && budget > 0; ++cl, --budget) {
      size_t j = KeptAt(uint32_t(cl), &end);
      if (j != kNone && strong(j)) {
        cl = end - 1;  // past the other's clusters at once
        continue;
      }
      // What the present volume wrote after this file was written holds none of its bytes.
      if (!c.skipInUse && m_vol.InUse(uint32_t(cl))) overwritten = true;
      if (Held(uint32_t(cl))) continue;
      if (j != kNone && (passed.empty() || passed.back() != j)) passed.push_back(j);
      if (cl != c.first && OthersFirst(uint32_t(cl), i)) crossesEntry = true;
      got.push_back(uint32_t(cl));
    }
  };
  const uint64_t before = budget;
  pass(c.first, max);
  if (got.size() < s.count && c.first > 2) pass(2, c.first - 1);
  m_guessSteps -= std::min(m_guessSteps, before - budget);
  if (overwritten || got.size() < s.count) {
    Out(i, Claim::kUnplaced, Claim::kNoPlace);
    return false;
  }
  ClusterRuns runs = RunsOf(got);
  bool ok;
  Claim::Evidence e = Claim::kGuessProven;
  if (provable) {
    s.place = runs;
    s.strength = -2;
    ok = Strength(i) == kProven;
  } else if (!c.skipInUse) {
    // Of a volume formatted since, nothing tells which free clusters were free then: a
    // guess holds only where the bytes prove it.
    ok = false;
  } else if (c.text) {
    ok = !crossesEntry;
    const uint64_t cb = m_vol.ClusterBytes();
    for (size_t k = 0; k < got.size() && ok; ++k) {
      uint64_t in = std::min<uint64_t>(cb, c.size - uint64_t(k) * cb);
      ok = TextAt(got[k], uint32_t(in));
    }
  } else {
    // Nothing to show it by: it stands where it crosses no other entry's first cluster whose
    // file may still lie there.
    ok = !crossesEntry;
    e = Claim::kGuessAlone;
  }
  if (!ok) {
    Out(i, Claim::kUnplaced, Claim::kNoPlace);
    return false;
  }
  bool more = false;
  // The guess runs over clusters others were only assumed to hold: where their first
  // cluster lies in it, the bytes there are this file's; else their run was a wrong guess.
  std::sort(passed.begin(), passed.end());
  passed.erase(std::unique(passed.begin(), passed.end()), passed.end());
  for (size_t j : passed) {
    if (!m_s[j].open) continue;
    Drop(j);
    if (Covers(runs, m_s[j].c->first)) {
      Out(j, Claim::kOverwritten, Strength(j) == kNoHead ? Claim::kNoHead : Claim::kBytes);
    } else {
      Refute(j, Claim::kBytes);
      more = more || m_s[j].guess;
    }
  }
  s.place = runs;
  s.guess = false;
  c.evidence = e;
  Keep(i, runs);
  return more;
}

void Settler::Run() {
  const uint64_t cb = m_vol.ClusterBytes();
  const uint32_t max = m_vol.MaxCluster();
  m_s.resize(m_claims.size());
  for (size_t i = 0; i < m_claims.size(); ++i) {
    Claim& c = m_claims[i];
    c.outcome = Claim::kKept;
    c.evidence = Claim::kNothing;
    c.runs.clear();
    m_s[i].c = &c;
    m_s[i].count = cb ? c.size / cb + (c.size % cb != 0) : 0;
    if (c.size == 0) m_s[i].open = false;  // kept, without clusters
    else m_firsts.push_back({c.first, i});
  }
  if (cb == 0 || max < 2) {
    for (size_t i = 0; i < m_s.size(); ++i) Out(i, Claim::kUnplaced, Claim::kNoPlace);
    return;
  }
  std::sort(m_firsts.begin(), m_firsts.end());
  for (size_t i = 0; i < m_s.size(); ++i)
    if (m_s[i].open) Place(i);
  Cover();
  Weigh();
  // What the weighing left unsettled (past its bound) keeps no assumed clusters.
  if (m_pairs > kMaxPairs)
    for (size_t i = 0; i < m_s.size(); ++i)
      if (m_s[i].open && !m_s[i].fact) Out(i, Claim::kUnplaced, Claim::kNoPlace);
  for (size_t i = 0; i < m_s.size(); ++i)
    if (m_s[i].open) Keep(i, m_s[i].place);
  // A guess may show that another's run was one too: a few rounds settle them.
  for (int round = 0, more = 1; more && round < 4; ++round) {
    more = 0;
    for (const auto& f : m_firsts)
      if (m_s[f.second].open && m_s[f.second].guess && Guess(f.second)) more = 1;
  }
  for (State& s : m_s)
    if (s.open && s.guess) Out(size_t(&s - m_s.data()), Claim::kUnplaced, Claim::kNoPlace);
  for (State& s : m_s) {
    if (!s.open) continue;
    s.c->runs = s.place;
    if (s.c->size > 0 && s.place.empty()) {
      s.c->outcome = Claim::kUnplaced;
      s.c->evidence = Claim::kNoPlace;
    }
  }
}

}  // namespace

void SettleClaims(std::vector<Claim>* claims, ClaimVolume* volume, kraw::HeadProbe* probe) {
  if (!claims || !volume) return;
  Settler(claims, volume, probe).Run();
}

bool TextName(const std::u16string& name) {
  size_t dot = name.rfind(u'.');
  if (dot == std::u16string::npos) return false;
  std::string ext;
  for (size_t i = dot + 1; i < name.size(); ++i) {
    char16_t ch = name[i];
    if (ch > 0x7F) return false;
    ext.push_back(char(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch));
  }
  static const char* const kText[] = {"txt", "csv", "log", "ini", "md"};
  for (const char* t : kText)
    if (ext == t) return true;
  return false;
}

ClusterRuns RunsOf(const std::vector<uint32_t>& clusters) {
  ClusterRuns out;
  for (uint32_t c : clusters) {
    if (!out.empty() && uint64_t(out.back().first) + out.back().count == c && out.back().count < UINT32_MAX)
      ++out.back().count;
    else
      out.push_back({c, 1});
  }
  return out;
}

}  // namespace fat

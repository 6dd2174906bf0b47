// Which of the directory entries that name the same clusters keeps them: one rule for the FAT
// and exFAT deleted-file scans and both formatted-volume readers, so that what one scan
// learns holds in the others.
//
// The evidence has an order. An entry's own first cluster, a chain the FAT still holds and
// the one run an exFAT entry states are facts; a run assumed for a file whose chain is lost
// is a guess. What the present volume holds (its FAT or bitmap, its folders) is a fact of
// files in use, and files in use at one moment never share a cluster. Where another entry
// covers an entry's first cluster, the bytes there decide first: the carving analysers tell
// each kind's head and, for many kinds, the length its own structure proves. Where the bytes
// cannot tell, an entry in use keeps its first cluster (it held it to the end) over a deleted
// one, then the later created keeps; where nothing tells, neither gets the clusters. A file whose chain is lost gets its one run
// where that run crosses nothing another file or folder holds; else a guess that skips what
// others hold, which must show its head and length where its kind has them.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kraw {
class HeadProbe;
}

namespace fat {

struct ClusterRun {
  uint32_t first;
  uint32_t count;
};
typedef std::vector<ClusterRun> ClusterRuns;

// What the volume around the entries says about its clusters, and its bytes.
class ClaimVolume {
 public:
  virtual ~ClaimVolume() {}
  // Data clusters are 2 .. MaxCluster().
  virtual uint32_t MaxCluster() const = 0;
  virtual uint32_t ClusterBytes() const = 0;
  // In use at the volume's last moment (its FAT or allocation bitmap), or held by a file
  // settled before.
  virtual bool InUse(uint32_t cluster) = 0;
  // Holds a folder's entries, or begins a file or folder that an entry names (entries of the
  // claims themselves may be among them: their first clusters are weighed apart).
  virtual bool Named(uint32_t cluster) = 0;
  // len bytes of the cluster from byte `at` on; false when they cannot be read.
  virtual bool Read(uint32_t cluster, uint32_t at, uint8_t* buf, uint32_t len) = 0;
};

// One entry's claim on clusters.
struct Claim {
  uint32_t first = 0;
  uint64_t size = 0;
  int type = 0;        // carving type of its name (kraw::TypeOfName), 0 none
  bool text = false;   // a plain-text name (.txt and the like)
  uint64_t created = 0;  // creation stamp, comparable among the claims of one call
  // The entry is in use: its file held the clusters up to the moment it was left (a file of
  // a folder deleted or lost as a whole, the volume's own files).
  bool live = false;
  // Its clusters are the present volume's and so are in use (a file of the present tree
  // whose chain is lost). Such a file gets its one run only, never a guess.
  bool present = false;
  // Files of one number other than 0 were in use at the same moment: they never share a
  // cluster, and a guess for one never takes another's first cluster.
  int moment = 0;
  // Where its chain or its entry says its clusters lie (facts); empty when that is lost.
  ClusterRuns facts;
  // Its first cluster must show a head of its kind (an older layout's file, whose clusters
  // a new format may have given out), whatever the kind.
  bool mustShowHead = false;
  // A guess may pass over the clusters the present volume uses: they were in use when the
  // file was written. Not so for a file of a volume formatted since, whose clusters the new
  // one took later; and as nothing tells which clusters were free in that volume, such a
  // file's guess must be proven by its bytes.
  bool skipInUse = true;

  enum Outcome { kKept, kOverwritten, kUnplaced };
  // What evidence settled it.
  enum Evidence {
    kNothing,      // no other entry or volume held its clusters
    kInUse,        // the present volume holds its first cluster, or clusters its facts name
    kNoHead,       // a kind every such file begins with, and no such head at its first cluster
    kBytes,        // the bytes at a first cluster that both name
    kFact,         // a guess gave way to another's fact (files in use at one moment, a chain)
    kLiveEntry,    // an entry in use kept its first cluster over a deleted one
    kLaterCreated,
    kNeither,      // nothing told them apart
    kGuessProven,  // a guess that skips others' clusters, shown by its head and length
    kGuessAlone,   // a guess that skips only clusters in use and crosses no other entry
    kNoPlace,      // its one run crosses others and no guess holds
  };
  Outcome outcome = kKept;
  Evidence evidence = kNothing;
  ClusterRuns runs;  // kept: where its bytes lie, in file order
};

// Settles every claim: runs, outcome and evidence. A claim of size 0 is kept without runs.
// probe may be null (one is made).
void SettleClaims(std::vector<Claim>* claims, ClaimVolume* volume, kraw::HeadProbe* probe = nullptr);

// A name whose file is plain text, whose every cluster holds text.
bool TextName(const std::u16string& name);

// The clusters of runs, in file order, as (first, count) runs merged where they touch.
ClusterRuns RunsOf(const std::vector<uint32_t>& clusters);

}  // namespace fat

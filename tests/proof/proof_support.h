// What the proof tests share: an independent verifier of record files (framing,
// tree, free list, leaks) that works on bytes from the simulation or the host, the
// logical content of a BBS (keys and record contents, links left out) to tell
// "unchanged" and "validly changed" from damage, the sweep fixture, and whole runs
// of the utility on any platform.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "dosenv/dos.h"
#include "tools/builder/bbs_builder.h"

namespace qb {
class SimDos;
}

namespace qb::proof {

using Bytes = std::vector<uint8_t>;

// What a record file's bytes hold, as far as every node relies on it.
struct FileCheck {
  std::vector<std::string> damage;  // empty: sound
  int32_t records = 0;              // whole records
  int32_t treeNodes = 0;
  int32_t freeListed = 0;
  int32_t leakedFree = 0;   // free records (status 255) that the free list does not reach
  int32_t leakedTaken = 0;  // taken records that neither tree nor free list reach
  int64_t countDrift = 0;   // the tree header's count minus the nodes reached
  // The head is a record that a node marked taken and then stopped before it moved
  // the head on (status 0, in no tree, linking to a free record or to none): sound,
  // since the next allocation takes it again.  Also such a record behind the head,
  // where a node's release has put records in front of it since.
  bool stoppedAllocationHead = false;
  // The head is a record that a node named in the header when it released it and
  // then stopped before it wrote the record's free stub (status 0, in no tree, a
  // link that is what its tree links left): sound, the list ends with it, since
  // the next allocation takes it and never follows that link; the records of the
  // old list are leaks.  Also such a record behind the head.
  bool stoppedReleaseHead = false;
  // Keyed files: each node's key and its bytes behind the links (offset 9 on).
  std::map<std::string, Bytes> content;
  std::map<std::string, int32_t> recordOf;
  bool Sound() const { return damage.empty(); }
  int32_t Leaked() const { return leakedFree + leakedTaken; }
};

// nameMax 0: a plain record file (no tree: .HDR, .MSG); else a keyed file whose
// key is the text at offset 17 of at most nameMax characters.
FileCheck CheckRecordFile(const Bytes& bytes, int nameMax);

// The files of a BBS by their DOS paths, as the fixture names them.
using Files = std::map<std::string, Bytes>;
int NameMaxOf(const std::string& path);  // 0 for CONFIG.SL2, .HDR, .MSG

// The logical content of one file: for keyed files every key with its bytes behind
// the links; for the others the bytes themselves.  Equal logical content means the
// nodes see the same BBS, whatever the tree's shape or the free list.
std::string Logical(const std::string& path, const Bytes& bytes);

// The deletion of a node with two children moves its in-order predecessor S into
// its place in three writes (S's parent, S, the node's parent), in the order that
// every node shares and that lock-free readers rely on: between the first and the
// third, S is linked nowhere.  This is S's key when the deletion of `key` moves one
// from below the node's left child, else "".
std::string DeepPredecessor(const Bytes& bytes, int nameMax, const std::string& key);
// The logical content with one key left out.
std::string LogicalWithout(const std::string& path, const Bytes& bytes, const std::string& key);

// Further logical states allowed per file (by path).
using AlsoAllowed = std::map<std::string, std::vector<std::string>>;

struct Verdict {
  std::vector<std::string> damage;  // "<file>: <what>"
  int32_t leaked = 0;
  int64_t countDrift = 0;          // summed over the files, as absolute values
  int32_t alsoAllowedMatches = 0;  // files found in one of the further states
  bool Sound() const { return damage.empty(); }
};
// Checks every file: framing, tree and free list sound, and each file's logical
// content one of `allowed` (the state before a command, or after a clean run) or
// of the further states.
Verdict Judge(const Files& now, const std::vector<const Files*>& allowed,
              const AlsoAllowed& also = {});

// ---- The sweep fixture: a two-node BBS on the simulation (home is the current
// directory, data in DATA\, subboards in MSG\).  The current user DAVE sits in
// USER.SL2 and in GENERAL.MBR as a node with two children whose in-order
// predecessor lies deeper; FULL.MBR has exactly one free record left, so that a
// JOIN grows it; EMPTY.MBR has never held a record.
builder::Bbs SweepBbs();
// The BBS's files, built once.
const Files& SweepFiles();
// The files of any BBS, by the DOS paths the fixture uses.
Files BuildFiles(const builder::Bbs& bbs);
// A fresh simulation holding these files.
void Load(SimDos& sim, const Files& files);
Files Snapshot(SimDos& sim, const Files& like);

// One run of the utility on any platform, in-process.
int RunUtility(Dos& dos, const std::vector<std::string>& args);
std::vector<std::string> Words(const std::string& commandLine);

// The command lines the sweeps run, one for each kind of change.
const std::vector<std::string>& SweepCommands();

// Appends to the file named by QB_FIGURES_OUT (when set) one line of figures.
void RecordFigure(const std::string& line);

}  // namespace qb::proof

// A foreign node on the host: a second, independent writer of member files that
// does what the BBS's own nodes do, step for step and write for write, with its own
// code (plain pread and pwrite, an open-file-description lock on the header bytes 0
// to 11).  It allocates as the nodes do (the record's status byte first, then the
// header), grows a file by 16 records in one write committed before the header
// names them, inserts and deletes in the tree with the in-order predecessor, and
// releases a record as a step of its own after the deletion (the header first,
// then the record's stub).  So the utility is proved against the nodes' order of
// writes, not against its own.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace qb::proof {

// The exit code of a foreign node's process that stopped after its last allowed
// write.
constexpr int kForeignNodeStopped = 77;

class ForeignNode {
 public:
  // Opens the .MBR file (or USER.SL2, whose names lie where a member's do)
  // read-write; throws when it cannot.
  explicit ForeignNode(const std::string& hostPath);
  ~ForeignNode();
  ForeignNode(const ForeignNode&) = delete;
  ForeignNode& operator=(const ForeignNode&) = delete;

  // AddMember: a member record of that name (today's date, lastRead given) is
  // inserted under the header lock.  Answers false when the name is present.
  bool Insert(const std::string& name, int32_t lastRead);
  // RemoveMember: found without the lock, unlinked under it, then released under
  // it again.  Answers false when the name is absent.  Throws SearchMetAFreedRecord
  // when the search without the lock reads past the file's end, as it can where
  // another node has just freed a record on its path (a free record's stub lies
  // where its links were): a BBS node ends there with its READ error, having
  // written nothing.
  bool Remove(const std::string& name);
  struct SearchMetAFreedRecord : std::runtime_error {
    SearchMetAFreedRecord() : std::runtime_error("the search without the lock read past the end") {}
  };

  // REQUIRES: this node runs in a process of its own.  After `writes` more writes
  // the process ends at once with kForeignNodeStopped, as a node that stops between
  // two of its writes; the kernel drops its lock.
  void StopAfterWrites(int writes) { budget_ = writes; }
  // REQUIRES: as above.  After `writes` more writes the process stops itself
  // (SIGSTOP) between two of its writes, its locks held, until it is continued.
  void PauseAfterWrites(int writes) { pause_ = writes; }
  // Appends to `log` what each following write writes, as "<operation>: <part>".
  void LogWrites(std::vector<std::string>* log) { log_ = log; }

 private:
  class Steps;  // the nodes' operations on the file
  void Write(int64_t at, const uint8_t* bytes, size_t count, const char* what);

  int fd_ = -1;
  int budget_ = -1;  // -1: no stop
  int pause_ = -1;   // -1: no pause
  std::vector<std::string>* log_ = nullptr;
};

}  // namespace qb::proof

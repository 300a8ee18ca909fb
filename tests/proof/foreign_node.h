// A foreign node on the host: a second, independent writer of member files that
// follows the BBS's protocol with its own code (plain pread and pwrite, an
// open-file-description lock on the header bytes 0 to 11 held across each change,
// allocation from the free list and growth by 16 records, the tree's insertion and
// deletion with the in-order predecessor), so that the utility is proved against
// a node it shares no code with.
#pragma once

#include <cstdint>
#include <string>

namespace qb::proof {

class ForeignNode {
 public:
  // Opens the .MBR file read-write; throws when it cannot.
  explicit ForeignNode(const std::string& hostPath);
  ~ForeignNode();
  ForeignNode(const ForeignNode&) = delete;
  ForeignNode& operator=(const ForeignNode&) = delete;

  // Each takes the header lock (waiting for it), makes the change and lets go.
  // Insert answers false when the name is present, Remove when it is absent.
  bool Insert(const std::string& name, int32_t lastRead);
  bool Remove(const std::string& name);

 private:
  int fd_ = -1;
};

}  // namespace qb::proof

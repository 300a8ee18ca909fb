#include "bbsfiles/node_chat.h"

#include <cstdint>
#include <cstring>

#include "dosenv/dos.h"
#include "dosenv/runtime.h"
#include "store/record_io.h"

namespace qb {

uint8_t CurrentNodeRecord[kNodeRecordSize];

namespace {

DosFile nodes_file;
DosFile chat_file;
bool nodes_open = false;
bool chat_open = false;

// Byte offset of record k; a negative k (or one beyond 32-bit offsets) lies
// beyond any file, so a read there is short and a write stores nothing.
int32_t RecordOffset(int32_t k, int32_t recordSize) {
  if (k < 0 || k > INT32_MAX / recordSize) return -1;
  return k * recordSize;
}

int32_t WholeRecords(DosFile& file, int32_t recordSize, const char* location) {
  int32_t size = 0;
  IoStatus status = CurrentDos().FileSize(file.handle, &size);
  if (status != 0) RunError(status, location);
  return size < 0 ? 0 : size / recordSize;
}

// Adds zero records from the first missing one up to nodeCount.  Records that
// exist are never touched; two nodes extending at once write the same zeros.
void ExtendTo(int32_t present, int16_t nodeCount, void (*write)(const uint8_t*, int32_t)) {
  static const uint8_t kZeros[kChatRecordSize] = {};
  for (int32_t k = present; k <= nodeCount; ++k) write(kZeros, k);
}

bool OpenAt(DosFile& file, const Text& directory, const char* name, IoStatus* status) {
  Text path = directory;
  path.Append(name);
  AssignPath(file, path);  // a path too long for DOS fails the open below
  *status = OpenDosFile(file);
  return *status == 0;
}

}  // namespace

void InitNodeChat() {
  nodes_file = DosFile();
  chat_file = DosFile();
  nodes_open = false;
  chat_open = false;
  std::memset(CurrentNodeRecord, 0, sizeof CurrentNodeRecord);
}

bool NodesFileOpen() {
  return nodes_open;
}
bool ChatFileOpen() {
  return chat_open;
}

bool OpenNodesFile(const Text& dataDir, const Text& home, int16_t nodeCount, int16_t nodeNumber) {
  IoStatus status = 0;
  if (!OpenAt(nodes_file, dataDir, "NODES.SL2", &status) &&
      !OpenAt(nodes_file, home, "NODES.SL2", &status)) {
    return false;
  }
  nodes_open = true;
  ExtendTo(NodeRecordCount(), nodeCount, WriteNodeRecord);
  ReadNodeRecord(CurrentNodeRecord, nodeNumber);
  return true;
}

bool OpenChatFile(const Text& directory, int16_t nodeCount) {
  IoStatus status = 0;
  if (!OpenAt(chat_file, directory, "CHAT.SL2", &status)) {
    // Only a file that is not there is made: creating truncates, and an open
    // refused for any other reason (another node's sharing mode, a bad
    // directory) must not wipe the records of the other nodes.
    if (status != dos_error::kFileNotFound || CreateDosFile(chat_file) != 0) return false;
  }
  chat_open = true;
  ExtendTo(ChatRecordCount(), nodeCount, WriteChatRecord);
  return true;
}

void CloseNodesFile() {
  if (nodes_open) CloseDosFile(nodes_file);
  nodes_open = false;
}

void CloseChatFile() {
  if (chat_open) CloseDosFile(chat_file);
  chat_open = false;
}

int32_t NodeRecordCount() {
  return WholeRecords(nodes_file, kNodeRecordSize, "NodeRecordCount");
}
int32_t ChatRecordCount() {
  return WholeRecords(chat_file, kChatRecordSize, "ChatRecordCount");
}

void ReadNodeRecord(uint8_t* buffer, int32_t k) {
  ReadBytes(nodes_file, buffer, RecordOffset(k, kNodeRecordSize), kNodeRecordSize);
}

void WriteNodeRecord(const uint8_t* buffer, int32_t k) {
  WriteBytes(nodes_file, buffer, RecordOffset(k, kNodeRecordSize), kNodeRecordSize);
}

void WriteChatRecord(const uint8_t* buffer, int32_t k) {
  WriteBytes(chat_file, buffer, RecordOffset(k, kChatRecordSize), kChatRecordSize);
}

}  // namespace qb

// NODES.SL2 and CHAT.SL2: one record per configured node (128 and 512 bytes),
// opened on request by the configuration's open call, extended so that every
// node from 0 to nodeCount has its record, and this node's NODES.SL2 record read.
// This system writes only zero-filled records to them.
#pragma once

#include <cstdint>

#include "dosenv/text.h"

namespace qb {

constexpr int kNodeRecordSize = 128;
constexpr int kChatRecordSize = 512;

// This node's NODES.SL2 record, read when NODES.SL2 was opened.
extern uint8_t CurrentNodeRecord[kNodeRecordSize];

// Clears both open flags and CurrentNodeRecord (part of InitConfig).
void InitNodeChat();
bool NodesFileOpen();
bool ChatFileOpen();

// REQUIRES: the configuration record has been read.  Opens dataDir + NODES.SL2,
// else home + NODES.SL2, extends it to nodeCount + 1 records and reads record
// nodeNumber.  Answers false when neither opens.
bool OpenNodesFile(const Text& dataDir, const Text& home, int16_t nodeCount, int16_t nodeNumber);
// Opens directory + CHAT.SL2, creating it only when there is no such file, and
// extends it to nodeCount + 1 records.  Answers false when it can be neither
// opened nor created.
bool OpenChatFile(const Text& directory, int16_t nodeCount);
void CloseNodesFile();
void CloseChatFile();

// Whole records in the file (a partial record at the end is not counted).
int32_t NodeRecordCount();
int32_t ChatRecordCount();
void ReadNodeRecord(uint8_t* buffer, int32_t k);
void WriteNodeRecord(const uint8_t* buffer, int32_t k);
void WriteChatRecord(const uint8_t* buffer, int32_t k);

}  // namespace qb

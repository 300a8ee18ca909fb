// A subboard's message-base files: the .HDR file with the subboard header behind
// its file header, the .MSG file, and the .MBR member list, opened for one subboard
// at a time as the ActiveBase, and closed by an exit hook at every end of the run.
#pragma once

#include <cstdint>

#include "bbsfiles/subboards.h"
#include "dosenv/text.h"
#include "store/record_file.h"

namespace qb {

// The subboard header: 128 bytes at file offset 12 of the .HDR file.
constexpr int kSubboardHeaderOffset = 12;
constexpr int kSubboardHeaderSize = 128;
namespace subboard_header {
constexpr int kValue16 = 0;
constexpr int kSet1 = 2;
constexpr int kText40 = 6;
constexpr int kText25 = 47;
constexpr int kByte2 = 80;
constexpr int kFirstMessage = 91;
constexpr int kLastMessage = 95;
constexpr int kSet2 = 108;
constexpr int kByte1 = 112;
}  // namespace subboard_header

constexpr int kBaseNameMax = kDirectoryNameMax;

struct MessageBase {
  RecordFile hdrFile;
  RecordFile msgFile;
  RecordFile mbrFile;
  Text baseName;  // at most 8 characters: the name of the last .HDR opened
  uint8_t subboardHeader[kSubboardHeaderSize] = {};
};

extern MessageBase ActiveBase;

// Open flags.
constexpr uint8_t OpenHdr = 1;
constexpr uint8_t OpenMsg = 2;
constexpr uint8_t OpenMbr = 4;
extern uint8_t StandardBaseFlags;  // all three files

int32_t FirstMessage(const MessageBase& base);
int32_t LastMessage(const MessageBase& base);

// Start-up: every file of ActiveBase closed, the subboard directory emptied, and
// the exit hook that closes ActiveBase's files and the directory file (and so
// releases any header lock still held) chained in front of the one installed
// before.
void InitMessageBase();
// Opens the selected files of the subboard that FindSubboard picks for the name,
// in that subboard's directory and under the name given (not the entry's): .HDR,
// then .MSG, then .MBR.  Answers true only when every selected file is open.
// With OpenHdr the base's files are closed first and the header is read and
// merged into the entry.  A name that could reach outside the subboard's
// directory (a \ or /, a drive colon, "..", a control character) names no
// subboard.  A .MBR whose record size the member list cannot hold is refused
// with a line naming it.
bool OpenMessageBase(const Text& name, MessageBase& base, uint8_t flags);
// The same for the entry `at` of the SubboardList (its copy `entry`) under its
// own name, as a walk over the list opens each subboard.
bool OpenMessageBaseOf(FarRef at, const SubboardEntry& entry, MessageBase& base, uint8_t flags);
void CloseMessageBase(MessageBase& base);
// REQUIRES: hdrFile open.  Reads without a lock; a .HDR file too short for the
// header ends the run with the READ error.
void ReadSubboardHeader(MessageBase& base);

}  // namespace qb

// USER.SL2: one record per account in a tree ordered by name; the one user
// record held in memory (UserBuffer); the exit hook that closes the file.
#pragma once

#include <cstdint>

#include "dosenv/text.h"
#include "store/disk_rules.h"
#include "store/record_file.h"
#include "store/tree_index.h"

namespace qb {

constexpr int kUserRecordMax = 256;
constexpr int kUserNameOffset = 17;
constexpr int kUserNameMax = 25;
constexpr int kAccessAttributesOffset = 202;
constexpr int kAccessAttributesSize = 16;
// The smallest record that holds every field read here (the end of
// accessAttributes); USER.SL2 with a smaller or a larger record size than
// kUserRecordMax is refused at open.
constexpr int kUserRecordMin = kAccessAttributesOffset + kAccessAttributesSize;
constexpr RecordBounds kUserFileBounds{kUserRecordMin, kUserRecordMax, kKeyedDataOffsetMin};

// The line a command prints when the configuration's currentUser names no record
// in use; JOIN, UNJOIN and VALIDATE then change nothing.
constexpr const char* kNoCurrentUserLine = "ERROR: Current User Record Not Found!";

extern RecordFile UserFile;
extern uint8_t UserBuffer[kUserRecordMax];

void InitUserFile();
bool OpenUserFile();
void CloseUserFile();
void ReadUser(RecordNumber n, uint8_t* buffer);
void WriteUser(RecordNumber n, const uint8_t* buffer);
uint8_t UserComparator(const uint8_t* key, const uint8_t* node);
void FindUser(const Text& name, uint8_t* buffer, RecordNumber& n);
bool DeleteUser(const Text& name);

// A record in use: within the file and not on the free list (status 255).
// REQUIRES: UserFile open.
bool UserRecordInUse(RecordNumber n);
// Reads the record the configuration names as the current user into buffer
// (UserBuffer as a rule) and answers true; answers false with the buffer unchanged
// when that number names no record in use.  Prints nothing: the caller prints
// kNoCurrentUserLine and leaves every file as it is.
// REQUIRES: UserFile open, the configuration read.
bool ReadCurrentUser(uint8_t* buffer);

}  // namespace qb

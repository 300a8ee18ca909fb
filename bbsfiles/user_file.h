// USER.SL2: one record per account in a tree ordered by name; the one user
// record held in memory (UserBuffer); the exit hook that closes the file.
#pragma once

#include <cstdint>

#include "dosenv/text.h"
#include "store/record_file.h"

namespace qb {

constexpr int kUserRecordMax = 256;
constexpr int kUserNameOffset = 17;
constexpr int kUserNameMax = 25;
constexpr int kAccessAttributesOffset = 202;
constexpr int kAccessAttributesSize = 16;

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

}  // namespace qb

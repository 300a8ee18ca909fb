// CONFIG.SL2: the BBS home directory, the one 6858-byte configuration record, and
// the settings published from it (data directory, Multinode, TimingMethod, access
// levels, current user and subboard).  This system never writes CONFIG.SL2.
#pragma once

#include <cstdint>

#include "dosenv/text.h"
#include "store/record_file.h"

namespace qb {

constexpr int kConfigSize = 6858;
constexpr int kHomeDirMax = 60;

// Fields of the record.  Each text field holds what fits before the next field
// starts; the chat directory is used up to 85 characters.
constexpr int kConfigNodeNumberOffset = 57;
constexpr int kConfigNodeCountOffset = 59;
constexpr int kConfigVersionOffset = 61;
constexpr int kConfigDataDirOffset = 155;
constexpr int kConfigChatDirOffset = 201;
constexpr int kConfigCurrentUserOffset = 616;
constexpr int kConfigCurrentSubboardOffset = 620;
constexpr int kConfigTimingMethodOffset = 816;
constexpr int kConfigLevelsOffset = 1172;
constexpr int kConfigDataDirMax = kConfigChatDirOffset - kConfigDataDirOffset - 1;
constexpr int kConfigChatDirMax = 85;
constexpr int kConfigCurrentSubboardMax =
    kConfigTimingMethodOffset - kConfigCurrentSubboardOffset - 1;
// The access levels 1 to 25: entries of a name and the 16 bytes a level gives.
constexpr int kLevelCount = 25;
constexpr int kLevelEntrySize = 39;
constexpr int kLevelNameMax = 22;
constexpr int kLevelAttributesOffset = 23;  // within the entry
constexpr int kLevelAttributesSize = 16;
// A record of an older version is refused ("Version mismatch ...").
constexpr int16_t kFirstSupportedVersion = 200;

// Bits of OpenConfig's request.
constexpr uint8_t kConfigFileBit = 1;
constexpr uint8_t kNodesFileBit = 2;
constexpr uint8_t kChatFileBit = 4;

extern uint8_t ConfigRecord[kConfigSize];
extern Text HomeDir;  // at most 60 characters; empty for the current directory

// Fields of the record.
int16_t ConfigNodeNumber();
int16_t ConfigNodeCount();
int16_t ConfigVersion();
Text ConfigDataDir();
Text ConfigChatDir();  // at most 85 characters used
RecordNumber ConfigCurrentUser();
Text ConfigCurrentSubboard();
// Access levels 1 to 25: the entry's name (empty: undefined) and its 16 bytes.
Text LevelName(int level);
const uint8_t* LevelAttributes(int level);

void InitConfig();
bool OpenConfig(uint8_t files);
void CloseConfig();
void EnsureTrailingBackslash(Text& path);
[[noreturn]] void VersionMismatch();
void ReadConfigRecord();

}  // namespace qb

#include "bbsfiles/config.h"

#include <cstring>

#include "bbsfiles/node_chat.h"
#include "dosenv/bytes.h"
#include "dosenv/dos.h"
#include "dosenv/runtime.h"
#include "dosenv/timed_waits.h"
#include "store/record_io.h"

namespace qb {

uint8_t ConfigRecord[kConfigSize];
Text HomeDir;

namespace {

const char kConfigName[] = "CONFIG.SL2";

DosFile config_file;
bool config_open = false;
int16_t version = 0;
int16_t node_number = 0;
int16_t node_count = 0;

// The home directory's CONFIG.SL2 as an ordinary file, with its size.
bool FindConfig(int32_t* size) {
  EnsureTrailingBackslash(HomeDir);
  Text path = HomeDir;
  path.Append(kConfigName);
  return CurrentDos().FindFile(path, size);
}

bool OpenConfigFile() {
  int32_t size = 0;
  bool found = FindConfig(&size);
  if (!found && HomeDir.Empty()) {
    Text zozud;
    if (!CurrentDos().GetEnvironment("ZOZUD", &zozud)) zozud.Clear();
    zozud.Truncate(kHomeDirMax);
    HomeDir = zozud;
    found = FindConfig(&size);
  }
  if (!found) return false;
  if (size != kConfigSize) VersionMismatch();
  Text path = HomeDir;
  path.Append(kConfigName);
  AssignPath(config_file, path);
  if (OpenDosFile(config_file) != 0) return false;
  config_open = true;
  return true;
}

}  // namespace

int16_t ConfigNodeNumber() {
  return node_number;
}
int16_t ConfigNodeCount() {
  return node_count;
}
int16_t ConfigVersion() {
  return version;
}
Text ConfigDataDir() {
  return GetText(ConfigRecord, kConfigDataDirOffset, kConfigDataDirMax);
}
Text ConfigChatDir() {
  return GetText(ConfigRecord, kConfigChatDirOffset, kConfigChatDirMax);
}
RecordNumber ConfigCurrentUser() {
  return GetI32(ConfigRecord, kConfigCurrentUserOffset);
}
Text ConfigCurrentSubboard() {
  return GetText(ConfigRecord, kConfigCurrentSubboardOffset, kConfigCurrentSubboardMax);
}

Text LevelName(int level) {
  if (level < 1 || level > kLevelCount) return Text();
  return GetText(ConfigRecord, kConfigLevelsOffset + kLevelEntrySize * (level - 1), kLevelNameMax);
}

const uint8_t* LevelAttributes(int level) {
  if (level < 1 || level > kLevelCount) return nullptr;
  return ConfigRecord + kConfigLevelsOffset + kLevelEntrySize * (level - 1) +
         kLevelAttributesOffset;
}

void InitConfig() {
  config_file = DosFile();
  config_open = false;
  InitNodeChat();
  FileMode = kOpenReadWriteDenyNone;
  HomeDir.Clear();
  std::memset(ConfigRecord, 0, sizeof ConfigRecord);
  version = 0;
  node_number = 0;
  node_count = 0;
}

void EnsureTrailingBackslash(Text& path) {
  if (path.Empty() || path.Last() == ':' || path.Last() == '\\') return;
  path.AppendChar('\\');
}

bool OpenConfig(uint8_t files) {
  bool result = (files & kConfigFileBit) != 0 && OpenConfigFile();
  if (result) ReadConfigRecord();
  if (result && (files & kNodesFileBit) != 0) {
    result = OpenNodesFile(ConfigDataDir(), HomeDir, node_count, node_number);
  }
  if (result && (files & kChatFileBit) != 0) {
    Text directory = ConfigChatDir();
    if (directory.Empty()) directory = ConfigDataDir();
    result = OpenChatFile(directory, node_count);
  }
  if (!result) CloseConfig();
  return result;
}

void CloseConfig() {
  if (config_open) CloseDosFile(config_file);
  config_open = false;
  CloseNodesFile();
  CloseChatFile();
}

void VersionMismatch() {
  WriteLine("Version mismatch -- Please run CONFIG program");
  CloseConfig();
  Halt(1);
}

// CONFIG.SL2 is read without the record layer's retries: a failure here is no
// sharing conflict to wait out, so it ends the run through the general fatal stop.
void ReadConfigRecord() {
  std::memset(ConfigRecord, 0, sizeof ConfigRecord);
  uint16_t moved = 0;
  IoStatus status = CurrentDos().ReadAt(config_file.handle, 0, ConfigRecord, kConfigSize, &moved);
  if (status == 0 && moved != kConfigSize) status = dos_error::kShortRead;
  if (status != 0) RunError(status, "ReadConfigRecord");
  version = GetI16(ConfigRecord, kConfigVersionOffset);
  Multinode = GetI16(ConfigRecord, kConfigNodeCountOffset) > 1;
  TimingMethod = GetU8(ConfigRecord, kConfigTimingMethodOffset);
  if (version < kFirstSupportedVersion) VersionMismatch();
  node_number = GetI16(ConfigRecord, kConfigNodeNumberOffset);
  node_count = GetI16(ConfigRecord, kConfigNodeCountOffset);
}

}  // namespace qb

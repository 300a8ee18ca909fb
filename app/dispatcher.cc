#include "app/dispatcher.h"

#include <cstdint>

#include "app/account_commands.h"
#include "app/membership_commands.h"
#include "bbsfiles/config.h"
#include "bbsfiles/member_list.h"
#include "bbsfiles/message_base.h"
#include "bbsfiles/user_file.h"
#include "dosenv/console_device.h"
#include "dosenv/multitasker.h"
#include "dosenv/runtime.h"
#include "dosenv/text.h"
#include "dosenv/timed_waits.h"
#include "store/record_file.h"

namespace qb {

namespace {

Text command;
Text user_name;
Text argument3;

const char* const kUsage[] = {
    "QUILLBAR 1.0",
    "Changes a caller's subboard membership, reading position and account.",
    "",
    "Usage:",
    "     QUILLBAR.EXE CATCHUP %U <subboard>",
    "     QUILLBAR.EXE CATCHUP %U _CURRENT",
    "     QUILLBAR.EXE CATCHUP %U _ALL",
    "     QUILLBAR.EXE JOIN %U <subboard>",
    "     QUILLBAR.EXE UNJOIN %U <subboard>",
    "     QUILLBAR.EXE VALIDATE %U <levelnumber>",
    "     QUILLBAR.EXE DELETE %U",
};

const char kCantOpenConfig[] = "ERROR: Can't Open Config File!";

void StartUp() {
  InitTimedWaits();
  DetectMultitasker();
  InitRecordFiles();
  InitConfig();
  InitUserFile();
  InitMessageBase();
  InitMemberList();
  InitConsoleDevice();
  // Console lines already go through the platform's line output: there is no
  // direct video memory to switch away from.
}

void Normalise() {
  command = UpperCase(ParamStr(1));
  user_name = UnderscoresToBlanks(UpperCase(ParamStr(2)));
  argument3.Clear();
}

void PrintUsage() {
  for (const char* line : kUsage) WriteLine(line);
}

void RunCatchUp() {
  if (!OpenConfig(kConfigFileBit)) {
    WriteLine(kCantOpenConfig);
    return;
  }
  argument3 = UpperCase(ParamStr(3));
  if (argument3.Equals("_CURRENT")) {
    CatchUpCommand(user_name, ConfigCurrentSubboard());
  } else if (argument3.Equals("_ALL")) {
    CatchUpAllCommand(user_name);
  } else {
    CatchUpCommand(user_name, argument3);
  }
  CloseConfig();
}

enum class UserCommand : uint8_t { kJoin, kUnjoin, kValidate, kDelete };

// The USER.SL2 header lock is held across the whole command, so its reads and
// its change of the file are one step for every other node.
void RunWithUserFile(UserCommand which) {
  if (!OpenConfig(kConfigFileBit) || !OpenUserFile() || !LockHeader(UserFile)) {
    WriteLine(kCantOpenConfig);
    CloseUserFile();
    CloseConfig();
    return;
  }
  switch (which) {
    case UserCommand::kJoin:
      argument3 = UpperCase(ParamStr(3));
      JoinCommand(user_name, argument3);
      break;
    case UserCommand::kUnjoin:
      argument3 = UpperCase(ParamStr(3));
      UnjoinCommand(user_name, argument3);
      break;
    case UserCommand::kValidate: {
      int16_t level = 0;
      if (ParseLevel(ParamStr(3), &level)) {
        ValidateCommand(user_name, level);
      } else {
        WriteLine("ERROR:  Invalid Default Access Level!");
      }
      break;
    }
    case UserCommand::kDelete:
      DeleteCommand(user_name);
      break;
  }
  UnlockHeader(UserFile);
  CloseUserFile();
  CloseConfig();
}

bool Takes(const char* word, int count) {
  return command.Equals(word) && ParamCount() == count;
}

int HexDigit(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

bool ParseLevel(const Text& text, int16_t* level) {
  int i = 0;
  const int n = text.Length();
  while (i < n && text[i] == ' ') ++i;
  bool negative = false;
  if (i < n && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int base = 10;
  if (i < n && text[i] == '$') {
    base = 16;
    ++i;
  }
  if (i == n) return false;  // no digits
  int32_t value = 0;
  for (; i < n; ++i) {
    const int digit = HexDigit(text[i]);
    if (digit < 0 || digit >= base) return false;
    value = value * base + digit;
    if (value > INT16_MAX) return false;  // too large for 16 bits
  }
  if (negative) value = -value;
  if (value < 1 || value > 12) return false;
  *level = static_cast<int16_t>(value);
  return true;
}

void DispatcherMain() {
  StartUp();
  Normalise();
  if (Takes("CATCHUP", 3)) {
    RunCatchUp();
  } else if (Takes("JOIN", 3)) {
    RunWithUserFile(UserCommand::kJoin);
  } else if (Takes("UNJOIN", 3)) {
    RunWithUserFile(UserCommand::kUnjoin);
  } else if (Takes("VALIDATE", 3)) {
    RunWithUserFile(UserCommand::kValidate);
  } else if (Takes("DELETE", 2)) {
    RunWithUserFile(UserCommand::kDelete);
  } else {
    PrintUsage();
  }
}

}  // namespace qb

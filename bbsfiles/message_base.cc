#include "bbsfiles/message_base.h"

#include <cstring>

#include "bbsfiles/member_list.h"
#include "dosenv/bytes.h"
#include "dosenv/runtime.h"
#include "store/record_io.h"

namespace qb {

MessageBase ActiveBase;
uint8_t StandardBaseFlags = OpenHdr | OpenMsg | OpenMbr;

namespace {

ExitHook saved_exit_procedure = nullptr;

// Closing releases a header lock still held, so a run that ends anywhere leaves
// no lock on a subboard's files behind.  The subboard directory, which this
// module starts, may be open too when a read of it ends the run.
void MessageBaseExitHook() {
  ExitProcedure = saved_exit_procedure;
  CloseMessageBase(ActiveBase);
  CloseRecordFile(DirectoryFile);
}

// The name becomes part of three file names in the subboard's directory: a
// separator, a drive, a parent directory or a control character would let it
// name a file elsewhere.
bool StaysInDirectory(const Text& name) {
  for (int i = 0; i < name.Length(); ++i) {
    const uint8_t c = name[i];
    if (c < 32 || c == 127 || c == '\\' || c == '/' || c == ':') return false;
    if (c == '.' && i + 1 < name.Length() && name[i + 1] == '.') return false;
  }
  return true;
}

// The subboard's directory, the name and the extension, with no separator put
// in between.  A path longer than DOS takes fails the open, never cut.
void AssignBaseFile(RecordFile& file, const SubboardEntry& e, const Text& name, const char* ext) {
  CloseRecordFile(file);
  Text path = e.path.Get();
  path.Append(name);
  path.Append(ext);
  AssignPath(file.dosFile, path);
}

bool OpenFiles(FarRef at, const Text& name, MessageBase& base, uint8_t flags) {
  if (at == kNoFarBlock || !StaysInDirectory(name)) return false;
  SubboardEntry entry;
  GetSubboard(at, entry);
  bool failed = false;
  if ((flags & OpenHdr) != 0) {
    CloseMessageBase(base);
    AssignBaseFile(base.hdrFile, entry, name, ".HDR");
    // Nothing here reads the records of the .HDR and .MSG files: their record
    // sizes are the BBS's own affair and no reason to refuse the subboard.
    failed = !OpenRecordFile(base.hdrFile, FileUse::kOpenOnly);
    if (!failed) {
      base.baseName = name;
      base.baseName.Truncate(kBaseNameMax);
      ReadSubboardHeader(base);
      // The entry is the one FindSubboard chose for this name, so the header
      // goes straight into it.
      MergeSubboardHeaderInto(entry, base.subboardHeader, Text());
      PutSubboard(at, entry);
    }
  }
  if ((flags & OpenMsg) != 0) {
    AssignBaseFile(base.msgFile, entry, name, ".MSG");
    if (!failed) failed = !OpenRecordFile(base.msgFile, FileUse::kOpenOnly);
  }
  if ((flags & OpenMbr) != 0) {
    AssignBaseFile(base.mbrFile, entry, name, ".MBR");
    if (!failed) {
      failed = !OpenRecordFile(base.mbrFile);
      // Every member buffer holds 128 bytes, and lastRead ends at byte 52.
      if (!failed && !RecordSizeFits(base.mbrFile, kMemberListBounds)) {
        CloseRecordFile(base.mbrFile);
        failed = true;
      }
    }
  }
  return !failed;
}

}  // namespace

int32_t FirstMessage(const MessageBase& base) {
  return GetI32(base.subboardHeader, subboard_header::kFirstMessage);
}

int32_t LastMessage(const MessageBase& base) {
  return GetI32(base.subboardHeader, subboard_header::kLastMessage);
}

void InitMessageBase() {
  InitSubboards();
  ActiveBase.hdrFile = ClosedRecordFile;
  ActiveBase.msgFile = ClosedRecordFile;
  ActiveBase.mbrFile = ClosedRecordFile;
  ActiveBase.baseName.Clear();
  std::memset(ActiveBase.subboardHeader, 0, sizeof ActiveBase.subboardHeader);
  StandardBaseFlags = OpenHdr | OpenMsg | OpenMbr;
  saved_exit_procedure = ExitProcedure;
  ExitProcedure = MessageBaseExitHook;
}

bool OpenMessageBase(const Text& name, MessageBase& base, uint8_t flags) {
  return OpenFiles(FindSubboard(name), name, base, flags);
}

bool OpenMessageBaseOf(FarRef at, const SubboardEntry& entry, MessageBase& base, uint8_t flags) {
  return OpenFiles(FindSubboardOf(at, entry), entry.name.Get(), base, flags);
}

void CloseMessageBase(MessageBase& base) {
  CloseRecordFile(base.hdrFile);
  CloseRecordFile(base.msgFile);
  CloseRecordFile(base.mbrFile);
}

void ReadSubboardHeader(MessageBase& base) {
  ReadBytes(base.hdrFile.dosFile, base.subboardHeader, kSubboardHeaderOffset, kSubboardHeaderSize);
}

}  // namespace qb

#include "dosenv/sim/sim_dos.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "dosenv/host/unwind.h"

namespace qb {

namespace {

constexpr int64_t kTicksPerDay = 0x1800B0;   // the BIOS count at midnight
constexpr int64_t kStartTicks = 10 * 65543;  // 10:00 of the day
constexpr DosHandle kFirstHandle = 5;        // 0 to 4 are the standard devices
constexpr int kMaxHandles = 255;

// A file's key: DOS names are case-blind and take / and \ alike.
std::string KeyOf(const std::string& path) {
  std::string key = path;
  for (char& c : key) {
    if (c == '/') c = '\\';
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return key;
}

std::string TextString(const Text& t) {
  return std::string(reinterpret_cast<const char*>(t.Bytes()), static_cast<size_t>(t.Length()));
}

bool Overlaps(uint64_t a, uint64_t alen, uint64_t b, uint64_t blen) {
  return alen > 0 && blen > 0 && a < b + blen && b < a + alen;
}

bool LeapYear(int year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

int DaysOf(int year, int month) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && LeapYear(year) ? 29 : kDays[month - 1];
}

}  // namespace

struct SimFile {
  std::string path;  // as first given
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> committed;  // as of the last commit, close, or AddFile
};

// One open of a file (DOS's open-file entry): duplicates share it, and with it the
// file size it believes in and its region locks.
struct SimOpen {
  std::shared_ptr<SimFile> file;
  std::string key;
  uint8_t mode = 0;
  int32_t size = 0;
  int handles = 0;
};

// Held until the owning open's last handle closes, so the owner outlives its locks.
struct SimLock {
  const SimOpen* owner;
  uint32_t offset;
  uint32_t length;
};

struct ForeignLock {
  std::string key;
  uint32_t offset;
  uint32_t length;
  int64_t until;  // -1: for ever
};

struct SimDos::State {
  std::map<std::string, std::shared_ptr<SimFile>> files;
  std::map<DosHandle, std::shared_ptr<SimOpen>> handles;
  std::vector<SimLock> locks;
  std::vector<ForeignLock> foreignLocks;
  int64_t capacity = -1;
  bool classicLocks = false;
  int locksDroppedByClose = 0;

  VersionNumber version{5, 0};
  DosDate date{1996, 2, 28};
  int dateSets = 0;
  uint8_t drive = 2;
  std::map<std::string, std::string> environment;
  bool breakRequested = false;

  int64_t ticks = kStartTicks;
  bool midnight = false;
  int releases = 0;

  std::string output;

  int64_t TickOfDay() const { return ticks % kTicksPerDay; }
  void Advance(int64_t n) {
    if (n <= 0) return;
    if ((ticks + n) / kTicksPerDay != ticks / kTicksPerDay) midnight = true;
    ticks += n;
  }

  int64_t UsedBytes() const {
    int64_t used = 0;
    for (auto& [key, file] : files) used += static_cast<int64_t>(file->bytes.size());
    return used;
  }

  SimOpen* OpenOf(DosHandle h) {
    auto it = handles.find(h);
    return it == handles.end() ? nullptr : it->second.get();
  }

  IoStatus NewHandle(const std::shared_ptr<SimFile>& file, const std::string& key, uint8_t mode,
                     DosHandle* handle) {
    if (handles.size() >= kMaxHandles) return dos_error::kTooManyFiles;
    auto open = std::make_shared<SimOpen>();
    open->file = file;
    open->key = key;
    open->mode = mode;
    open->size = static_cast<int32_t>(file->bytes.size());
    open->handles = 1;
    *handle = FreeHandle();
    handles[*handle] = open;
    return 0;
  }

  DosHandle FreeHandle() const {
    DosHandle h = kFirstHandle;
    while (handles.count(h) != 0) ++h;
    return h;
  }

  // A region locked through any handle, of this program or of another node, is
  // locked against every other lock on its bytes.
  IoStatus Lock(SimOpen& open, uint32_t offset, uint32_t length) {
    const bool ours = std::any_of(locks.begin(), locks.end(), [&](const SimLock& l) {
      return l.owner->file == open.file && Overlaps(l.offset, l.length, offset, length);
    });
    const bool theirs =
        std::any_of(foreignLocks.begin(), foreignLocks.end(), [&](const ForeignLock& l) {
          return l.key == open.key && (l.until < 0 || ticks < l.until) &&
                 Overlaps(l.offset, l.length, offset, length);
        });
    if (ours || theirs) return dos_error::kLockViolation;
    locks.push_back({&open, offset, length});
    return 0;
  }

  // DOS answers a lock violation for a range not locked exactly by this open.
  IoStatus Unlock(SimOpen& open, uint32_t offset, uint32_t length) {
    auto held = std::find_if(locks.begin(), locks.end(), [&](const SimLock& l) {
      return l.owner == &open && l.offset == offset && l.length == length;
    });
    if (held == locks.end()) return dos_error::kLockViolation;
    locks.erase(held);
    return 0;
  }

  void ReleaseLocksOf(const SimOpen* open) {
    std::erase_if(locks, [&](const SimLock& l) { return l.owner == open; });
  }

  // Classic locks: a close of any handle of the file takes all of them.  Those of
  // an open that still has handles were dropped behind the program's back.
  void ReleaseLocksOnFile(const SimFile* file) {
    std::erase_if(locks, [&](const SimLock& l) {
      if (l.owner->file.get() != file) return false;
      if (l.owner->handles > 0) ++locksDroppedByClose;
      return true;
    });
  }
};

SimDos::SimDos() : state_(new State) {
  const char* locks = std::getenv("QB_SIM_LOCKS");
  state_->classicLocks = locks != nullptr && std::string(locks) == "classic";
}
SimDos::~SimDos() {
  delete state_;
}

// ---- Files.

void SimDos::AddFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  auto file = std::make_shared<SimFile>();
  file->path = path;
  file->bytes = bytes;
  file->committed = bytes;
  state_->files[KeyOf(path)] = file;
}

bool SimDos::HasFile(const std::string& path) const {
  return state_->files.count(KeyOf(path)) != 0;
}

std::vector<uint8_t> SimDos::FileBytes(const std::string& path) const {
  auto it = state_->files.find(KeyOf(path));
  return it == state_->files.end() ? std::vector<uint8_t>() : it->second->bytes;
}

void SimDos::RemoveFile(const std::string& path) {
  state_->files.erase(KeyOf(path));
}

void SimDos::ForeignWrite(const std::string& path, int32_t position,
                          const std::vector<uint8_t>& bytes) {
  auto it = state_->files.find(KeyOf(path));
  if (it == state_->files.end()) {
    AddFile(path, {});
    it = state_->files.find(KeyOf(path));
  }
  SimFile& f = *it->second;
  const size_t at = static_cast<size_t>(std::max<int32_t>(position, 0));
  // The other node's data is its own business: it counts as on the disk at once,
  // so a crash of this program does not take it away.
  for (std::vector<uint8_t>* v : {&f.bytes, &f.committed}) {
    if (v->size() < at + bytes.size()) v->resize(at + bytes.size(), 0);
    std::copy(bytes.begin(), bytes.end(), v->begin() + static_cast<std::ptrdiff_t>(at));
  }
}

// ---- Other nodes and faults.

void SimDos::HoldForeignLock(const std::string& path, uint32_t offset, uint32_t length,
                             int64_t ticks) {
  state_->foreignLocks.push_back(
      {KeyOf(path), offset, length, ticks < 0 ? -1 : state_->ticks + ticks});
}

void SimDos::SetDiskCapacity(int64_t bytes) {
  state_->capacity = bytes;
}

void SimDos::DropUncommitted() {
  for (auto& [key, file] : state_->files) file->bytes = file->committed;
}

void SimDos::KillProcess() {
  state_->handles.clear();
  state_->locks.clear();
}

void SimDos::SetClassicLocks(bool on) {
  state_->classicLocks = on;
}

int SimDos::LocksDroppedByClose() const {
  return state_->locksDroppedByClose;
}

// ---- System.

void SimDos::SetVersion(VersionNumber v) {
  state_->version = v;
}

void SimDos::SetDate(const DosDate& date) {
  // DOS refuses a date outside 1980 to 2099 or a day the month does not have.
  if (date.year < 1980 || date.year > 2099 || date.month < 1 || date.month > 12 || date.day < 1 ||
      date.day > DaysOf(date.year, date.month)) {
    return;
  }
  state_->date = date;
  ++state_->dateSets;
}

int SimDos::DateSets() const {
  return state_->dateSets;
}

void SimDos::SetEnvironment(const std::string& name, const std::string& value) {
  state_->environment[name] = value;
}

void SimDos::SetCurrentDrive(uint8_t drive) {
  state_->drive = drive;
}
void SimDos::RequestBreak() {
  state_->breakRequested = true;
}

// ---- Clock.

int64_t SimDos::Ticks() const {
  return state_->ticks;
}
void SimDos::AdvanceTicks(int64_t ticks) {
  state_->Advance(ticks);
}

void SimDos::SetTimeOfDay(uint8_t hour, uint8_t minute, uint8_t second) {
  const int64_t day = state_->ticks / kTicksPerDay;
  const int64_t seconds = hour * 3600 + minute * 60 + second;
  // Rounded up, so that the time read back is that second, not the one before.
  state_->ticks = day * kTicksPerDay + (seconds * kTicksPerDay + 86399) / 86400;
}

int SimDos::TimeSliceReleases() const {
  return state_->releases;
}

// ---- Console.

const std::string& SimDos::Output() const {
  return state_->output;
}

std::vector<std::string> SimDos::Lines() const {
  std::vector<std::string> lines;
  const std::string& out = state_->output;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find("\r\n", start);
    if (end == std::string::npos) {
      lines.push_back(out.substr(start));
      break;
    }
    lines.push_back(out.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

void SimDos::ClearOutput() {
  state_->output.clear();
}

// ---- Call log.

int SimDos::CountSteps(FileStep step, const std::string& path) const {
  const std::string key = KeyOf(path);
  return static_cast<int>(std::count_if(fileLog.begin(), fileLog.end(), [&](const FileCall& c) {
    return c.step == step && (path.empty() || KeyOf(c.path) == key);
  }));
}

int SimDos::OpenHandles() const {
  return static_cast<int>(state_->handles.size());
}
int SimDos::HeldLocks() const {
  return static_cast<int>(state_->locks.size());
}

bool SimDos::HoldsLock(const std::string& path, uint32_t offset, uint32_t length) const {
  const std::string key = KeyOf(path);
  return std::any_of(state_->locks.begin(), state_->locks.end(), [&](const SimLock& l) {
    return l.owner->key == key && l.offset == offset && l.length == length;
  });
}

int32_t SimDos::HandleSize(DosHandle handle) const {
  SimOpen* open = state_->OpenOf(handle);
  return open == nullptr ? -1 : open->size;
}

// ---- Dos: files.

IoStatus SimDos::Open(const Text& path, uint8_t mode, DosHandle* handle) {
  const std::string name = TextString(path);
  const std::string key = KeyOf(name);
  auto it = state_->files.find(key);
  const IoStatus status = it == state_->files.end()
                              ? dos_error::kFileNotFound
                              : state_->NewHandle(it->second, key, mode, handle);
  fileLog.push_back({FileStep::kOpen, name, 0, 0, status});
  return status;
}

IoStatus SimDos::Create(const Text& path, DosHandle* handle) {
  const std::string name = TextString(path);
  const std::string key = KeyOf(name);
  std::shared_ptr<SimFile>& file = state_->files[key];
  if (!file) {
    file = std::make_shared<SimFile>();
    file->path = name;
  }
  file->bytes.clear();  // handles opened before keep the size they knew
  const IoStatus status = state_->NewHandle(file, key, 2, handle);
  fileLog.push_back({FileStep::kOpen, name, 0, 0, status});
  return status;
}

IoStatus SimDos::Close(DosHandle handle) {
  auto it = state_->handles.find(handle);
  if (it == state_->handles.end()) {
    fileLog.push_back({FileStep::kClose, "", 0, 0, dos_error::kInvalidHandle});
    return dos_error::kInvalidHandle;
  }
  std::shared_ptr<SimOpen> open = it->second;
  state_->handles.erase(it);
  // Closing a handle writes the file's buffers out, as a commit does.
  open->file->committed = open->file->bytes;
  --open->handles;
  if (state_->classicLocks) {
    state_->ReleaseLocksOnFile(open->file.get());
  } else if (open->handles == 0) {
    state_->ReleaseLocksOf(open.get());
  }
  fileLog.push_back({FileStep::kClose, open->file->path, 0, 0, 0});
  return 0;
}

IoStatus SimDos::HandleStep(DosHandle handle, FileStep step, int32_t position, uint32_t count,
                            const std::function<IoStatus(SimOpen& open)>& body) {
  auto it = state_->handles.find(handle);
  if (it == state_->handles.end()) {
    fileLog.push_back({step, "", position, count, dos_error::kInvalidHandle});
    return dos_error::kInvalidHandle;
  }
  std::shared_ptr<SimOpen> open = it->second;
  const IoStatus status = body(*open);
  fileLog.push_back({step, open->file->path, position, count, status});
  return status;
}

IoStatus SimDos::ReadAt(DosHandle handle, int32_t position, uint8_t* buffer, uint16_t count,
                        uint16_t* moved) {
  *moved = 0;
  return HandleStep(handle, FileStep::kRead, position, count, [&](SimOpen& open) -> IoStatus {
    if ((open.mode & 7) == 1) return dos_error::kAccessDenied;  // opened for writing only
    if (position < 0) return dos_error::kInvalidFunction;
    // The handle delivers bytes only up to the size it believes in.
    const int64_t end = std::min<int64_t>(open.size, static_cast<int64_t>(open.file->bytes.size()));
    const int64_t n = std::clamp<int64_t>(end - position, 0, count);
    if (n > 0) std::memcpy(buffer, open.file->bytes.data() + position, static_cast<size_t>(n));
    *moved = static_cast<uint16_t>(n);
    return 0;
  });
}

IoStatus SimDos::WriteAt(DosHandle handle, int32_t position, const uint8_t* buffer, uint16_t count,
                         uint16_t* moved) {
  *moved = 0;
  return HandleStep(handle, FileStep::kWrite, position, count, [&](SimOpen& open) -> IoStatus {
    if ((open.mode & 7) == 0) return dos_error::kAccessDenied;  // opened for reading only
    if (position < 0) return dos_error::kInvalidFunction;
    std::vector<uint8_t>& bytes = open.file->bytes;
    const int64_t start = position;
    const int64_t size = static_cast<int64_t>(bytes.size());
    int64_t n = count;
    if (state_->capacity >= 0) {
      // The disk holds what fits: growth beyond the capacity is cut off (a gap
      // before the write takes room too).
      const int64_t room = std::max<int64_t>(state_->capacity - state_->UsedBytes(), 0);
      const int64_t growth = std::max<int64_t>(start + n - size, 0);
      if (growth > room) n = std::max<int64_t>(size + room - start, 0);
    }
    if (n > 0) {
      if (size < start + n) bytes.resize(static_cast<size_t>(start + n), 0);
      std::memcpy(bytes.data() + start, buffer, static_cast<size_t>(n));
      open.size = std::max<int32_t>(open.size, static_cast<int32_t>(start + n));
    }
    *moved = static_cast<uint16_t>(n);
    return 0;
  });
}

IoStatus SimDos::FileSize(DosHandle handle, int32_t* size) {
  return HandleStep(handle, FileStep::kSize, 0, 0, [&](SimOpen& open) -> IoStatus {
    *size = open.size;
    return 0;
  });
}

IoStatus SimDos::LockRegion(uint8_t action, DosHandle handle, uint32_t offset, uint32_t length) {
  const FileStep step = action == 0 ? FileStep::kLock : FileStep::kUnlock;
  const int32_t at = static_cast<int32_t>(offset);
  return HandleStep(handle, step, at, length, [&](SimOpen& open) -> IoStatus {
    if (action == 0) return state_->Lock(open, offset, length);
    if (action == 1) return state_->Unlock(open, offset, length);
    return dos_error::kInvalidFunction;
  });
}

IoStatus SimDos::Commit(DosHandle handle) {
  return HandleStep(handle, FileStep::kCommit, 0, 0, [&](SimOpen& open) -> IoStatus {
    open.file->committed = open.file->bytes;
    return 0;
  });
}

IoStatus SimDos::Duplicate(DosHandle handle, DosHandle* duplicate) {
  auto it = state_->handles.find(handle);
  if (it == state_->handles.end()) return dos_error::kInvalidHandle;
  if (state_->handles.size() >= kMaxHandles) return dos_error::kTooManyFiles;
  std::shared_ptr<SimOpen> open = it->second;
  *duplicate = state_->FreeHandle();
  state_->handles[*duplicate] = open;
  ++open->handles;
  return 0;
}

bool SimDos::FindFile(const Text& path, int32_t* size) {
  auto it = state_->files.find(KeyOf(TextString(path)));
  if (it == state_->files.end()) return false;
  *size = static_cast<int32_t>(it->second->bytes.size());
  return true;
}

// ---- Dos: system.

VersionNumber SimDos::GetVersion() {
  return state_->version;
}
DosDate SimDos::GetDate() {
  return state_->date;
}

DosTime SimDos::GetTime() {
  // Hundredths since midnight from the virtual ticks: a day of 1800B0h ticks, about
  // 18.2 to the second.
  const int64_t hundredths = state_->TickOfDay() * 8640000 / kTicksPerDay;
  state_->Advance(1);
  DosTime t;
  t.hour = static_cast<uint8_t>(hundredths / 360000);
  t.minute = static_cast<uint8_t>(hundredths / 6000 % 60);
  t.second = static_cast<uint8_t>(hundredths / 100 % 60);
  t.hundredths = static_cast<uint8_t>(hundredths % 100);
  if (!hundredthsScript.empty()) {
    t.hundredths = hundredthsScript.front();
    hundredthsScript.pop_front();
  }
  return t;
}

uint8_t SimDos::GetCurrentDrive() {
  return state_->drive;
}

bool SimDos::GetEnvironment(const char* name, Text* value) {
  auto it = state_->environment.find(name);
  if (it == state_->environment.end()) return false;
  value->Assign(reinterpret_cast<const uint8_t*>(it->second.data()), it->second.size());
  return true;
}

BiosClockReading SimDos::ReadBiosClock() {
  BiosClockReading r;
  if (!biosClockScript.empty()) {
    r = biosClockScript.front();
    biosClockScript.pop_front();
  } else {
    r.ticksLow = static_cast<uint16_t>(state_->TickOfDay());
    r.midnight = state_->midnight ? 1 : 0;
    state_->midnight = false;  // the read clears it, as the BIOS does
  }
  state_->Advance(1);
  return r;
}

uint32_t SimDos::ReadTickCounter() {
  uint32_t count = static_cast<uint32_t>(state_->TickOfDay());
  if (!tickCounterScript.empty()) {
    count = tickCounterScript.front();
    tickCounterScript.pop_front();
  }
  state_->Advance(1);
  return count;
}

namespace {

bool IsTimeSliceRelease(uint8_t number, const Registers& r) {
  return number == 0x28 || (number == 0x15 && r.ax == 0x1000) ||
         (number == 0x21 && r.ax == 0xEE01) || (number == 0x2F && r.ax == 0x1680);
}

// What a plain DOS without any multitasker or resident console device answers.
void DefaultAnswer(uint8_t number, Registers& r, VersionNumber version) {
  if (number == 0x21) {
    if (r.ax == 0x2B01) {
      r.set_al(0xFF);  // an invalid date: no DESQview
    } else if (r.ah() == 0x30) {
      r.ax = static_cast<uint16_t>(version.major | (version.minor << 8));
    } else if (r.ah() == 0xE4) {
      r.set_al(0x00);  // no DoubleDOS
    } else if (r.ah() == 0x35) {
      r.es = 0;
      r.bx = 0;
    }
  } else if (number == 0x2F) {
    if (r.ax == 0x1600) r.set_al(0x00);
    // 4680h: AX stays as it was (non-zero); 1680h: AL stays 80h, not supported.
  }
}

}  // namespace

void SimDos::Interrupt(uint8_t number, Registers& regs) {
  InterruptCall call{number, regs, regs};
  if (IsTimeSliceRelease(number, regs)) {
    ++state_->releases;
    state_->Advance(1);
  }
  if (!(interruptHandler && interruptHandler(number, regs))) {
    DefaultAnswer(number, regs, state_->version);
  }
  call.out = regs;
  interruptLog.push_back(call);
}

IoStatus SimDos::ConsoleWrite(const uint8_t* bytes, size_t count) {
  state_->output.append(reinterpret_cast<const char*>(bytes), count);
  return 0;
}

bool SimDos::BreakRequested() {
  return state_->breakRequested;
}

void SimDos::RunBody(void (*body)()) {
  RunUnwinding(body);
}
void SimDos::EndRun() {
  UnwindRun();
}

}  // namespace qb

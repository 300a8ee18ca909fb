// The Windows platform on real Windows files: names from the BBS's code page,
// drive mapping and DOS names, sharing modes, locks that refuse other handles,
// and the error numbers the store's retries depend on.
#include "dosenv/win/win_dos.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "dosenv/win/win_path.h"
#include "dosenv/win/win_text.h"

namespace qb {
namespace {

// A fresh folder below the temporary folder, removed with what it holds.
class WinTempDir {
 public:
  WinTempDir() {
    wchar_t base[MAX_PATH];
    GetTempPathW(MAX_PATH, base);
    path_ = std::wstring(base) + L"qbwin" + std::to_wstring(GetCurrentProcessId()) + L"-" +
            std::to_wstring(next_++);
    CreateDirectoryW(path_.c_str(), nullptr);
  }
  ~WinTempDir() { Remove(path_); }
  const std::wstring& path() const { return path_; }

 private:
  static void Remove(const std::wstring& dir) {
    WIN32_FIND_DATAW f;
    HANDLE h = FindFirstFileW((dir + L"\\*").c_str(), &f);
    while (h != INVALID_HANDLE_VALUE) {
      const std::wstring name = f.cFileName;
      if (name != L"." && name != L"..") {
        const std::wstring full = dir + L"\\" + name;
        if (f.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
          Remove(full);
        } else {
          DeleteFileW(full.c_str());
        }
      }
      if (!FindNextFileW(h, &f)) {
        FindClose(h);
        break;
      }
    }
    RemoveDirectoryW(dir.c_str());
  }
  static inline int next_ = 0;
  std::wstring path_;
};

void WriteWide(const std::wstring& path, const std::string& bytes) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr);
  CloseHandle(h);
}

// The DOS path of a file in the folder, through drive X mapped to it.
class WinDosFiles : public ::testing::Test {
 protected:
  void SetUp() override { SetEnvironmentVariableW(L"QUILLBAR_DRIVE_X", dir_.path().c_str()); }
  void TearDown() override { SetEnvironmentVariableW(L"QUILLBAR_DRIVE_X", nullptr); }
  std::wstring Wide(const std::wstring& name) const { return dir_.path() + L"\\" + name; }

  WinTempDir dir_;
  WinDos dos_;
};

TEST_F(WinDosFiles, NamesComeFromTheBbsCodePage) {
  // 0x82 is e-acute in code page 437, whatever the machine's ANSI code page is.
  WriteWide(Wide(L"CAF\u00c9.SL2"), "cafe");
  const uint8_t name[] = {'X', ':', '\\', 'C', 'A', 'F', 0x90, '.', 'S', 'L', '2'};
  DosHandle h = 0;
  ASSERT_EQ(dos_.Open(Text(name, sizeof name), kOpenReadWriteDenyNone, &h), 0);
  uint8_t got[4] = {};
  uint16_t moved = 0;
  EXPECT_EQ(dos_.ReadAt(h, 0, got, 4, &moved), 0);
  EXPECT_EQ(moved, 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(got), 4), "cafe");
  dos_.Close(h);
}

TEST_F(WinDosFiles, PathsAsDosNamesThem) {
  CreateDirectoryW(Wide(L"USERDATA").c_str(), nullptr);
  WriteWide(Wide(L"USERDATA\\USER.SL2"), "u");
  int32_t size = 0;
  struct Case {
    const char* path;
    bool found;
  } cases[] = {
      {"X:\\USERDATA\\USER.SL2", true},
      {"X:USERDATA\\USER.SL2", true},     // no current directory on the drive: its root
      {"x:\\userdata1\\user.sl2", true},  // cut to 8 characters, case-blind
      {"X:\\USERDATA\\USER.SL2X", true},  // the extension cut to 3
      {"Y:\\USERDATA\\USER.SL2", false},  // a drive with no mapping
      {"X:\\USERDATA\\MISSING.SL2", false},
      {"X:\\USERDATA", false},  // a folder is not a file
  };
  for (const Case& c : cases) EXPECT_EQ(dos_.FindFile(Text(c.path), &size), c.found) << c.path;
  DosHandle h = 0;
  EXPECT_EQ(dos_.Open(Text("Y:\\USER.SL2"), kOpenReadWriteDenyNone, &h), dos_error::kPathNotFound);
}

TEST_F(WinDosFiles, AHostPathWithoutADriveKeepsALongNameThatIsThere) {
  CreateDirectoryW(Wide(L"BBS-NODE1").c_str(), nullptr);
  WriteWide(Wide(L"BBS-NODE1\\CONFIG.SL2"), "c");
  // A path without a drive is a host path, here relative to the current folder.
  wchar_t before[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, before);
  SetCurrentDirectoryW(dir_.path().c_str());
  std::wstring mapped;
  EXPECT_EQ(win::MapDosPath(Text("BBS-NODE1\\CONFIG.SL2"), &mapped), 0u);
  EXPECT_EQ(mapped, L"BBS-NODE1\\CONFIG.SL2");
  // A name that is not there as written is taken as DOS takes it.
  CreateDirectoryW(Wide(L"MESSAGES").c_str(), nullptr);
  EXPECT_EQ(win::MapDosPath(Text("MESSAGES.LONG\\A.MBR"), &mapped), 0u);
  EXPECT_EQ(mapped, L"MESSAGES.LON\\A.MBR");
  EXPECT_EQ(win::MapDosPath(Text("MESSAGES1\\A.MBR"), &mapped), 0u);
  EXPECT_EQ(mapped, L"MESSAGES\\A.MBR");
  // A file being made keeps its last name as given, as on the Linux host.
  EXPECT_EQ(win::MapDosPath(Text("MESSAGES1\\NEWFILE1.SL2"), &mapped, win::LastName::kMayBeNew),
            0u);
  EXPECT_EQ(mapped, L"MESSAGES\\NEWFILE1.SL2");
  SetCurrentDirectoryW(before);
}

TEST_F(WinDosFiles, DeviceNamesAreNotFiles) {
  DosHandle h = 0;
  EXPECT_EQ(dos_.Open(Text("NUL"), kOpenReadWriteDenyNone, &h), dos_error::kFileNotFound);
}

TEST_F(WinDosFiles, SharingModesAndLocksRefuseOtherHandlesWithRetriedNumbers) {
  WriteWide(Wide(L"USER.SL2"), std::string(64, 'u'));
  DosHandle exclusive = 0, other = 0, first = 0, second = 0;
  // Deny write (20h) refuses a later read-write open: 32 from Windows, 5 for DOS.
  ASSERT_EQ(dos_.Open(Text("X:\\USER.SL2"), 0x22, &exclusive), 0);
  EXPECT_EQ(dos_.Open(Text("X:\\USER.SL2"), kOpenReadWriteDenyNone, &other),
            dos_error::kAccessDenied);
  dos_.Close(exclusive);
  ASSERT_EQ(dos_.Open(Text("X:\\USER.SL2"), kOpenReadWriteDenyNone, &first), 0);
  ASSERT_EQ(dos_.Open(Text("X:\\USER.SL2"), kOpenReadWriteDenyNone, &second), 0);
  ASSERT_EQ(dos_.LockRegion(0, first, 0, 12), 0);
  EXPECT_EQ(dos_.LockRegion(0, second, 0, 12), dos_error::kLockViolation);
  IoStatus waited = 0;
  ASSERT_TRUE(dos_.WaitForRegion(second, 0, 12, 2, &waited));
  EXPECT_EQ(waited, dos_error::kLockViolation);  // held to the end of the wait
  EXPECT_EQ(dos_.LockRegion(1, first, 0, 12), 0);
  EXPECT_EQ(dos_.LockRegion(1, first, 0, 12), dos_error::kLockViolation);  // not locked
  ASSERT_TRUE(dos_.WaitForRegion(second, 0, 12, 2, &waited));
  EXPECT_EQ(waited, 0);  // free: the wait took it
  EXPECT_EQ(dos_.LockRegion(0, first, 0, 12), dos_error::kLockViolation);
  dos_.Close(second);  // closing the handle gives its lock back
  EXPECT_EQ(dos_.LockRegion(0, first, 0, 12), 0);
  dos_.Close(first);
}

TEST_F(WinDosFiles, ReadsWritesAndSizesAtPositions) {
  DosHandle h = 0;
  ASSERT_EQ(dos_.Create(Text("X:\\NEW.SL2"), &h), 0);
  const uint8_t bytes[] = {1, 2, 3};
  uint16_t moved = 0;
  EXPECT_EQ(dos_.WriteAt(h, 10, bytes, 3, &moved), 0);
  EXPECT_EQ(moved, 3);
  int32_t size = 0;
  EXPECT_EQ(dos_.FileSize(h, &size), 0);
  EXPECT_EQ(size, 13);
  uint8_t got[8] = {};
  EXPECT_EQ(dos_.ReadAt(h, 11, got, 8, &moved), 0);
  EXPECT_EQ(moved, 2);  // short at the end: no error, fewer bytes
  EXPECT_EQ(dos_.ReadAt(h, 40, got, 8, &moved), 0);
  EXPECT_EQ(moved, 0);
  EXPECT_EQ(dos_.Commit(h), 0);
  EXPECT_EQ(dos_.Close(h), 0);
  EXPECT_EQ(dos_.Close(h), dos_error::kInvalidHandle);
  EXPECT_EQ(dos_.ReadAt(h, 0, got, 1, &moved), dos_error::kInvalidHandle);
}

TEST(WinDos, TheEnvironmentInTheBbsCodePage) {
  SetEnvironmentVariableW(L"ZOZUD", L"C:\\CAF\u00c9");
  WinDos dos;
  Text value;
  ASSERT_TRUE(dos.GetEnvironment("ZOZUD", &value));
  const uint8_t want[] = {'C', ':', '\\', 'C', 'A', 'F', 0x90};
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(value.Bytes()), value.Length()),
            std::string(reinterpret_cast<const char*>(want), sizeof want));
  SetEnvironmentVariableW(L"ZOZUD", nullptr);
  EXPECT_FALSE(dos.GetEnvironment("ZOZUD", &value));
}

}  // namespace
}  // namespace qb

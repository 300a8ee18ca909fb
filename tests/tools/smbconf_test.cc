// Reading a Samba configuration for the shares that hold a BBS, and the check that
// warns of a share that lets clients cache the files or skip the locks.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "tests/support/test_support.h"
#include "tools/tool_smbconf.h"

namespace qb::tool {
namespace {

using qb::testing::TempDir;

const std::vector<std::string> kFiles = {"USER.SL2", "GENERAL.MBR"};
const char kSafe[] = " oplocks = no\n level2 oplocks = no\n";

std::vector<std::string> KindsOf(const SmbShare& share) {
  std::vector<std::string> kinds;
  for (const SmbRisk& r : RisksOf(share, kFiles)) kinds.push_back(r.kind);
  return kinds;
}

const SmbShare* Find(const SmbConf& conf, const std::string& name) {
  for (const SmbShare& s : conf.shares) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

TEST(SmbConf, SettingsAndRisksOfAShare) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> risks;  // of share [bbs]
    std::string note;                // a note that must be there ("" none at all)
  } cases[] = {
      {"Samba's defaults cache the files", "[bbs]\n path = /srv/bbs\n", {"smb-oplocks"}, ""},
      {"oplocks off in the share", std::string("[bbs]\n path = /srv/bbs\n") + kSafe, {}, ""},
      {"[global] sets the default",
       std::string("[global]\n") + kSafe + "[bbs]\n path = /b\n",
       {},
       ""},
      {"the share overrides [global]",
       std::string("[global]\n") + kSafe + "[bbs]\n path = /b\n oplocks = yes\n",
       {"smb-oplocks"},
       ""},
      {"[global] after a share leaves it as it was",
       "[bbs]\n path = /b\n[global]\n oplocks = no\n",
       {"smb-oplocks"},
       ""},
      {"names are case-blind and blank-blind",
       "[BBS]\n path = /b\n OpLocks = No\n POSIXLOCKING = no\n",
       {"smb-posix-locking"},
       ""},
      {"directory is path", "[bbs]\n directory = /b\n oplocks = no\n", {}, ""},
      {"oplock is no setting: Samba ignores it",
       "[bbs]\n path = /b\n oplock = no\n",
       {"smb-oplocks"},
       "knows no setting \"oplock\""},
      {"block size speaks of no lock",
       std::string("[bbs]\n path = /b\n block size = 4096\n") + kSafe,
       {},
       ""},
      {"nor is level2_oplocks",
       "[bbs]\n path = /b\n oplocks = no\n level2_oplocks = no\n",
       {},
       "\"level2_oplocks\""},
      {"a value that is no yes or no keeps the one before",
       "[bbs]\n path = /b\n oplocks = no\n oplocks = perhaps\n",
       {},
       "is not a yes or no"},
      {"the last value wins",
       "[bbs]\n path = /b\n oplocks = no\n oplocks = yes\n",
       {"smb-oplocks"},
       ""},
      {"a line goes on after a backslash", "[bbs]\n path = /b\n oplocks = \\\n   no\n", {}, ""},
      {"comments", "# oplocks = no\n[bbs]\n path = /b\n ; oplocks = no\n", {"smb-oplocks"}, ""},
      {"veto oplock files for every BBS file",
       "[bbs]\n path = /b\n veto oplock files = /*.sl2/*.MBR/\n",
       {},
       ""},
      {"veto oplock files for some only",
       "[bbs]\n path = /b\n veto oplock files = /USER.SL?/\n",
       {"smb-oplocks"},
       ""},
      {"locks that never reach the kernel",
       std::string("[bbs]\n path = /b\n posix locking = no\n") + kSafe,
       {"smb-posix-locking"},
       ""},
      {"no locking at all",
       std::string("[bbs]\n path = /b\n locking = no\n") + kSafe,
       {"smb-locking"},
       ""},
      {"strict locking off",
       std::string("[bbs]\n path = /b\n strict locking = no\n") + kSafe,
       {"smb-strict-locking"},
       ""},
      {"strict locking auto",
       std::string("[bbs]\n path = /b\n strict locking = auto\n") + kSafe,
       {},
       ""},
      {"fake oplocks",
       std::string("[bbs]\n path = /b\n fake oplocks = yes\n") + kSafe,
       {"smb-fake-oplocks"},
       ""},
      {"kernel oplocks alone is not enough",
       "[bbs]\n path = /b\n kernel oplocks = yes\n",
       {"smb-oplocks"},
       ""},
      {"copy takes another share's settings",
       std::string("[base]\n") + kSafe + "[bbs]\n copy = base\n path = /b\n",
       {},
       ""},
      {"copy of a share not there",
       "[bbs]\n copy = nothing\n path = /b\n",
       {"smb-oplocks"},
       "names no share"},
      {"an include is read in place", "[bbs]\n path = /b\n include = /etc/bbs-safe.conf\n", {}, ""},
      {"an include that depends on the client is not followed",
       "[bbs]\n path = /b\n include = /etc/%m.conf\n",
       {"smb-oplocks"},
       "is not followed"},
      {"an include that cannot be read",
       "[bbs]\n path = /b\n include = /etc/none.conf\n",
       {"smb-oplocks"},
       "cannot be read"},
      {"an include of itself ends",
       "[bbs]\n path = /b\n include = /etc/loop.conf\n",
       {"smb-oplocks"},
       "nested too deep"},
      {"the registry is not read",
       "[global]\n config backend = registry\n[bbs]\n path = /b\n",
       {"smb-oplocks"},
       "is not followed"},
  };
  const std::map<std::string, std::string> includes = {
      {"/etc/bbs-safe.conf", kSafe}, {"/etc/loop.conf", "include = /etc/loop.conf\n"}};
  auto read = [&](const std::string& path, std::string* text) {
    auto it = includes.find(path);
    if (it == includes.end()) return false;
    *text = it->second;
    return true;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const SmbConf conf = ParseSmbConf(c.text, "smb.conf", read);
    const SmbShare* share = Find(conf, "bbs");
    if (share == nullptr) share = Find(conf, "BBS");
    ASSERT_NE(share, nullptr);
    EXPECT_FALSE(share->Setting("path").empty());
    EXPECT_EQ(KindsOf(*share), c.risks);
    std::string notes;
    for (auto& n : conf.notes) notes += n + "\n";
    if (c.note.empty()) {
      EXPECT_EQ(notes, "");
    } else {
      EXPECT_NE(notes.find(c.note), std::string::npos) << notes;
    }
  }
}

// The warning names the setting, its value and the files a client may cache.
TEST(SmbConf, TheWarningNamesTheSettingAndTheFiles) {
  const SmbConf conf = ParseSmbConf("[bbs]\n path = /b\n veto oplock files = /*.MBR/\n", "x", {});
  const std::vector<SmbRisk> risks = RisksOf(conf.shares.at(0), kFiles);
  ASSERT_EQ(risks.size(), 1u);
  EXPECT_NE(risks[0].message.find("oplocks = yes (Samba's default)"), std::string::npos);
  EXPECT_NE(risks[0].message.find("USER.SL2"), std::string::npos);
  EXPECT_EQ(risks[0].message.find("GENERAL.MBR"), std::string::npos);
}

TEST(SmbConf, ASharesFolderHoldsWhatLiesBelowIt) {
  TempDir dir;
  std::filesystem::create_directories(dir / "bbs/DATA");
  std::filesystem::create_directories(dir / "bbs2");
  auto share = [](const std::string& path) { return SmbShare{"s", {{"path", path}}}; };
  const std::string data = std::filesystem::canonical(dir / "bbs/DATA").string();
  const std::string other = std::filesystem::canonical(dir / "bbs2").string();
  EXPECT_TRUE(ShareHolds(share(dir / "bbs"), data));
  EXPECT_TRUE(ShareHolds(share(dir / "bbs/"), data));
  EXPECT_TRUE(ShareHolds(share(dir / "bbs/DATA"), data));
  EXPECT_TRUE(ShareHolds(share("/"), data));
  EXPECT_FALSE(ShareHolds(share(dir / "bbs"), other));  // a name that only begins alike
  EXPECT_FALSE(ShareHolds(share(dir / "bbs/DATA/X"), data));
  EXPECT_FALSE(ShareHolds(share("/home/%U"), data));  // depends on who connects
  EXPECT_FALSE(ShareHolds(SmbShare{"s", {}}, data));
}

// quillbar-tool check with a configuration: a share over the BBS set up wrongly is
// a warning naming the setting; one set up as the README asks, and a share that
// holds other files, are not.
TEST(SmbConf, CheckWarnsOfAShareOverTheBbs) {
  TempDir dir;
  const std::string tool = qb::testing::BinaryDir() + "/quillbar-tool";
  ASSERT_EQ(qb::testing::RunProcess(tool, {"demo", dir / "bbs"}, "").exitCode, 0);
  std::filesystem::create_directories(dir / "other");
  struct Case {
    std::string conf;
    int exitCode;
    std::vector<std::string> kinds;
  } cases[] = {
      {"[bbs]\n path = " + dir / "bbs" + "\n posix locking = no\n",
       1,
       {"smb-posix-locking", "smb-oplocks"}},
      {"[all]\n path = " + dir.path() + "\n oplocks = no\n strict locking = no\n",
       1,
       {"smb-strict-locking"}},
      {"[bbs]\n path = " + dir / "bbs" + "\n oplocks = no\n level2 oplocks = no\n", 0, {}},
      {"[other]\n path = " + dir / "other" + "\n", 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conf);
    qb::testing::WriteHostFile(dir / "smb.conf",
                               std::vector<uint8_t>(c.conf.begin(), c.conf.end()));
    const qb::testing::ProcessResult r = qb::testing::RunProcess(
        tool, {"check", "--json", "--smb-conf", dir / "smb.conf", dir / "bbs"}, "");
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out;
    const nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_TRUE(j.is_object()) << r.out;
    std::vector<std::string> kinds;
    for (const auto& f : j["findings"]) {
      if (f["severity"] == "warning") kinds.push_back(f["kind"]);
    }
    EXPECT_EQ(kinds, c.kinds) << r.out;
  }
  // Without one named, the default is read only when it is there; --no-smb-conf
  // reads none.
  const qb::testing::ProcessResult none =
      qb::testing::RunProcess(tool, {"check", "--no-smb-conf", dir / "bbs"}, "");
  EXPECT_EQ(none.exitCode, 0) << none.out;
  const qb::testing::ProcessResult missing =
      qb::testing::RunProcess(tool, {"check", "--smb-conf", dir / "none.conf", dir / "bbs"}, "");
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_NE(missing.out.find("cannot read the Samba configuration"), std::string::npos);
}

}  // namespace
}  // namespace qb::tool

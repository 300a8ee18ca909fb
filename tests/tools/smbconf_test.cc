// Reading a Samba configuration for the shares that hold a BBS, and the check that
// warns of a share that lets clients cache the files or skip the locks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/support/test_support.h"
#include "tools/commands/smb_conf.h"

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

std::string Replaced(std::string text, const std::string& what, const std::string& with) {
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += with.size()) {
    text.replace(at, what.size(), with);
  }
  return text;
}

constexpr const char kTestparm[] = "/usr/bin/testparm";

// What Samba's own reader makes of a configuration: whether it loads, and each
// section's settings (by SmbKey) as it shows them: a share shows only what differs
// from [global], and [global] what differs from Samba's defaults.
struct Loaded {
  bool ok = false;
  std::string out;
  std::map<std::string, std::map<std::string, std::string>> shares;  // by lower-case name
};
Loaded Testparm(const std::string& file) {
  Loaded l;
  const qb::testing::ProcessResult r = qb::testing::RunProcess(kTestparm, {"-s", file}, "");
  l.out = r.out + r.err;
  l.ok = r.exitCode == 0 && r.err.find("Loaded services file OK.") != std::string::npos;
  std::map<std::string, std::string>* share = nullptr;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("[")) {
      std::string name = line.substr(1, line.find(']') - 1);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      share = &l.shares[name];
    } else if (share != nullptr && line.find(" = ") != std::string::npos) {
      const size_t eq = line.find(" = ");
      (*share)[SmbKey(line.substr(0, eq))] = line.substr(eq + 3);
    }
  }
  return l;
}

// A setting the check reads, as Samba shows it (Yes, No, Auto; its default when
// unset).
std::string AsSambaShows(const std::string& key, const std::string& value) {
  static const std::map<std::string, std::string> defaults = {{"path", ""},
                                                              {"oplocks", "Yes"},
                                                              {"level2oplocks", "Yes"},
                                                              {"kerneloplocks", "No"},
                                                              {"fakeoplocks", "No"},
                                                              {"locking", "Yes"},
                                                              {"posixlocking", "Yes"},
                                                              {"strictlocking", "Auto"},
                                                              {"vetooplockfiles", ""},
                                                              {"available", "Yes"}};
  if (value.empty()) return defaults.at(key);
  std::string v = SmbKey(value);  // Samba reads a yes or no without blanks or case
  if (defaults.at(key) == "Yes" || defaults.at(key) == "No" || key == "strictlocking") {
    if (v == "yes" || v == "true" || v == "on" || v == "1") return "Yes";
    if (v == "no" || v == "false" || v == "off" || v == "0") return "No";
    if (v == "auto") return "Auto";
  }
  return value;
}

// A configuration read as Samba reads it, row by row; where Samba's own testparm
// is installed, every row is read by it too, and both must agree on whether the
// configuration loads and on the settings of [bbs].  "@" stands for a folder of
// include files.
TEST(SmbConf, SettingsAndRisksOfAShare) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> risks;  // of share [bbs]
    std::string note;                // a note that must be there ("" none at all)
    std::string refused;             // why smbd will not load it ("" it loads)
    std::string path = "/b";         // the folder [bbs] gives ("" none known)
  } cases[] = {
      {"Samba's defaults cache the files", "[bbs]\n path = /b\n", {"smb-oplocks"}, "", ""},
      {"oplocks off in the share", std::string("[bbs]\n path = /b\n") + kSafe, {}, "", ""},
      {"[global] sets the default",
       std::string("[global]\n") + kSafe + "[bbs]\n path = /b\n",
       {},
       "",
       ""},
      {"the share overrides [global]",
       std::string("[global]\n") + kSafe + "[bbs]\n path = /b\n oplocks = yes\n",
       {"smb-oplocks"},
       "",
       ""},
      {"[global] after a share leaves it as it was",
       "[bbs]\n path = /b\n[global]\n oplocks = no\n",
       {"smb-oplocks"},
       "",
       ""},
      {"settings before any section are [global]'s",
       std::string(kSafe) + "[bbs]\n path = /b\n",
       {},
       "",
       ""},
      {"names are case-blind and blank-blind",
       "[BBS]\n path = /b\n OpLocks = No\n POSIXLOCKING = no\n",
       {"smb-posix-locking"},
       "",
       ""},
      {"a section named again goes on",
       "[bbs]\n path = /b\n[x]\n[BBS]\n oplocks = no\n",
       {},
       "",
       ""},
      {"directory is path", "[bbs]\n directory = /b\n oplocks = no\n", {}, "", ""},
      {"oplock is no setting: Samba ignores it",
       "[bbs]\n path = /b\n oplock = no\n",
       {"smb-oplocks"},
       "knows no setting \"oplock\"",
       ""},
      {"block size speaks of no lock",
       std::string("[bbs]\n path = /b\n block size = 4096\n") + kSafe,
       {},
       "",
       ""},
      {"nor is level2_oplocks",
       "[bbs]\n path = /b\n oplocks = no\n level2_oplocks = no\n",
       {},
       "\"level2_oplocks\"",
       ""},
      {"the last value wins",
       "[bbs]\n path = /b\n oplocks = no\n oplocks = yes\n",
       {"smb-oplocks"},
       "",
       ""},
      {"booleans of every spelling",
       "[bbs]\n path = /b\n oplocks = OFF\n level2 oplocks = 0\n posix locking = True\n",
       {},
       "",
       ""},
      // Values Samba refuses, and with them the whole file.
      {"a value that is no yes or no",
       "[bbs]\n path = /b\n oplocks = no\n oplocks = nope\n",
       {},
       "",
       "smb.conf:4: oplocks = nope is not a yes or no"},
      {"a comment after a value is part of it",
       "[bbs]\n path = /b\n oplocks = no ; no caching\n",
       {"smb-oplocks"},
       "",
       "oplocks = no ; no caching is not a yes or no"},
      {"a # after a value too",
       "[bbs]\n path = /b\n oplocks = no # no caching\n",
       {"smb-oplocks"},
       "",
       "is not a yes or no"},
      {"an empty boolean", "[bbs]\n path = /b\n oplocks =\n", {"smb-oplocks"}, "", "oplocks = "},
      {"any boolean Samba has",
       std::string("[bbs]\n path = /b\n guest ok = y\n") + kSafe,
       {},
       "",
       "guest ok = y is not a yes or no"},
      {"strict locking takes no off",
       std::string("[bbs]\n path = /b\n strict locking = off\n") + kSafe,
       {},
       "",
       "is not yes, no or auto"},
      {"a protocol with a comment after it",
       "[global]\n server min protocol = NT1    ; DOS nodes\n[bbs]\n path = /b\n" +
           std::string(kSafe),
       {},
       "",
       // Shown as Samba reads it: a run of blanks is one.
       "smb.conf:2: server min protocol = NT1 ; DOS nodes names no protocol"},
      {"a [global] setting in a share is ignored, whatever its value",
       std::string("[bbs]\n path = /b\n smb2 leases = nope\n min protocol = NT1 ; x\n") + kSafe,
       {},
       "is a [global] setting",
       ""},
      {"but refused in [global]",
       std::string("[global]\n smb2 leases = nope\n[bbs]\n path = /b\n") + kSafe,
       {},
       "",
       "smb2 leases = nope is not a yes or no"},
      {"a protocol Samba knows",
       "[global]\n server min protocol = nt1\n[bbs]\n path = /b\n" + std::string(kSafe),
       {},
       "",
       ""},
      {"a section without its bracket",
       std::string("[bbs]\n path = /b\n") + kSafe + "[other\n",
       {},
       "",
       "smb.conf:5: the section [other has no ]"},
      {"a setting without a name",
       std::string("[bbs]\n path = /b\n = no\n") + kSafe,
       {},
       "",
       "a setting has no name"},
      {"what follows a section's bracket is ignored",
       std::string("[bbs] ; the BBS\n path = /b\n") + kSafe,
       {},
       "",
       ""},
      // Lines.
      {"a line goes on after a backslash", "[bbs]\n path = /b\n oplocks = \\\n   no\n", {}, "", ""},
      {"no blank at the join, none in the value",
       "[bbs]\n path = /b\\\nbs\n oplocks = no\n",
       {},
       "",
       "",
       "/bbs"},
      {"blanks at the join are one",
       "[bbs]\n path = /b  \\\n  bs\n oplocks = no\n",
       {},
       "",
       "",
       "/b bs"},
      {"comments", "# oplocks = no\n[bbs]\n path = /b\n ; oplocks = no\n", {"smb-oplocks"}, "", ""},
      {"a comment ending in a backslash goes on no further",
       "[bbs]\n path = /b\n# caching off: \\\n oplocks = no\n;\\\n level2 oplocks = no\n",
       {},
       "",
       ""},
      {"a line going on takes a # as text",
       "[bbs]\n path = /b\n oplocks = \\\n# no\n",
       {"smb-oplocks"},
       "",
       "oplocks = # no is not a yes or no"},
      {"carriage returns are dropped",
       "[bbs]\r\n path = /b\r\n oplocks = no\r\n level2 oplocks = no\r\n",
       {},
       "",
       ""},
      {"a line that is no setting is ignored",
       std::string("[bbs]\n path = /b\n oplocks off\n") + kSafe,
       {},
       "not a setting",
       ""},
      // The folder.
      {"quotes around the path come off",
       std::string("[bbs]\n path = \"/b\"\n") + kSafe,
       {},
       "",
       ""},
      {"a quote inside keeps them all",
       std::string("[bbs]\n path = \"/b\"c\"\n") + kSafe,
       {},
       "is relative: it is read from /",
       "",
       "\"/b\"c\""},
      {"%S is the share's name",
       std::string("[bbs]\n path = /srv/%S\n") + kSafe,
       {},
       "",
       "",
       "/srv/bbs"},
      {"%P is empty in the share's own path",
       std::string("[bbs]\n path = /b%P\n") + kSafe,
       {},
       "",
       ""},
      {"a path that depends on the client is not followed",
       "[bbs]\n path = /home/%U\n",
       {"smb-oplocks"},
       "%U depends on the client",
       "",
       ""},
      // copy.
      {"copy takes another share's settings",
       std::string("[base]\n") + kSafe + "[bbs]\n copy = base\n path = /b\n",
       {},
       "",
       ""},
      {"copy keeps what the share set before it",
       "[base]\n path = /base\n oplocks = no\n level2 oplocks = no\n"
       "[bbs]\n path = /b\n oplocks = yes\n copy = base\n",
       {"smb-oplocks"},
       "",
       ""},
      {"copy takes what the copied share took from [global]",
       "[base]\n path = /b\n[global]\n oplocks = no\n[bbs]\n copy = base\n",
       {"smb-oplocks"},
       "",
       ""},
      {"copy of a share not there",
       "[bbs]\n copy = nothing\n path = /b\n",
       {"smb-oplocks"},
       "",
       "copy = nothing names no share before it"},
      {"copy of the share itself",
       std::string("[bbs]\n path = /b\n copy = BBS\n") + kSafe,
       {},
       "",
       "names the share itself"},
      // include.
      {"an include is read in place", "[bbs]\n path = /b\n include = @/safe.conf\n", {}, "", ""},
      {"an include that depends on the client is not followed",
       "[bbs]\n path = /b\n include = @/%m.conf\n",
       {"smb-oplocks"},
       "is not followed",
       ""},
      {"an include that cannot be read",
       "[bbs]\n path = /b\n include = @/none.conf\n",
       {"smb-oplocks"},
       "cannot be read",
       ""},
      {"an include of itself",
       "[bbs]\n path = /b\n include = @/loop.conf\n",
       {"smb-oplocks"},
       "",
       "nests includes deeper than 100"},
      // Names of sections and values as Samba keeps them.
      {"a copy names a section with inner blanks as Samba keeps it",
       "[Bbs  Share]\n path = /s\n[bbs]\n copy = Bbs  Share\n",
       {"smb-oplocks"},
       "",
       "",
       "/s"},
      {"a section with outer blanks is not the share a copy names without them",
       "[ BASE ]\n path = /x\n[bbs]\n path = /b\n copy = BASE\n",
       {"smb-oplocks"},
       "",
       "copy = BASE names no share before it"},
      {"a section with outer blanks is a share of its own",
       std::string("[bbs]\n path = /b\n") + kSafe + "[ bbs ]\n oplocks = yes\n",
       {},
       "",
       ""},
      {"blanks inside a yes or no are no part of it",
       std::string("[bbs]\n path = /b\n locking = n o\n strict locking = a uto\n") + kSafe,
       {"smb-locking"},
       "",
       ""},
      {"a yes or no split by a continuation line",
       std::string("[bbs]\n path = /b\n locking = n\\\n o\n") + kSafe,
       {"smb-locking"},
       "",
       ""},
      {"a share whose first block has no path is unavailable",
       "[bbs]\n comment = first\n[bbs]\n path = /b\n",
       {"smb-oplocks"},
       "",
       ""},
      {"the registry is not read",
       "[global]\n config backend = registry\n[bbs]\n path = /b\n",
       {"smb-oplocks"},
       "is not followed",
       ""},
  };
  TempDir dir;
  const std::string at = dir.path();
  for (const auto& [name, text] : std::map<std::string, std::string>{
           {"safe.conf", kSafe}, {"loop.conf", "include = " + at + "/loop.conf\n"}}) {
    qb::testing::WriteHostFile(dir / name, std::vector<uint8_t>(text.begin(), text.end()));
  }
  auto read = [](const std::string& path, std::string* text) {
    if (!qb::testing::HostFileExists(path)) return false;
    const std::vector<uint8_t> bytes = qb::testing::ReadHostFile(path);
    text->assign(bytes.begin(), bytes.end());
    return true;
  };
  const bool testparm = access(kTestparm, X_OK) == 0;
  if (!testparm) {
    std::printf(
        "[ skipped  ] the comparison with Samba's own reading: %s is not installed "
        "(scripts/install-deps installs samba)\n",
        kTestparm);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = Replaced(c.text, "@", at);
    const SmbConf conf = ParseSmbConf(text, "smb.conf", read);
    const SmbShare* share = Find(conf, "bbs");
    if (share == nullptr) share = Find(conf, "BBS");
    ASSERT_NE(share, nullptr);
    EXPECT_FALSE(share->Setting("path").empty());
    EXPECT_EQ(SharePath(*share), c.path);
    EXPECT_EQ(KindsOf(*share), c.risks);
    std::string notes, refused;
    for (auto& n : conf.notes) notes += n + "\n";
    for (auto& r : conf.refused) refused += r + "\n";
    if (c.note.empty()) {
      EXPECT_EQ(notes, "");
    } else {
      EXPECT_NE(notes.find(c.note), std::string::npos) << notes;
    }
    if (c.refused.empty()) {
      EXPECT_EQ(refused, "");
    } else {
      EXPECT_NE(refused.find(c.refused), std::string::npos) << refused;
      EXPECT_NE(refused.find("smbd will not load"), std::string::npos) << refused;
    }
    if (!testparm) continue;
    // Samba's own reading, its state kept in the test's folder.
    const std::string file = dir / "testparm.conf";
    const std::string withState = "[global]\n state directory = " + at +
                                  "\n lock directory = " + at + "\n cache directory = " + at +
                                  "\n private dir = " + at + "\n" + text;
    qb::testing::WriteHostFile(file, std::vector<uint8_t>(withState.begin(), withState.end()));
    Loaded samba = Testparm(file);
    EXPECT_EQ(samba.ok, conf.refused.empty()) << samba.out;
    auto theirs = samba.shares.find("bbs");
    if (!samba.ok || theirs == samba.shares.end()) continue;  // the registry's shares
    const std::map<std::string, std::string>& global = samba.shares["global"];
    for (const char* key :
         {"path", "oplocks", "level2oplocks", "kerneloplocks", "fakeoplocks", "locking",
          "posixlocking", "strictlocking", "vetooplockfiles", "available"}) {
      auto own = theirs->second.find(key);
      auto fromGlobal = global.find(key);
      const std::string shown = own != theirs->second.end()  ? own->second
                                : fromGlobal != global.end() ? fromGlobal->second
                                                             : AsSambaShows(key, "");
      EXPECT_EQ(AsSambaShows(key, share->Setting(key)), shown) << key << "\n" << samba.out;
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
  // A relative path is smbd's, from the root: never from where check runs.
  const std::string cwd = std::filesystem::current_path().string();
  std::filesystem::current_path(dir.path());
  EXPECT_FALSE(ShareHolds(share("bbs"), data));
  EXPECT_TRUE(ShareHolds(share(dir.path().substr(1) + "/bbs"), data));
  std::filesystem::current_path(cwd);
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
      // A value smbd refuses is a warning of its own, whatever else is right.
      {"[bbs]\n path = \"" + dir / "bbs" + "\"\n oplocks = no ; off\n level2 oplocks = no\n",
       1,
       {"smb-conf-invalid", "smb-oplocks"}},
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
  // So is a missing file that QUILLBAR_SMB_CONF names.
  const qb::testing::ProcessResult missingByName = qb::testing::RunProcess(
      tool, {"check", "--json", dir / "bbs"}, "", {{"QUILLBAR_SMB_CONF", dir / "none.conf"}});
  EXPECT_EQ(missingByName.exitCode, 1) << missingByName.out;
  EXPECT_NE(missingByName.out.find("\"smb-conf-unread\""), std::string::npos) << missingByName.out;
}

}  // namespace
}  // namespace qb::tool

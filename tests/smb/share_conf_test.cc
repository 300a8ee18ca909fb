// The Samba configuration as the sysop writes it: the block the README asks for
// loads in Samba's own reader and starts smbd, and quillbar-tool check finds the
// share that smbd really serves the BBS from, however its path is written.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/smb/samba.h"
#include "tests/support/test_support.h"

namespace qb::smbtest {
namespace {

using qb::testing::TempDir;

constexpr const char kTestparm[] = "/usr/bin/testparm";

std::string Text(const std::vector<uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// The first ```ini block of the README's section on the file server, line by line.
std::vector<std::string> ReadmeBlock() {
  const std::string readme =
      Text(qb::testing::ReadHostFile(std::string(QB_SOURCE_DIR) + "/README.md"));
  const size_t section = readme.find("\n## The BBS on a file server\n");
  const size_t open = readme.find("\n```ini\n", section == std::string::npos ? 0 : section);
  const size_t close = readme.find("\n```\n", open + 1);
  if (section == std::string::npos || open == std::string::npos || close == std::string::npos) {
    return {};
  }
  std::vector<std::string> lines;
  std::istringstream in(readme.substr(open + 8, close - open - 7));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string Trimmed(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t");
  return a == std::string::npos ? "" : s.substr(a, s.find_last_not_of(" \t") - a + 1);
}

// The kinds of check's warnings about the Samba configuration.
std::vector<std::string> SmbWarnings(const std::string& conf, const std::string& bbs) {
  const qb::testing::ProcessResult r =
      qb::testing::RunProcess(qb::testing::BinaryDir() + "/quillbar-tool",
                              {"check", "--json", "--smb-conf", conf, bbs}, "");
  const nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
  std::vector<std::string> kinds;
  if (!j.is_object()) return {r.out + r.err};
  for (const auto& f : j["findings"]) {
    const std::string kind = f["kind"];
    if (f["severity"] == "warning" && kind.starts_with("smb-")) kinds.push_back(kind);
  }
  return kinds;
}

// The README's block, as written, loads in testparm; smbd starts with its settings
// and lets a DOS node's protocol in without an oplock on the BBS files; check finds
// nothing wrong with it.
TEST(ShareConf, TheReadmesBlockLoadsAndStartsSmbd) {
  const std::vector<std::string> block = ReadmeBlock();
  ASSERT_FALSE(block.empty()) << "no ```ini block in the README's section on the file server";
  TempDir dir;
  std::string text;
  for (const std::string& line : block) text += line + "\n";
  qb::testing::WriteHostFile(dir / "readme.conf", std::vector<uint8_t>(text.begin(), text.end()));
  if (access(kTestparm, X_OK) != 0) {
    GTEST_SKIP() << kTestparm << " is not installed (scripts/install-deps installs samba)";
  }
  const qb::testing::ProcessResult loaded =
      qb::testing::RunProcess(kTestparm, {"-s", dir / "readme.conf"}, "");
  EXPECT_EQ(loaded.exitCode, 0) << loaded.err;
  EXPECT_NE(loaded.err.find("Loaded services file OK."), std::string::npos) << loaded.err;
  EXPECT_EQ(loaded.err.find("Ignoring"), std::string::npos) << loaded.err;

  const std::string missing = MissingPieces();
  if (!missing.empty()) GTEST_SKIP() << missing;
  // The block's [global] lines and its share's (but the path, which is the test's).
  std::vector<std::string> globals, share;
  std::vector<std::string>* section = nullptr;
  for (const std::string& raw : block) {
    const std::string line = Trimmed(raw);
    if (line == "[global]") {
      section = &globals;
    } else if (line.starts_with("[")) {
      section = &share;
    } else if (section != nullptr && !line.empty() && !line.starts_with("path")) {
      section->push_back(line);
    }
  }
  ASSERT_FALSE(share.empty());
  qb::testing::CopyTree(qb::testing::SampleBbsDir(), dir / "bbs");
  SambaServer server(dir / "samba", dir / "bbs", share, globals);
  ASSERT_TRUE(server.Ok());
  SmbNode node(server.port(), "NT1");
  ASSERT_TRUE(node.Ok()) << node.Errors();
  EXPECT_EQ(node.Ask("open DATA\\USER.SL2 batch"), "OK 1 0");
  EXPECT_EQ(SmbWarnings(dir / "samba/smb.conf", dir / "bbs"), std::vector<std::string>{});
}

// A path in quotes, or one made of the share's name, is the folder smbd serves:
// the node gets a batch oplock on USER.SL2 there under Samba's defaults, and check
// warns of it.
TEST(ShareConf, CheckFindsTheFolderSmbdServes) {
  const std::string missing = MissingPieces();
  if (!missing.empty()) GTEST_SKIP() << missing;
  TempDir dir;
  qb::testing::CopyTree(qb::testing::SampleBbsDir(), dir / "bbs");
  // The share is named bbs.
  for (const std::string& path : {"\"" + dir / "bbs" + "\"", dir / "%S"}) {
    SCOPED_TRACE(path);
    SambaServer server(dir / "samba", dir / "bbs", {"path = " + path});
    ASSERT_TRUE(server.Ok());
    SmbNode node(server.port(), "SMB2");
    ASSERT_TRUE(node.Ok()) << node.Errors();
    EXPECT_EQ(node.Ask("open DATA\\USER.SL2 batch"), "OK 1 9");
    EXPECT_EQ(SmbWarnings(dir / "samba/smb.conf", dir / "bbs"),
              std::vector<std::string>{"smb-oplocks"});
  }
}

}  // namespace
}  // namespace qb::smbtest

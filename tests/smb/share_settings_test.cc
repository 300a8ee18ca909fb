// What the share's settings change for a BBS whose nodes reach the files over SMB
// while the utility changes them on the server: the cache a client may keep under
// an oplock, whether the nodes' locks reach the server's kernel, whether locked
// bytes are guarded against reads and writes, and which protocol DOS clients can
// speak.  Each setting the README asks of a sysop is shown here.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/smb/samba.h"
#include "tests/support/test_support.h"

namespace qb::smbtest {
namespace {

using qb::testing::TempDir;
using Clock = std::chrono::steady_clock;

const std::map<std::string, std::string> kNoZozud = {{"ZOZUD", ""}};
// ALICE COOPER's access attributes: record 3 of USER.SL2, offset 202.
const char kAttributes[] = "read 1 738 16";
const char kLevel1[] = "OK 101112131415161718191a1b1c1d1e1f";
const char kLevel3[] = "OK 303132333435363738393a3b3c3d3e3f";

class ShareSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string missing = MissingPieces();
    if (!missing.empty()) GTEST_SKIP() << missing;
  }
  // A fresh sample BBS on a fresh server with these settings.
  std::unique_ptr<SambaServer> Serve(const std::vector<std::string>& share,
                                     const std::vector<std::string>& globals = {}) {
    server_.reset();
    dir_ = std::make_unique<TempDir>();
    qb::testing::CopyTree(qb::testing::SampleBbsDir(), Share());
    return std::make_unique<SambaServer>(*dir_ / "samba", Share(), share, globals);
  }
  std::string Share() const { return *dir_ / "share"; }

  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<SambaServer> server_;
};

// A node opens USER.SL2 asking for a batch oplock or an SMB2 lease, reads ALICE
// COOPER's record (keeping it, as a client may while its oplock or lease lets it),
// and the utility validates her on the server meanwhile.  What does the node read
// next?
TEST_F(ShareSettings, WhatANodeReadsAfterALocalChangeUnderEachOplockSetting) {
  const std::vector<std::string> off = {"oplocks = no", "level2 oplocks = no"};
  struct Case {
    const char* name;
    std::vector<std::string> settings;
    const char* dialect;
    const char* ask;  // "batch" or "lease"
    // "9" a batch oplock, "lease 7" reads, handles and writes, "0" or "lease 0" nothing
    const char* granted;
    bool broken;  // broken when the utility opened the file
  } cases[] = {
      // Samba's own defaults: the oplock or lease is granted and never broken, since
      // the server does not see a change made beside it: the node reads its stale copy.
      {"defaults", {}, "SMB2", "batch", "9", false},
      {"defaults", {}, "NT1", "batch", "9", false},
      {"defaults", {}, "SMB2", "lease", "lease 7", false},
      {"level2 oplocks = no", {"level2 oplocks = no"}, "SMB2", "batch", "9", false},
      // A kernel lease behind the oplock: the utility's open breaks it, and Samba
      // breaks the node's oplock; Samba gives no SMB2 lease then.
      {"kernel oplocks = yes", {"kernel oplocks = yes"}, "SMB2", "batch", "9", true},
      {"kernel oplocks = yes", {"kernel oplocks = yes"}, "NT1", "batch", "9", true},
      {"kernel oplocks = yes", {"kernel oplocks = yes"}, "SMB2", "lease", "lease 0", false},
      // No oplock for the BBS files: nothing is kept, every read goes to the file.
      {"oplocks = no", off, "SMB2", "batch", "0", false},
      {"oplocks = no", off, "NT1", "batch", "0", false},
      {"oplocks = no", off, "SMB2", "lease", "0", false},
      {"veto oplock files",
       {"veto oplock files = /*.SL2/*.MBR/*.HDR/*.MSG/"},
       "SMB2",
       "batch",
       "0",
       false},
      {"veto oplock files",
       {"veto oplock files = /*.SL2/*.MBR/*.HDR/*.MSG/"},
       "SMB2",
       "lease",
       "0",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.dialect + " " + c.ask);
    server_ = Serve(c.settings, {"server min protocol = NT1"});
    ASSERT_TRUE(server_->Ok());
    SmbNode node(server_->port(), c.dialect);
    ASSERT_TRUE(node.Ok()) << node.Errors();
    const std::string opened = node.Ask(std::string("open DATA\\USER.SL2 ") + c.ask);
    EXPECT_EQ(opened, std::string("OK 1 ") + c.granted);
    const bool granted = std::string(c.granted) != "0" && std::string(c.granted) != "lease 0";
    ASSERT_EQ(node.Ask(kAttributes), kLevel1);

    qb::testing::ProcessResult run;
    const auto start = Clock::now();
    Clock::time_point finished;
    std::thread local([&] {
      run = qb::testing::RunQuillbar({"VALIDATE", "ALICE_COOPER", "3"}, Share(), kNoZozud);
      finished = Clock::now();
    });
    const std::string broke = node.Ask(c.broken ? "waitbreak 1 20" : "waitbreak 1 0.5");
    const auto told = Clock::now();
    local.join();
    const double seconds = std::chrono::duration<double>(finished - start).count();
    // How long after the utility had finished its change the node heard of it.
    const double late = std::chrono::duration<double, std::milli>(told - finished).count();
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(qb::testing::SplitCrLf(run.out),
              std::vector<std::string>{"User ALICE COOPER Validated to Access Level REGULAR."});
    EXPECT_EQ(broke != "OK NONE", c.broken) << broke;
    const std::string after = node.Ask(kAttributes);
    const bool stale = after == kLevel1;
    EXPECT_EQ(stale, granted && !c.broken) << after;
    if (!stale) {
      EXPECT_EQ(after, kLevel3);
    }
    std::printf(
        "[ figure ] %s %s %s: granted %s, %s (%.1f ms after the utility ended), the node read "
        "%s; the utility ran %.1f ms\n",
        c.name, c.dialect, c.ask, opened.c_str() + 5,
        broke == "OK NONE" ? "no break" : broke.c_str(), late,
        stale ? "its stale copy" : "the new record", seconds * 1000);
  }
}

// posix locking = yes passes a node's lock to the kernel, where the utility's locks
// are; with it off, the node's lock lives in Samba alone and neither side sees the
// other's; with locking = no, Samba grants every lock and takes none.  Either way
// the header lock protects nothing.
TEST_F(ShareSettings, PosixLockingIsWhatMakesTheTwoSidesMeet) {
  for (const char* setting : {"posix locking = yes", "posix locking = no", "locking = no"}) {
    SCOPED_TRACE(setting);
    const bool posix = std::string(setting) == "posix locking = yes";
    server_ = Serve({setting});
    ASSERT_TRUE(server_->Ok());
    SmbNode node(server_->port(), "SMB2");
    ASSERT_TRUE(node.Ok()) << node.Errors();
    ASSERT_EQ(node.Ask("open DATA\\USER.SL2"), "OK 1 0");
    {
      LocalLock held(Share() + "/DATA/USER.SL2", 0, 12, LocalLock::kOfd);
      ASSERT_TRUE(held.Held());
      const std::string answer = node.Ask("lock 1 0 12");
      EXPECT_EQ(answer == "OK", !posix) << answer;
      if (answer == "OK") node.Ask("unlock 1 0 12");
    }
    ASSERT_EQ(node.Ask("lock 1 0 12"), "OK");
    const auto start = Clock::now();
    const qb::testing::ProcessResult run =
        qb::testing::RunProcess(qb::testing::BinaryDir() + "/quillbar",
                                {"VALIDATE", "ALICE_COOPER", "3"}, Share(), kNoZozud, 4);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // With the lock seen, the utility is still waiting when the test stops it.
    EXPECT_EQ(run.exitCode == 0, !posix) << run.exitCode;
    EXPECT_EQ(node.Ask("unlock 1 0 12"), "OK");
    std::printf("[ figure ] %s: a local run beside the node's lock %s\n", setting,
                run.exitCode == 0 ? ("did not wait (" + std::to_string(seconds) + " s)").c_str()
                                  : "waited");
  }
}

// strict locking = yes makes the server check every read and write against the
// locks, as SHARE does under DOS: a node cannot read or write bytes another node
// holds locked.  Samba's default (Auto) skips the check for a client that holds an
// oplock; with strict locking = no nothing is checked.
TEST_F(ShareSettings, StrictLockingGuardsLockedBytesAgainstReadsAndWrites) {
  struct Case {
    const char* setting;
    const char* oplock;
    bool guarded;
  } cases[] = {
      {"strict locking = yes", "batch", true}, {"strict locking = yes", "none", true},
      {"strict locking = auto", "none", true}, {"strict locking = auto", "batch", false},
      {"strict locking = no", "none", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.setting) + " oplock " + c.oplock);
    server_ = Serve({c.setting});
    ASSERT_TRUE(server_->Ok());
    SmbNode node(server_->port(), "SMB2");
    ASSERT_TRUE(node.Ok()) << node.Errors();
    ASSERT_EQ(node.Ask(std::string("open DATA\\USER.SL2 ") + c.oplock).substr(0, 4), "OK 1");
    LocalLock held(Share() + "/DATA/USER.SL2", 0, 12, LocalLock::kOfd);
    ASSERT_TRUE(held.Held());
    const std::string read = node.Ask("read 1 0 12");
    const std::string write = node.Ask("write 1 0 a55a00011800000007000000");
    EXPECT_EQ(read == "ERR STATUS_FILE_LOCK_CONFLICT", c.guarded) << read;
    EXPECT_EQ(write == "ERR STATUS_FILE_LOCK_CONFLICT", c.guarded) << write;
    // Bytes outside the lock stay open to every node.
    EXPECT_EQ(node.Ask("read 1 12 4").substr(0, 3), "OK ");
  }
}

// The DOS and Windows 9x network clients speak SMB1 (NT LM 0.12) only; Samba
// refuses it unless server min protocol is lowered to NT1.
TEST_F(ShareSettings, DosClientsNeedServerMinProtocolNt1) {
  for (bool lowered : {false, true}) {
    SCOPED_TRACE(lowered ? "server min protocol = NT1" : "default");
    server_ = Serve({}, lowered ? std::vector<std::string>{"server min protocol = NT1"}
                                : std::vector<std::string>{});
    ASSERT_TRUE(server_->Ok());
    SmbNode node(server_->port(), "NT1");
    EXPECT_EQ(node.Ok(), lowered) << node.Errors();
    SmbNode modern(server_->port(), "SMB2");
    EXPECT_TRUE(modern.Ok()) << modern.Errors();
  }
}

}  // namespace
}  // namespace qb::smbtest

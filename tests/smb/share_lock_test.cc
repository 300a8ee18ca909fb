// A BBS node on another machine reaches the files through the share: its header
// lock (an SMB byte-range lock on bytes 0 to 11, SMB2 or SMB1) and the utility's
// lock on the server (an open-file-description lock) must meet, both ways.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "dosenv/bytes.h"
#include "tests/smb/samba.h"
#include "tests/support/test_support.h"

namespace qb::smbtest {
namespace {

using qb::testing::ProcessResult;
using qb::testing::TempDir;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

const std::map<std::string, std::string> kNoZozud = {{"ZOZUD", ""}};

// What a command changes, and how to tell it did.
struct Target {
  const char* smbPath;   // as the node names it on the share
  const char* hostPath;  // below the share's folder
  std::vector<std::string> command;
  const char* line;  // what the command prints when it had the lock
  long at;           // the bytes it changes
  Bytes after;       // what they hold after it
};

Target UserTarget() {
  return {"DATA\\USER.SL2",
          "DATA/USER.SL2",
          {"VALIDATE", "ALICE_COOPER", "3"},
          "User ALICE COOPER Validated to Access Level REGULAR.",
          24 + 2 * 256 + 202,  // record 3: the access attributes
          {0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x3b, 0x3c, 0x3d, 0x3e,
           0x3f}};
}
Target MemberTarget() {
  return {"MSG\\GENERAL.MBR",
          "MSG/GENERAL.MBR",
          {"CATCHUP", "JOHN_SMITH", "GENERAL"},
          "User JOHN SMITH Updated On Subboard GENERAL.",
          24 + 49,  // record 1 (JOHN SMITH): lastRead
          {120, 0, 0, 0}};
}

Bytes BytesAt(const std::string& path, long at, size_t n) {
  const Bytes all = qb::testing::ReadHostFile(path);
  return Bytes(all.begin() + at, all.begin() + at + static_cast<long>(n));
}

// The server answers a refused lock with LOCK_NOT_GRANTED, and SMB1 a repeated
// refusal of the same range with FILE_LOCK_CONFLICT; a DOS redirector gives the
// node error 33 (lock violation) for either.
bool Refused(const std::string& answer) {
  return answer == "ERR STATUS_LOCK_NOT_GRANTED" || answer == "ERR STATUS_FILE_LOCK_CONFLICT";
}

class ShareLock : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string missing = MissingPieces();
    if (!missing.empty()) GTEST_SKIP() << missing;
    Fresh();
    // SMB1 for the DOS and Windows 9x network clients; posix locking passes every
    // client lock to the server's kernel, where the utility's locks are.
    server_ = std::make_unique<SambaServer>(dir_ / "samba", share(),
                                            std::vector<std::string>{"posix locking = yes"},
                                            std::vector<std::string>{"server min protocol = NT1"});
    if (!server_->Ok()) GTEST_FAIL() << "no server";
  }
  std::string share() const { return dir_ / "share"; }
  // The sample BBS as it was, in the share's folder.
  void Fresh() { qb::testing::CopyTree(qb::testing::SampleBbsDir(), share()); }

  TempDir dir_;
  std::unique_ptr<SambaServer> server_;
};

struct Timed {
  ProcessResult result;
  double seconds = 0;
};
Timed RunTimed(const std::vector<std::string>& args, const std::string& cwd) {
  const auto start = Clock::now();
  Timed t;
  t.result = qb::testing::RunQuillbar(args, cwd, kNoZozud);
  t.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return t;
}

// The node's lock on the header makes the utility wait; it goes on the moment the
// node lets go, and its change is made.
TEST_F(ShareLock, ANodesLockMakesTheUtilityWaitUntilReleased) {
  for (const char* dialect : {"SMB2", "NT1"}) {
    for (const Target& t : {UserTarget(), MemberTarget()}) {
      SCOPED_TRACE(std::string(dialect) + " " + t.smbPath);
      Fresh();
      SmbNode node(server_->port(), dialect);
      ASSERT_TRUE(node.Ok()) << node.Errors();
      ASSERT_EQ(node.Ask(std::string("open ") + t.smbPath), "OK 1 0");
      ASSERT_EQ(node.Ask("lock 1 0 12"), "OK");
      std::atomic<bool> done{false};
      Timed run;
      std::thread local([&] {
        run = RunTimed(t.command, share());
        done = true;
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      const bool waited = !done;
      const std::string unlocked = node.Ask("unlock 1 0 12");
      local.join();
      EXPECT_TRUE(waited) << "the utility did not wait for the node's lock";
      EXPECT_EQ(unlocked, "OK");
      EXPECT_EQ(run.result.exitCode, 0);
      EXPECT_EQ(qb::testing::SplitCrLf(run.result.out), std::vector<std::string>{t.line});
      EXPECT_EQ(BytesAt(share() + "/" + t.hostPath, t.at, t.after.size()), t.after);
      // The run's own clock starts a moment after the 1.5 s of the hold began.
      EXPECT_GE(run.seconds, 1.4);
      EXPECT_LT(run.seconds, 5.0);
      std::printf("[ figure ] %s %s held 1.5 s: the utility ran %.2f s\n", dialect, t.smbPath,
                  run.seconds);
    }
  }
}

// A lock the node never lets go of: the utility tries 46 times, prints the LOCK
// line and changes nothing; without the header it cannot open the file at all.  Both at once, so
// that the wait is paid once.
TEST_F(ShareLock, ANodesLockNeverReleasedEndsInTheLockLine) {
  struct Case {
    const char* dialect;
    Target target;
    std::vector<std::string> lines;
  } cases[] = {
      {"SMB2",
       UserTarget(),
       {"LOCK Error 33 on file DATA\\USER.SL2", "ERROR: Can't Open Config File!"}},
      // The member file's header cannot be read, so the subboard cannot be opened.
      {"NT1",
       MemberTarget(),
       {"LOCK Error 33 on file MSG\\GENERAL.MBR", "Subboard GENERAL Not Found."}},
  };
  std::vector<std::unique_ptr<SmbNode>> nodes;
  std::vector<Bytes> before;
  for (const Case& c : cases) {
    nodes.push_back(std::make_unique<SmbNode>(server_->port(), c.dialect));
    ASSERT_TRUE(nodes.back()->Ok());
    ASSERT_EQ(nodes.back()->Ask(std::string("open ") + c.target.smbPath), "OK 1 0");
    ASSERT_EQ(nodes.back()->Ask("lock 1 0 12"), "OK");
    before.push_back(qb::testing::ReadHostFile(share() + "/" + c.target.hostPath));
  }
  Timed runs[2];
  std::thread threads[2];
  for (int i = 0; i < 2; ++i) {
    threads[i] = std::thread([&, i] { runs[i] = RunTimed(cases[i].target.command, share()); });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(cases[i].dialect);
    EXPECT_EQ(runs[i].result.exitCode, 0);
    EXPECT_EQ(qb::testing::SplitCrLf(runs[i].result.out), cases[i].lines);
    EXPECT_EQ(qb::testing::ReadHostFile(share() + "/" + cases[i].target.hostPath), before[i]);
    EXPECT_GT(runs[i].seconds, 20.0);  // 46 attempts, 9 ticks apart
    EXPECT_EQ(nodes[i]->Ask("unlock 1 0 12"), "OK");
    std::printf("[ figure ] %s %s never released: LOCK line after %.2f s\n", cases[i].dialect,
                cases[i].target.smbPath, runs[i].seconds);
  }
}

// A lock held on the server (the utility's kind, and the classic kind that local
// DOS emulators take) makes the node's lock request fail at once; when it goes,
// the node's next request is granted.
TEST_F(ShareLock, ALocalLockMakesTheNodesLockRequestFail) {
  for (const char* dialect : {"SMB2", "NT1"}) {
    SmbNode node(server_->port(), dialect);
    ASSERT_TRUE(node.Ok()) << node.Errors();
    int handle = 0;
    for (const Target& t : {UserTarget(), MemberTarget()}) {
      ASSERT_EQ(node.Ask(std::string("open ") + t.smbPath),
                "OK " + std::to_string(++handle) + " 0");
      const std::string h = std::to_string(handle);
      for (auto kind : {LocalLock::kOfd, LocalLock::kClassic}) {
        // The whole header, or only its last byte: any overlap refuses.
        for (long from : {0L, 11L}) {
          SCOPED_TRACE(std::string(dialect) + " " + t.smbPath + " kind " + std::to_string(kind) +
                       " from " + std::to_string(from));
          {
            LocalLock held(share() + "/" + t.hostPath, from, 12 - from, kind);
            ASSERT_TRUE(held.Held());
            const auto start = Clock::now();
            const std::string answer = node.Ask("lock " + h + " 0 12");
            EXPECT_TRUE(Refused(answer)) << answer;
            const double ms =
                std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            // Over SMB1 a request that repeats the one refused before waits first.
            std::printf("[ figure ] %s %s local %s lock on %ld..11 held: %s in %.1f ms\n", dialect,
                        t.smbPath, kind == LocalLock::kOfd ? "OFD" : "classic", from,
                        answer.c_str() + 4, ms);
          }
          EXPECT_EQ(node.Ask("lock " + h + " 0 12"), "OK");
          EXPECT_EQ(node.Ask("unlock " + h + " 0 12"), "OK");
        }
      }
    }
  }
}

}  // namespace
}  // namespace qb::smbtest

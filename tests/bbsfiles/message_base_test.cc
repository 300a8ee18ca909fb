#include "bbsfiles/message_base.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bbsfiles/config.h"
#include "bbsfiles/subboards.h"
#include "dosenv/runtime.h"
#include "dosenv/sim/sim_dos.h"
#include "tests/bbsfiles/bbsfiles_run.h"

namespace qb::testing {
namespace {

using Bytes = std::vector<uint8_t>;
using FileStep = SimDos::FileStep;

int RunBase(SimDos& sim, std::function<void()> body) {
  return RunBbsfiles(sim, [&] {
    InitMessageBase();
    ASSERT_TRUE(OpenConfig(kConfigFileBit));
    LoadSubboards(DirectoryKind::kSubboards);
    body();
  });
}

std::string Str(const Text& t) {
  return std::string(reinterpret_cast<const char*>(t.Bytes()), t.Length());
}

// Every selected file must open; after the first failure the later ones get
// their names but are not opened, and those opened before stay open.
TEST(MessageBase, OpensTheSelectedFiles) {
  struct Case {
    const char* name;
    uint8_t flags;
    bool answer;
    bool hdr, msg, mbr;  // open afterwards
    const char* mbrPath;
    int32_t lastMessage;  // when the .HDR opened
  } cases[] = {
      {"GENERAL", 7, true, true, true, true, "MSG\\GENERAL.MBR", 120},
      {"NEWS", 7, false, true, false, false, "MSG\\NEWS.MBR", 20},  // no NEWS.MSG
      {"NEWS", 5, true, true, false, true, "MSG\\NEWS.MBR", 20},
      {"TECH", 7, true, true, true, true, "TECH.MBR", 5321},      // files in the home directory
      {"GEN", 7, false, false, false, false, "MSG\\GEN.MBR", 0},  // GENERAL's directory
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " flags " + std::to_string(c.flags));
    SimDos sim;
    WriteFixture(sim, builder::SampleBbs());
    RunBase(sim, [&] {
      EXPECT_EQ(OpenMessageBase(Text(c.name), ActiveBase, c.flags), c.answer);
      EXPECT_EQ(ActiveBase.hdrFile.isOpen != 0, c.hdr);
      EXPECT_EQ(ActiveBase.msgFile.isOpen != 0, c.msg);
      EXPECT_EQ(ActiveBase.mbrFile.isOpen != 0, c.mbr);
      EXPECT_EQ(Str(ActiveBase.mbrFile.dosFile.path), c.mbrPath);
      if (c.hdr) {
        EXPECT_EQ(LastMessage(ActiveBase), c.lastMessage);
        EXPECT_EQ(Str(ActiveBase.baseName), c.name);
      }
    });
    // The exit hook closed what the open left open.
    EXPECT_EQ(sim.OpenHandles(), 1);  // CONFIG.SL2 alone
    EXPECT_EQ(sim.HeldLocks(), 0);
  }
}

// An abbreviation opens the files of that base name in the chosen subboard's
// directory, and its header goes into the chosen entry; the path stays.
TEST(MessageBase, AbbreviationOpensItsOwnFilesInTheChosenDirectory) {
  SimDos sim;
  WriteFixture(sim, builder::SampleBbs());
  Bytes hdr = sim.FileBytes("MSG\\GAMES.HDR");
  hdr[kSubboardHeaderOffset + subboard_header::kText40] = 3;
  hdr[kSubboardHeaderOffset + subboard_header::kText40 + 1] = 'A';
  hdr[kSubboardHeaderOffset + subboard_header::kText40 + 2] = 'B';
  hdr[kSubboardHeaderOffset + subboard_header::kText40 + 3] = 'C';
  sim.AddFile("MSG\\GEN.HDR", hdr);
  sim.AddFile("MSG\\GEN.MSG", sim.FileBytes("MSG\\GAMES.MSG"));
  sim.AddFile("MSG\\GEN.MBR", sim.FileBytes("MSG\\GAMES.MBR"));
  RunBase(sim, [&] {
    ASSERT_TRUE(OpenMessageBase(Text("GEN"), ActiveBase, StandardBaseFlags));
    EXPECT_EQ(Str(ActiveBase.hdrFile.dosFile.path), "MSG\\GEN.HDR");
    EXPECT_EQ(FirstMessage(ActiveBase), 100);
    const SubboardEntry general = Named("GENERAL");
    EXPECT_EQ(Str(general.text40.Get()), "ABC");
    EXPECT_EQ(Str(general.path.Get()), "MSG\\");
    EXPECT_EQ(Str(Named("GAMES").text40.Get()), "");
  });
}

// A name that no entry answers closes nothing; opening another subboard closes
// the first one's three files first.
TEST(MessageBase, OneSubboardOpenAtATime) {
  SimDos sim;
  WriteFixture(sim, builder::SampleBbs());
  RunBase(sim, [&] {
    ASSERT_TRUE(OpenMessageBase(Text("GENERAL"), ActiveBase, StandardBaseFlags));
    EXPECT_FALSE(OpenMessageBase(Text("NOPE"), ActiveBase, StandardBaseFlags));
    EXPECT_EQ(Str(ActiveBase.baseName), "GENERAL");
    EXPECT_EQ(sim.OpenHandles(), 4);
    ASSERT_TRUE(OpenMessageBase(Text("GAMES"), ActiveBase, StandardBaseFlags));
    EXPECT_EQ(sim.OpenHandles(), 4);
    for (const char* f : {"MSG\\GENERAL.HDR", "MSG\\GENERAL.MSG", "MSG\\GENERAL.MBR"}) {
      EXPECT_EQ(sim.CountSteps(FileStep::kClose, f), 1) << f;
    }
    CloseMessageBase(ActiveBase);
    EXPECT_EQ(sim.OpenHandles(), 1);
  });
}

// A subboard name becomes part of file names: one that could name a file outside
// the subboard's directory finds no subboard, though such files exist.
TEST(MessageBase, NamesThatLeaveTheDirectoryOpenNothing) {
  const char* names[] = {"..\\GEN", "..", "A/GEN", "A\\GEN", "C:GEN", "GEN\x01", "GEN\x7f"};
  builder::Bbs bbs = builder::SampleBbs();
  for (const char* name : names) {
    builder::Subboard s = bbs.subboards.front();
    s.name = name;
    s.members.clear();
    bbs.subboards.push_back(s);
  }
  SimDos sim;
  WriteFixture(sim, bbs);
  RunBase(sim, [&] {
    for (const char* name : names) {
      SCOPED_TRACE(name);
      ASSERT_NE(FindSubboard(Text(name)), kNoFarBlock);
      EXPECT_FALSE(OpenMessageBase(Text(name), ActiveBase, StandardBaseFlags));
    }
    for (const auto& [at, e] : ListEntries()) {
      const bool plain = Str(e.name.Get()).find_first_of("\\/:.\x01\x7f") == std::string::npos;
      EXPECT_EQ(OpenMessageBaseOf(at, e, ActiveBase, StandardBaseFlags),
                plain && e.name.Get() != Text("NEWS"))
          << Str(e.name.Get());
    }
  });
  for (const SimDos::FileCall& call : sim.fileLog) {
    if (call.step == FileStep::kOpen && call.path.rfind("MSG\\", 0) == 0) {
      EXPECT_EQ(call.path.substr(4).find_first_of("\\/:\x01\x7f"), std::string::npos) << call.path;
    }
  }
}

// The member list holds records of 53 to 128 bytes; any other size is refused
// with a line naming the file.
TEST(MessageBase, MemberFileRecordSizes) {
  struct Case {
    uint16_t size;
    bool opens;
  } cases[] = {{52, false}, {53, true}, {128, true}, {129, false}, {4095, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    SimDos sim;
    WriteFixture(sim, builder::SampleBbs());
    Bytes mbr = sim.FileBytes("MSG\\GENERAL.MBR");
    PutI16At(mbr, 2, static_cast<int16_t>(c.size));
    sim.AddFile("MSG\\GENERAL.MBR", mbr);
    RunBase(sim, [&] {
      EXPECT_EQ(OpenMessageBase(Text("GENERAL"), ActiveBase, StandardBaseFlags), c.opens);
      EXPECT_EQ(ActiveBase.mbrFile.isOpen != 0, c.opens);
    });
    if (c.opens) {
      EXPECT_TRUE(sim.Lines().empty());
    } else {
      EXPECT_EQ(sim.Lines(),
                std::vector<std::string>{"Unsupported record size " + std::to_string(c.size) +
                                         " on file MSG\\GENERAL.MBR"});
    }
  }
}

// A .HDR that ends before the 128-byte header ends the run with the READ error,
// and the exit hook closes the files and releases every lock.
TEST(MessageBase, ShortHeaderFileEndsTheRun) {
  SimDos sim;
  WriteFixture(sim, builder::SampleBbs());
  Bytes hdr = sim.FileBytes("MSG\\GENERAL.HDR");
  hdr.resize(100);
  sim.AddFile("MSG\\GENERAL.HDR", hdr);
  bool returned = false;
  EXPECT_EQ(RunBase(sim,
                    [&] {
                      OpenMessageBase(Text("GENERAL"), ActiveBase, StandardBaseFlags);
                      returned = true;
                    }),
            2);
  EXPECT_FALSE(returned);
  EXPECT_EQ(sim.Lines(), std::vector<std::string>{"READ Error 100 on file MSG\\GENERAL.HDR"});
  EXPECT_EQ(sim.OpenHandles(), 1);  // CONFIG.SL2, which the process end closes
  EXPECT_EQ(sim.HeldLocks(), 0);
}

}  // namespace
}  // namespace qb::testing

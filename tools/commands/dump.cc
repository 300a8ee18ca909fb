/*
 * Prints the contents of one BBS file as text or as JSON and changes nothing in it. RunDump picks
 * the path by the kind the file name gives: a configuration is read whole into ConfigValues, a
 * record file is opened as a view whose headers come first, and a keyed one then has its tree
 * walked. Output goes through one Emitter, which writes rows while the walk is still going on.
 * Problems met on the way collect in a Findings, which is printed last and decides the exit code,
 * so the walks must be over before End is called.
 */
#include "tools/commands/dump.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>

#include "bbsfiles/member_list.h"
#include "bbsfiles/subboards.h"
#include "bbsfiles/user_file.h"
#include "store/free_list.h"
#include "store/tree_index.h"
#include "tools/examine/bbs_layout.h"
#include "tools/examine/json_layout.h"
#include "tools/examine/reader.h"

namespace qb::tool {

namespace {

using json = Json;

std::string Dump(const json& j) {
  return JsonText(j);
}

// A ShortDate as the sysop reads it: YYYY-MM-DD, the century taken as 19 for the
// stored years 80 to 99 and 20 for 0 to 79; empty when the bytes are no date.
std::string IsoDate(const uint8_t* d) {
  // The bytes are year, month and day, tested by range alone, with 31 as the limit in whatever
  // month. So 79, 12, 31 gives 2079-12-31 and 80, 1, 1 gives 1980-01-01, while 0, 0, 0 gives the
  // empty string that callers take as "no date".
  if (d[0] > 99 || d[1] < 1 || d[1] > 12 || d[2] < 1 || d[2] > 31) return std::string();
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", (d[0] < 80 ? 2000 : 1900) + d[0], d[1],
                d[2]);
  return buffer;
}

// The text column: the ISO date, or the stored bytes as ?yy-mm-dd when they are none.
std::string DateColumn(const uint8_t* d) {
  std::string iso = IsoDate(d);
  if (!iso.empty()) return iso;
  char buffer[16];
  // A byte can reach 255, so the longest result is ?255-255-255, twelve characters, which fits the
  // buffer. An unset 0, 0, 0 shows as ?00-00-00.
  std::snprintf(buffer, sizeof buffer, "?%02d-%02d-%02d", d[0], d[1], d[2]);
  return buffer;
}

// Stores the date twice: under the key as ISO text or null, and under the key with "Bytes" added
// as the three stored numbers, so a reader of the JSON can still see what an invalid date held.
void PutDate(json& row, const char* key, const uint8_t* d) {
  std::string iso = IsoDate(d);
  row[key] = iso.empty() ? json(nullptr) : json(iso);
  row[std::string(key) + "Bytes"] = json::array({d[0], d[1], d[2]});
}

// Rows go out as they are read, so that a file of a million records needs no more
// memory than one record.  JSON mode writes the same rows as objects in arrays.
class Emitter {
 public:
  // Whether json_ is set is the mode switch that the other methods test; in text mode it stays
  // null.
  Emitter(std::ostream& out, bool asJson) : out_(out) {
    if (asJson) json_ = std::make_unique<JsonWriter>(out, "dump");
  }

  void Begin(const json& head) {
    for (const auto& [key, value] : head.items()) Field(key, value);
  }
  void Field(const std::string& key, const json& value) {
    if (json_) {
      json_->Field(key, value);
    } else {
      Line(key, value);
    }
  }
  // Rows may be written only between this and EndRows. The heading is for text alone, which is why
  // FreeList can pass an empty one in JSON mode.
  void BeginRows(const std::string& key, const std::string& textHeading) {
    if (json_) {
      json_->BeginList(key);
    } else {
      out_ << key << ":\n  " << textHeading << "\n";
    }
  }
  // The caller builds both forms of the row and the mode decides which one is written.
  void Row(const json& row, const std::string& text) {
    if (json_) {
      json_->Row(row);
    } else {
      out_ << "  " << text << "\n";
    }
  }
  void EndRows() {
    if (json_) json_->EndList();
  }
  // The problems found on the way, one a line, and the dump's closing line.
  void End(const std::string& file, const Findings& findings, int exitCode) {
    // The exit code is written after the findings and omitted lists, and the writer's End must
    // come last, as it finishes the document.
    if (json_) {
      json_->BeginList("findings");
      for (const Finding& f : findings.all()) json_->Row(FindingJson(f));
      json_->EndList();
      json_->BeginList("omitted");
      for (const Findings::Omitted& o : findings.omitted()) json_->Row(OmittedJson(o));
      json_->EndList();
      json_->Field("exitCode", exitCode);
      json_->End();
      return;
    }
    if (!findings.all().empty()) out_ << "problems:\n";
    for (const Finding& f : findings.all()) {
      out_ << "  " << SeverityName(f.severity) << ": " << f.message << "\n";
    }
    for (const Findings::Omitted& o : findings.omitted()) {
      out_ << "  ... and " << o.count << " more " << o.kind << " findings\n";
    }
    int64_t problems = findings.Count(Severity::kWarning);
    out_ << "dump of " << file << ": "
         << (problems == 0 ? std::string("no problems found")
                           : std::to_string(problems) + " problem(s) found (" +
                                 std::to_string(findings.Count(Severity::kDamage)) + " damage)")
         << "\n";
  }

  // The free list: numbers, sixteen to a line in text.
  void FreeList(RecordFileView& f, const Bitmap* inTree, Findings& findings) {
    // One bit more than there are records, so that a record number up to records() can serve as
    // the index itself.
    Bitmap onFree(f.records() + 1);
    std::string line;
    int onLine = 0;
    if (json_) {
      BeginRows("freeList", "");
    } else {
      out_ << "freeList:";
    }
    // The numbers are written from inside the walk; the length is known only when it returns, so
    // freeListLength has to follow the list.
    FreeListShape shape = WalkFreeList(f, onFree, inTree, findings, [&](int32_t n) {
      if (json_) {
        Row(n, "");
        return;
      }
      // A full line is written when the next number arrives, not when the sixteenth is added. With
      // exactly 16 numbers nothing is flushed here and no empty continuation line appears; with
      // 17, the first 16 go out and the last waits in line. The nine spaces match the width of
      // "freeList:".
      if (onLine == 16) {
        out_ << line << "\n         ";
        line.clear();
        onLine = 0;
      }
      line += " " + std::to_string(n);
      ++onLine;
    });
    if (json_) {
      EndRows();
      Field("freeListLength", shape.length);
    } else {
      // What is left in line is the last 1 to 16 numbers, which the walk has not yet written.
      out_ << (shape.length == 0 ? " (empty)" : line) << "\n";
      out_ << "freeListLength: " << shape.length << "\n";
    }
  }

 private:
  // Text form of a field. An object becomes "root 5, count 9", an array its values with spaces
  // between or "(empty)", and strings stand without their JSON quotes.
  void Line(const std::string& key, const json& value) {
    if (value.is_object()) {
      std::string parts;
      for (const auto& [k, v] : value.items()) {
        parts += (parts.empty() ? "" : ", ") + k + " " +
                 (v.is_string() ? v.get<std::string>() : Dump(v));
      }
      out_ << key << ": " << parts << "\n";
    } else if (value.is_array()) {
      std::string parts;
      for (const auto& v : value)
        parts += (parts.empty() ? "" : " ") + (v.is_string() ? v.get<std::string>() : Dump(v));
      out_ << key << ": " << (parts.empty() ? "(empty)" : parts) << "\n";
    } else {
      out_ << key << ": " << (value.is_string() ? value.get<std::string>() : Dump(value)) << "\n";
    }
  }

  std::ostream& out_;
  std::unique_ptr<JsonWriter> json_;
};

// Shared by all calls of Fmt: a result lasts only until the next call, so it must be used or
// copied at once and never be an argument of another Fmt. Callers here hand it straight to Row,
// whose std::string parameter copies it. Text beyond 159 characters is cut off.
char Buf[160];
// The attribute has the compiler check the arguments against the format, as it does for printf.
const char* Fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
const char* Fmt(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(Buf, sizeof Buf, format, args);
  va_end(args);
  return Buf;
}

json FileHeaderJson(const RecordFileView& f) {
  return {{"reserved", Hex(f.header(), kHeaderReservedSize)},
          {"recordSize", f.recordSize()},
          {"dataOffset", f.dataOffset()},
          {"freeHead", f.freeHead()}};
}

void DumpConfig(const ConfigValues& c, const std::string& path, Emitter& e) {
  e.Begin({{"file", Shown(path)}, {"fileKind", "configuration"}, {"size", c.size}});
  e.Field("nodeNumber", c.nodeNumber);
  e.Field("nodeCount", c.nodeCount);
  e.Field("version", c.version);
  e.Field("dataDir", Printable(c.dataDir));
  e.Field("chatDir", Printable(c.chatDir));
  e.Field("currentUser", c.currentUser);
  e.Field("currentSubboard", Printable(c.currentSubboard));
  e.Field("timingMethod", c.timingMethod);
  e.BeginRows("levels", "level  name                    attributes");
  for (const auto& l : c.levels) {
    e.Row({{"level", l.level}, {"name", Printable(l.name)}, {"attributes", l.attributes}},
          Fmt("%5d  %-22s  %s", l.level, Printable(l.name).c_str(), l.attributes.c_str()));
  }
  e.EndRows();
}

// The message numbers of a subboard, from its .HDR file, when the BBS is known.
json MessageNumbers(Dos& dos, const std::string& home, const std::string& path,
                    const std::string& name) {
  // Null stands for "not known": no BBS directory, or a header file that cannot be opened or gives
  // no numbers. The caller then shows null in JSON and "-" in text.
  if (home.empty()) return nullptr;
  std::string hdr = BelowHome(home, path + name + ".HDR");
  RecordFileView view(dos, FileKind::kHdr, hdr);
  // Problems in the .HDR file belong to another file than the one dumped, so they are dropped here
  // and affect neither its findings nor its exit code.
  Findings ignored;
  int32_t first = 0;
  int32_t last = 0;
  if (!view.Open(hdr, false, false, 0, ignored) || !ReadMessageNumbers(view, &first, &last)) {
    return nullptr;
  }
  return json::array({first, last});
}

std::string Number(const json& j) {
  return j.is_null() ? "-" : std::to_string(j.get<int32_t>());
}

// Writes the rows of a keyed file in the order the walk visits them, then the free list, then the
// tree's measures. The order matters: the walk fills inTree, which the free list walk is given,
// and the rows must be closed before FreeList opens a list of its own.
void DumpRecords(Dos& dos, RecordFileView& f, const DumpOptions& options, Emitter& e,
                 Findings& findings) {
  Bitmap inTree(f.records() + 1);
  std::string home;
  switch (f.kind()) {
    case FileKind::kUser:
      e.BeginRows("users",
                  "record  name                       access attributes                 "
                  "  left   right");
      break;
    case FileKind::kSubboardDir:
    case FileKind::kFileDir:
      // Looked up once before the walk, since each subboard row needs it to find its .HDR file.
      // For users and members it stays empty and unused.
      home = FindHome(dos, f.name(), options.home);
      e.BeginRows("subboards",
                  "record  name      path                       first     last    left   right");
      break;
    default:
      e.BeginRows(
          "members",
          "record  name                       date1       date2       lastRead    left   right");
  }
  TreeShape shape = WalkTree(f, inTree, findings, [&](int32_t n, const uint8_t* r, int depth) {
    int32_t left = NodeLeft(r), right = NodeRight(r);
    std::string name = Printable(KeyOf(f, r));
    json row = {{"record", n}, {"name", name}, {"left", left}, {"right", right}, {"depth", depth}};
    if (f.kind() == FileKind::kUser) {
      std::string attributes = Hex(r + kAccessAttributesOffset, kAccessAttributesSize);
      row["accessAttributes"] = attributes;
      e.Row(row, Fmt("%6d  %-25s  %s  %6d  %6d", n, name.c_str(), attributes.c_str(), left, right));
    } else if (f.kind() == FileKind::kMbr) {
      PutDate(row, "date1", r + kMemberDate1Offset);
      PutDate(row, "date2", r + kMemberDate2Offset);
      row["lastRead"] = I32At(r, kMemberLastReadOffset);
      e.Row(row, Fmt("%6d  %-25s  %-10s  %-10s  %8d  %6d  %6d", n, name.c_str(),
                     DateColumn(r + kMemberDate1Offset).c_str(),
                     DateColumn(r + kMemberDate2Offset).c_str(), I32At(r, kMemberLastReadOffset),
                     left, right));
    } else {
      std::string path = TextAt(r, kDirectoryPathOffset, kDirectoryPathMax);
      // The path and the key go in as stored, because they name a file; their Printable forms are
      // for display only.
      json numbers = MessageNumbers(dos, home, path, KeyOf(f, r));
      row["path"] = Printable(path);
      row["firstMessage"] = numbers.is_null() ? json(nullptr) : numbers[0];
      row["lastMessage"] = numbers.is_null() ? json(nullptr) : numbers[1];
      e.Row(row, Fmt("%6d  %-8s  %-25s  %6s  %7s  %6d  %6d", n, name.c_str(),
                     Printable(path).c_str(), Number(row["firstMessage"]).c_str(),
                     Number(row["lastMessage"]).c_str(), left, right));
    }
  });
  e.EndRows();
  // The average is rounded to hundredths: a depth sum of 17 over 6 nodes is 2.8333, times 100
  // rounds to 283, giving 2.83. An empty tree gets 0.0, which avoids dividing by zero.
  json tree = {{"nodes", shape.nodes},
               {"height", shape.height},
               {"averageDepth",
                shape.nodes == 0
                    ? 0.0
                    : std::round(100.0 * static_cast<double>(shape.depthSum) / shape.nodes) / 100}};
  // A chain of a million records is not worth a million numbers: its two ends.
  bool cut = false;
  tree["longestPath"] = LongestPath(f, shape, 16, &cut);
  if (cut) tree["longestPathCut"] = true;
  // Height above half the nodes counts as nearly a chain, but only from 8 nodes up, as a small
  // tree is easily that tall. With 8 nodes, height 4 passes (8 is not above 8) and height 5 is
  // degenerate (10 is).
  bool degenerate = shape.nodes >= 8 && shape.height * 2 > shape.nodes;
  tree["degenerate"] = degenerate;
  e.FreeList(f, &inTree, findings);
  e.Field("tree", tree);
  if (degenerate) {
    // A field of the dump and not a finding, so a slow but sound tree leaves the exit code as it
    // was.
    e.Field("warning", "the tree is nearly a chain (height " + std::to_string(shape.height) +
                           " for " + std::to_string(shape.nodes) +
                           " nodes): every search reads up to " + std::to_string(shape.height) +
                           " records");
  }
}

}  // namespace

// Returns 64 when the name is of no known kind, the worst finding's severity when the file cannot
// be shown, and otherwise 2 for damage or 0. Warnings alone give 0 here, where check returns 1.
int RunDump(Dos& dos, const std::string& path, const DumpOptions& options, std::ostream& out,
            std::ostream& err) {
  FileKind kind = KindOfName(path);
  if (kind == FileKind::kUnknown) {
    return ReportError(out, err, options.json, "dump", "not-bbs-file", path, kNotBbsFile, 64);
  }
  Findings findings;
  // A file that cannot be shown at all is an error: its reason on standard error,
  // and with --json the error object alone.
  auto cannot = [&]() {
    // Relies on the failed call having added a finding before it returned false, since front()
    // needs a list that is not empty. The number behind the severity serves as the exit code.
    const Finding& f = findings.all().front();
    int code = static_cast<int>(findings.Worst());
    return ReportError(out, err, options.json, "dump", f.kind, f.file, f.message, code);
  };
  if (kind == FileKind::kConfig) {
    ConfigValues c;
    if (!ReadConfigFile(dos, path, Shown(path), &c, findings)) return cannot();
    // Created only once the file has been read, so that a failure leaves the output to
    // ReportError.
    Emitter e(out, options.json);
    DumpConfig(c, path, e);
    int code = findings.Worst() >= Severity::kDamage ? 2 : 0;
    e.End(Shown(path), findings, code);
    return code;
  }
  RecordFileView f(dos, kind, Shown(path));
  if (!f.Open(path, false, false, 0, findings)) return cannot();
  Emitter e(out, options.json);
  e.Begin({{"file", f.name()}, {"fileKind", KindName(kind)}, {"size", f.size()}});
  e.Field("fileHeader", FileHeaderJson(f));
  if (IsKeyed(kind)) {
    // Root and count are shown as the file stores them; the nodes under "tree" are counted by the
    // walk, so the two can be compared.
    const uint8_t* t = f.treeHeader();
    e.Field("treeHeader",
            {{"root", I32At(t, kTreeRootOffset)},
             {"reserved", Hex(t + kTreeReservedOffset, kTreeCountOffset - kTreeReservedOffset)},
             {"count", I32At(t, kTreeCountOffset)}});
  }
  e.Field("records", f.records());
  if (kind == FileKind::kHdr) {
    int32_t first = 0;
    int32_t last = 0;
    // When the numbers cannot be read, both fields are left out rather than shown as 0.
    if (ReadMessageNumbers(f, &first, &last)) {
      e.Field("firstMessage", first);
      e.Field("lastMessage", last);
    }
  }
  if (IsKeyed(kind)) {
    DumpRecords(dos, f, options, e, findings);
  } else {
    // There is no tree in these kinds, so the free list has no bitmap to be compared with.
    e.FreeList(f, nullptr, findings);
  }
  // Taken after the walks, as they may still add damage to the findings.
  int code = findings.Worst() >= Severity::kDamage ? 2 : 0;
  e.End(f.name(), findings, code);
  return code;
}

}  // namespace qb::tool

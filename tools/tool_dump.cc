#include "tools/tool_dump.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "bbsfiles/member_list.h"
#include "bbsfiles/subboards.h"
#include "bbsfiles/user_file.h"
#include "store/free_list.h"
#include "store/tree_index.h"
#include "tools/tool_bbs.h"
#include "tools/tool_check.h"
#include "tools/tool_reader.h"

namespace qb::tool {

namespace {

using json = nlohmann::ordered_json;

std::string Dump(const json& j) {
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string Date(const uint8_t* d) {
  return std::to_string(d[0]) + "-" + std::to_string(d[1]) + "-" + std::to_string(d[2]);
}

// Rows go out as they are read, so that a file of a million records needs no more
// memory than one record.  JSON mode writes the same rows as objects in arrays.
class Emitter {
 public:
  Emitter(std::ostream& out, bool asJson) : out_(out), json_(asJson) {}

  void Begin(const json& head) {
    if (json_) {
      std::string s = Dump(head);
      s.pop_back();  // reopen the object
      out_ << s;
      first_ = head.empty();
    } else {
      for (const auto& [key, value] : head.items()) Line(key, value);
    }
  }
  void Field(const std::string& key, const json& value) {
    if (json_) {
      out_ << (first_ ? "" : ",") << Dump(key) << ":" << Dump(value);
      first_ = false;
    } else {
      Line(key, value);
    }
  }
  void BeginRows(const std::string& key, const std::string& textHeading) {
    if (json_) {
      out_ << (first_ ? "" : ",") << Dump(key) << ":[";
      first_ = false;
      firstRow_ = true;
    } else {
      out_ << key << ":\n  " << textHeading << "\n";
    }
  }
  void Row(const json& row, const std::string& text) {
    if (json_) {
      out_ << (firstRow_ ? "" : ",") << Dump(row);
      firstRow_ = false;
    } else {
      out_ << "  " << text << "\n";
    }
  }
  void EndRows() {
    if (json_) out_ << "]";
  }
  void End() {
    if (json_) out_ << "}\n";
  }

  // The free list: numbers, sixteen to a line in text.
  void FreeList(RecordFileView& f, const Bitmap* inTree, Findings& findings) {
    Bitmap onFree(f.records() + 1);
    std::string line;
    int onLine = 0;
    if (json_) {
      BeginRows("freeList", "");
    } else {
      out_ << "freeList:";
    }
    FreeListShape shape = WalkFreeList(f, onFree, inTree, findings, [&](int32_t n) {
      if (json_) {
        Row(n, "");
        return;
      }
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
      out_ << (shape.length == 0 ? " (empty)" : line) << "\n";
      out_ << "freeListLength: " << shape.length << "\n";
    }
  }

 private:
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
  bool json_;
  bool first_ = true;
  bool firstRow_ = true;
};

char Buf[160];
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

json ProblemsJson(const Findings& findings) {
  json problems = json::array();
  for (const Finding& f : findings.all()) {
    problems.push_back(std::string(SeverityName(f.severity)) + ": " + f.message);
  }
  return problems;
}

int DumpConfig(Dos& dos, const std::string& path, Emitter& e, Findings& findings) {
  ConfigValues c;
  if (!ReadConfigFile(dos, path, Shown(path), &c, findings)) return -1;
  e.Begin({{"file", Shown(path)}, {"kind", "configuration"}, {"size", c.size}});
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
  return 0;
}

// The message numbers of a subboard, from its .HDR file, when the BBS is known.
json MessageNumbers(Dos& dos, const std::string& home, const std::string& path,
                    const std::string& name) {
  if (home.empty()) return nullptr;
  std::string hdr = BelowHome(home, path + name + ".HDR");
  RecordFileView view(dos, FileKind::kHdr, hdr);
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
      home = FindHome(dos, f.name(), options.home);
      e.BeginRows("subboards",
                  "record  name      path                       first     last    left   right");
      break;
    default:
      e.BeginRows(
          "members",
          "record  name                       date1     date2     lastRead    left   right");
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
      row["date1"] = Date(r + kMemberDate1Offset);
      row["date2"] = Date(r + kMemberDate2Offset);
      row["lastRead"] = I32At(r, kMemberLastReadOffset);
      e.Row(row, Fmt("%6d  %-25s  %-8s  %-8s  %8d  %6d  %6d", n, name.c_str(),
                     Date(r + kMemberDate1Offset).c_str(), Date(r + kMemberDate2Offset).c_str(),
                     I32At(r, kMemberLastReadOffset), left, right));
    } else {
      std::string path = TextAt(r, kDirectoryPathOffset, kDirectoryPathMax);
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
  json tree = {{"nodes", shape.nodes},
               {"height", shape.height},
               {"averageDepth",
                shape.nodes == 0
                    ? 0.0
                    : std::round(100.0 * static_cast<double>(shape.depthSum) / shape.nodes) / 100}};
  // A chain of a million records is not worth a million numbers: its two ends.
  std::vector<int32_t> longest = LongestPath(f, shape);
  constexpr size_t kEnds = 16;
  if (longest.size() > 4 * kEnds) {
    std::vector<int32_t> ends(longest.begin(), longest.begin() + kEnds);
    ends.insert(ends.end(), longest.end() - kEnds, longest.end());
    tree["longestPath"] = ends;
    tree["longestPathCut"] = true;
  } else {
    tree["longestPath"] = longest;
  }
  bool degenerate = shape.nodes >= 8 && shape.height * 2 > shape.nodes;
  tree["degenerate"] = degenerate;
  e.FreeList(f, &inTree, findings);
  e.Field("tree", tree);
  if (degenerate) {
    e.Field("warning", "the tree is nearly a chain (height " + std::to_string(shape.height) +
                           " for " + std::to_string(shape.nodes) +
                           " nodes): every search reads up to " + std::to_string(shape.height) +
                           " records");
  }
}

}  // namespace

int RunDump(Dos& dos, const std::string& path, const DumpOptions& options, std::ostream& out) {
  FileKind kind = KindOfName(path);
  if (kind == FileKind::kUnknown) {
    out << "quillbar-tool: " << path
        << ": not a BBS file (CONFIG.SL2, USER.SL2, SUBBOARD.SL2, FILEDIR.SL2, .HDR, .MSG or "
           ".MBR)\n";
    return 64;
  }
  Emitter e(out, options.json);
  Findings findings;
  if (kind == FileKind::kConfig) {
    if (DumpConfig(dos, path, e, findings) != 0) {
      out << FormatFindings(findings, options.json, static_cast<int>(findings.Worst()), {});
      return static_cast<int>(findings.Worst());
    }
    e.End();
    return 0;
  }
  RecordFileView f(dos, kind, Shown(path));
  if (!f.Open(path, false, false, 0, findings)) {
    out << FormatFindings(findings, options.json, static_cast<int>(findings.Worst()), {});
    return static_cast<int>(findings.Worst());
  }
  e.Begin({{"file", f.name()}, {"kind", KindName(kind)}, {"size", f.size()}});
  e.Field("fileHeader", FileHeaderJson(f));
  if (IsKeyed(kind)) {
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
    if (ReadMessageNumbers(f, &first, &last)) {
      e.Field("firstMessage", first);
      e.Field("lastMessage", last);
    }
  }
  if (IsKeyed(kind)) {
    DumpRecords(dos, f, options, e, findings);
  } else {
    e.FreeList(f, nullptr, findings);
  }
  if (!findings.all().empty()) e.Field("problems", ProblemsJson(findings));
  e.End();
  return findings.Worst() >= Severity::kDamage ? 2 : 0;
}

}  // namespace qb::tool

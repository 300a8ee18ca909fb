// What a sysop's inspection finds, kept in memory that does not grow with the
// files, and the words findings are written in.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "dosenv/text.h"

namespace qb::tool {

enum class Severity { kNote = 0, kWarning = 1, kDamage = 2, kUnreadable = 3 };
const char* SeverityName(Severity s);

struct Finding {
  Severity severity = Severity::kNote;
  std::string kind;  // stable word for scripts: "cycle", "leak", "record-size", ...
  std::string file;  // as shown to the sysop
  int32_t record = 0;
  std::string message;
};

// Collects findings with memory that does not grow with the file nor with the
// number of files: the first kShownPerKind findings of each kind in each file are
// kept in full (and handed to the sink, when one is set, as they come), the rest
// only counted; once kNamedPairs pairs of file and kind of one severity have been
// named, the findings of that severity in further files are only counted, by
// kind, under the group's name (a directory of a million subboards gives a
// million files; a warning in each of them does not hide the damage in one).
class Findings {
 public:
  using Sink = std::function<void(const Finding&)>;
  void SetSink(Sink sink) { sink_ = std::move(sink); }
  // The name under which findings of further files are counted.
  void SetGroup(std::string group) { group_ = std::move(group); }
  void Add(Severity s, const std::string& kind, const std::string& file, int32_t record,
           const std::string& message);
  Severity Worst() const;
  bool Has(const std::string& kind) const;
  // Every finding of that severity or worse, counted ones included.
  int64_t Count(Severity atLeast) const;
  int64_t CountOf(Severity s) const { return bySeverity_[static_cast<int>(s)]; }
  const std::vector<Finding>& all() const { return kept_; }  // the kept ones
  struct Omitted {
    std::string file, kind;
    Severity severity;  // the worst of those counted
    int64_t count;
  };
  // Per file and kind, how many findings were counted beyond the kept ones.
  std::vector<Omitted> omitted() const;
  static constexpr int kShownPerKind = 20;
  static constexpr size_t kNamedPairs = 200;

 private:
  struct PerKind {
    int64_t count = 0;
    Severity worstOmitted = Severity::kNote;
    bool grouped = false;  // counted under a group's name: none kept
  };
  std::vector<Finding> kept_;
  std::map<std::pair<std::string, std::string>, PerKind> perKind_;  // (file or group, kind)
  size_t named_[4] = {};  // pairs of a file and a kind, by severity
  std::set<std::string> kinds_;
  std::string group_ = "further files";
  int64_t bySeverity_[4] = {};
  Sink sink_;
};

// A number, and a string as a Text, for the messages.
std::string NumberText(int64_t v);
Text TextOf(const std::string& s);
std::string Hex(const uint8_t* bytes, int count);
int32_t I32At(const uint8_t* p, int off);
std::string TextAt(const uint8_t* p, int off, int max);
std::string Printable(const std::string& text);  // control bytes as \xNN

}  // namespace qb::tool

/*
 * Sorts findings by the pair of file and kind and by severity, and turns numbers, record bytes and
 * strings into the text that messages use. Every finding goes through Add, which counts it before
 * deciding whether to keep it, so Worst, Has and Count also answer for findings whose message was
 * dropped. The map that sets the limits in Add later tells omitted() how many were left out.
 */
#include "tools/examine/findings.h"

#include <algorithm>
#include <string>

#include "dosenv/bytes.h"

namespace qb::tool {

std::string NumberText(int64_t v) {
  return std::to_string(v);
}

Text TextOf(const std::string& s) {
  return Text(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

const char* SeverityName(Severity s) {
  switch (s) {
    case Severity::kNote:
      return "note";
    case Severity::kWarning:
      return "warning";
    case Severity::kDamage:
      return "damage";
    case Severity::kUnreadable:
      return "unreadable";
  }
  return "?";
}

void Findings::Add(Severity s, const std::string& kind, const std::string& file, int32_t record,
                   const std::string& message) {
  ++bySeverity_[static_cast<int>(s)];
  kinds_.insert(kind);
  auto at = perKind_.find({file, kind});
  size_t& named = named_[static_cast<int>(s)];
  // Only a new pair is turned away, so a file named early keeps its own quota. After 200 named
  // warning pairs a new one is counted under the group, while damage still has 200 of its own.
  if (at == perKind_.end() && named >= kNamedPairs) {
    PerKind& g = perKind_[{group_, kind}];
    g.grouped = true;
    ++g.count;
    g.worstOmitted = std::max(g.worstOmitted, s);
    return;
  }
  if (at == perKind_.end()) {
    at = perKind_.emplace(std::make_pair(file, kind), PerKind()).first;
    ++named;
  }
  PerKind& k = at->second;
  // The count rises first: the 20th finding is kept, the 21st only counted.
  if (++k.count > kShownPerKind) {
    k.worstOmitted = std::max(k.worstOmitted, s);
    return;
  }
  kept_.push_back({s, kind, file, record, message});
  if (sink_) sink_(kept_.back());
}

Severity Findings::Worst() const {
  for (int s = 3; s > 0; --s) {
    if (bySeverity_[s] > 0) return static_cast<Severity>(s);
  }
  return Severity::kNote;
}

bool Findings::Has(const std::string& kind) const {
  return kinds_.count(kind) != 0;
}

int64_t Findings::Count(Severity atLeast) const {
  int64_t n = 0;
  for (int s = static_cast<int>(atLeast); s <= 3; ++s) n += bySeverity_[s];
  return n;
}

std::vector<Findings::Omitted> Findings::omitted() const {
  std::vector<Omitted> list;
  for (const auto& [key, k] : perKind_) {
    // A grouped entry kept nothing, so its whole count is omitted; a named pair with 25 findings
    // gives 5.
    int64_t shown = k.grouped ? 0 : kShownPerKind;
    if (k.count > shown) list.push_back({key.first, key.second, k.worstOmitted, k.count - shown});
  }
  return list;
}

std::string Hex(const uint8_t* bytes, int count) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < count; ++i) {
    s += kDigits[bytes[i] >> 4];
    s += kDigits[bytes[i] & 15];
  }
  return s;
}

int32_t I32At(const uint8_t* p, int off) {
  return GetI32(p, off);
}

std::string TextAt(const uint8_t* p, int off, int max) {
  Text t = GetText(p, off, max);
  return std::string(reinterpret_cast<const char*>(t.Bytes()), static_cast<size_t>(t.Length()));
}

std::string Printable(const std::string& text) {
  std::string s;
  for (unsigned char c : text) {
    // Bytes from 128 up pass unchanged, as c is unsigned; a tab becomes \x09.
    if (c < 32 || c == 127) {
      static const char kDigits[] = "0123456789abcdef";
      s += "\\x";
      s += kDigits[c >> 4];
      s += kDigits[c & 15];
    } else {
      s += static_cast<char>(c);
    }
  }
  return s;
}

}  // namespace qb::tool

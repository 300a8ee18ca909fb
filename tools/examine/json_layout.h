// The one JSON layout of `dump --json` and `check --json` (doc/quillbar-tool.schema.json
// describes it): one object whose fields each start a line, the rows of a list one
// to a line, each row written as soon as it is known, so that the output of a
// file of millions of records needs no more memory than one row.
#pragma once

#include <nlohmann/json.hpp>
#include <ostream>
#include <string>

#include "tools/examine/reader.h"

namespace qb::tool {

using Json = nlohmann::ordered_json;

// The version of the layout; it grows when a field changes its meaning or goes.
constexpr int kJsonFormat = 1;

// Compact text of one value (bytes that are not UTF-8 become U+FFFD).
std::string JsonText(const Json& value);

class JsonWriter {
 public:
  // Starts the object with "format" and "command".
  JsonWriter(std::ostream& out, const char* command);
  void Field(const std::string& key, const Json& value);
  void BeginList(const std::string& key);
  void Row(const Json& row);
  void EndList();
  void End();  // closes the object and its line

 private:
  void Key(const std::string& key);
  std::ostream& out_;
  bool firstRow_ = true;
};

Json FindingJson(const Finding& f);
Json OmittedJson(const Findings::Omitted& o);

// The error object that stands for the whole output when a command cannot start:
// {"format", "command", "error": {"kind", "file", "message"}, "exitCode"}.
void JsonError(std::ostream& out, const char* command, const std::string& kind,
               const std::string& file, const std::string& message, int exitCode);

// An error that stops a command: "quillbar-tool: FILE: MESSAGE" on err, and with
// json the error object alone on out.  Answers exitCode.
int ReportError(std::ostream& out, std::ostream& err, bool json, const char* command,
                const std::string& kind, const std::string& file, const std::string& message,
                int exitCode);

extern const char kNotBbsFile[];

}  // namespace qb::tool

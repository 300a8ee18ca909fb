/*
 * Streams one JSON object piece by piece, remembering only whether the current list has a row yet.
 * The constructor writes the first two fields, so each later key can begin with a comma. Rows
 * belong between BeginList and EndList, with no Field among them, and End must come last.
 */
#include "tools/examine/json_layout.h"

namespace qb::tool {

std::string JsonText(const Json& value) {
  // An indent of -1 keeps the value on one line; without the replace handler, dump throws on bytes
  // that are not UTF-8.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

JsonWriter::JsonWriter(std::ostream& out, const char* command) : out_(out) {
  out_ << "{\n  \"format\": " << kJsonFormat << ",\n  \"command\": " << JsonText(command);
}

void JsonWriter::Key(const std::string& key) {
  out_ << ",\n  " << JsonText(key) << ": ";
}

void JsonWriter::Field(const std::string& key, const Json& value) {
  Key(key);
  out_ << JsonText(value);
}

void JsonWriter::BeginList(const std::string& key) {
  Key(key);
  out_ << "[";
  firstRow_ = true;
}

void JsonWriter::Row(const Json& row) {
  // The comma goes before a row because nobody knows yet whether another follows.
  out_ << (firstRow_ ? "\n    " : ",\n    ") << JsonText(row);
  firstRow_ = false;
}

void JsonWriter::EndList() {
  // A list without rows closes on its own line as [].
  out_ << (firstRow_ ? "]" : "\n  ]");
}

void JsonWriter::End() {
  out_ << "\n}\n";
  out_.flush();
}

Json FindingJson(const Finding& f) {
  // ordered_json writes the fields in this order; plain nlohmann::json would sort them by name.
  return {{"severity", SeverityName(f.severity)},
          {"kind", f.kind},
          {"file", f.file},
          {"record", f.record},
          {"message", f.message}};
}

Json OmittedJson(const Findings::Omitted& o) {
  return {{"severity", SeverityName(o.severity)},
          {"kind", o.kind},
          {"file", o.file},
          {"count", o.count}};
}

void JsonError(std::ostream& out, const char* command, const std::string& kind,
               const std::string& file, const std::string& message, int exitCode) {
  JsonWriter w(out, command);
  w.Field("error", {{"kind", kind}, {"file", file}, {"message", message}});
  w.Field("exitCode", exitCode);
  w.End();
}

int ReportError(std::ostream& out, std::ostream& err, bool json, const char* command,
                const std::string& kind, const std::string& file, const std::string& message,
                int exitCode) {
  err << "quillbar-tool: " << (file.empty() ? "" : file + ": ") << message << "\n";
  if (json) JsonError(out, command, kind, file, message, exitCode);
  return exitCode;
}

const char kNotBbsFile[] =
    "not a BBS file (CONFIG.SL2, USER.SL2, SUBBOARD.SL2, FILEDIR.SL2, .HDR, .MSG or .MBR)";

}  // namespace qb::tool

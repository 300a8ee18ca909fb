// `make` and `demo`: a whole BBS directory from a short TOML description, written
// through the BBS builder on the host.
#pragma once

#include <string>

#include "tools/bbs_builder.h"

namespace qb::tool {

// Parses a description.  On an error answers false with "LINE: reason" (or the
// reason alone when no line applies) in *error.
bool ParseDescription(const std::string& text, const std::string& source, builder::Bbs* bbs,
                      std::string* error);

// Creates dir (which must not exist, or be empty), the directories the
// description names below it, and the BBS.  Nothing is left behind on a failure
// of its own making.  Answers false with a reason in *error.
bool MakeBbs(const builder::Bbs& bbs, const std::string& dir, std::string* error);

// The bundled demo description.
extern const char* const kDemoDescription;

}  // namespace qb::tool

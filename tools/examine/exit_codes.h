// The toolkit's exit codes, one scale for every command (quillbar-tool(1) says
// what each means to each command): how bad the worst of what was found is, the
// usage error, and a stop.  A finding's severity is its place on the same scale.
#pragma once

namespace qb::tool::exit_code {

constexpr int kClean = 0;
constexpr int kWarnings = 1;  // also: make and demo made nothing
constexpr int kNotMade = kWarnings;
// Damage found or left; also a refusal that leaves every file as it was (nothing
// to restore, a backup not whole, a file not copied whole).
constexpr int kDamage = 2;
// A file missing or unreadable, or one that cannot be opened, locked or written.
constexpr int kUnreadable = 3;
constexpr int kUsage = 64;
// Stopped by the stop numbered as the Linux signal it is (platform/host.h).
constexpr int Stopped(int stop) {
  return 128 + stop;
}

}  // namespace qb::tool::exit_code

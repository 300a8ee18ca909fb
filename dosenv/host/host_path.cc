#include "dosenv/host/host_path.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace qb::host {

namespace {

char FoldAscii(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool IsDriveLetter(uint8_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// What stands at `path`: 0 when it exists (and, for a directory on the way, is
// one), else the errno.
int Probe(const std::string& path, bool mustBeDirectory) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return errno;
  if (mustBeDirectory && !S_ISDIR(st.st_mode)) return ENOTDIR;
  return 0;
}

// Looks for `name` in the directory `dir` (the prefix resolved so far, empty for
// the current directory) with case folded.  Answers 0 and the entry's own name,
// ENOENT when nothing fits, or the errno of a directory that cannot be read.
int FindEntry(const std::string& dir, const std::string& name, bool mustBeDirectory,
              std::string* entry) {
  DIR* d = opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return errno == ENOENT ? ENOTDIR : errno;
  bool found = false;
  while (const dirent* e = readdir(d)) {
    if (!SameNameCaseBlind(e->d_name, name.c_str())) continue;
    if (found && std::strcmp(e->d_name, entry->c_str()) >= 0) continue;
    if (Probe(dir + e->d_name, mustBeDirectory) != 0) continue;
    *entry = e->d_name;
    found = true;
  }
  closedir(d);
  return found ? 0 : ENOENT;
}

}  // namespace

std::string DosName(const std::string& name) {
  constexpr size_t kNameMax = 8, kExtensionMax = 3;
  const size_t dot = name.find('.');
  if (dot == std::string::npos) return name.size() > kNameMax ? name.substr(0, kNameMax) : name;
  if (dot == 0 || name.find('.', dot + 1) != std::string::npos) return name;
  return name.substr(0, std::min(dot, kNameMax)) + name.substr(dot, 1 + kExtensionMax);
}

bool SameNameCaseBlind(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    if (FoldAscii(*a) != FoldAscii(*b)) return false;
  }
  return *a == *b;
}

int MapDosPath(const Text& dosPath, std::string* hostPath) {
  const uint8_t* p = dosPath.Bytes();
  const size_t n = static_cast<size_t>(dosPath.Length());
  hostPath->clear();
  if (std::memchr(p, 0, n) != nullptr) return EINVAL;
  size_t i = 0;
  if (n >= 2 && p[1] == ':' && IsDriveLetter(p[0])) {
    char name[] = "QUILLBAR_DRIVE_X";
    name[sizeof name - 2] = FoldAscii(static_cast<char>(p[0]));
    const char* root = std::getenv(name);
    if (root == nullptr || *root == '\0') return ENOTDIR;
    hostPath->assign(root);
    i = 2;
    // The drive has no current directory of its own: X:REST is REST in its root.
    if (i < n && p[i] != '\\' && p[i] != '/' && hostPath->back() != '/') hostPath->push_back('/');
  }
  hostPath->reserve(hostPath->size() + n - i);
  if (i == 0) {
    for (; i < n; ++i) hostPath->push_back(p[i] == '\\' ? '/' : static_cast<char>(p[i]));
    return 0;
  }
  // Below a drive every name is a DOS name: DOS cuts what is too long.
  std::string part;
  for (; i <= n; ++i) {
    if (i < n && p[i] != '\\' && p[i] != '/') {
      part.push_back(static_cast<char>(p[i]));
      continue;
    }
    hostPath->append(DosName(part));
    if (i < n) hostPath->push_back('/');
    part.clear();
  }
  return 0;
}

int ResolveCaseBlind(const std::string& hostPath, LastComponent last, std::string* resolved) {
  resolved->clear();
  if (hostPath.empty()) return ENOENT;
  size_t pos = 0;
  if (hostPath[0] == '/') {
    resolved->push_back('/');
    pos = 1;
  }
  std::string component;
  while (pos < hostPath.size()) {
    size_t end = hostPath.find('/', pos);
    if (end == std::string::npos) end = hostPath.size();
    component.assign(hostPath, pos, end - pos);
    pos = end + 1;
    if (component.empty()) continue;  // a doubled separator
    // Only separators may follow: then this is the last name of the path.
    const bool isLast = hostPath.find_first_not_of('/', end) == std::string::npos;
    const bool needDirectory = !isLast || end < hostPath.size();
    if (component == "." || component == "..") {
      resolved->append(component).push_back('/');
      continue;
    }
    int err = Probe(*resolved + component, needDirectory);
    if (err == ENOENT || err == ENOTDIR) {
      // Not there under its own name: DOS would look for its DOS name, in any case.
      const std::string dosName = DosName(component);
      std::string entry = dosName;
      if (dosName != component) err = Probe(*resolved + dosName, needDirectory);
      if (err == ENOENT || err == ENOTDIR)
        err = FindEntry(*resolved, dosName, needDirectory, &entry);
      if (err == 0) {
        component = entry;
      } else if (err == ENOENT && isLast && last == LastComponent::kMayBeNew) {
        err = 0;  // a new file gets its name as given
      } else if (err == ENOENT) {
        err = isLast && !needDirectory ? ENOENT : ENOTDIR;
      }
    }
    if (err != 0) return err;
    resolved->append(component).push_back('/');
  }
  // The separators written after each name: keep one only where the path had one.
  if (hostPath.back() != '/' && resolved->size() > 1) resolved->pop_back();
  return 0;
}

}  // namespace qb::host

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/smb/samba.h"

namespace qb::smbtest {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kSmbd = "/usr/sbin/smbd";

// A port on 127.0.0.1 that nothing uses at this moment.
int FreePort() {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  if (s >= 0) close(s);
  return port;
}

bool Accepts(int port) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = s >= 0 && connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (s >= 0) close(s);
  return ok;
}

std::string UserName() {
  const passwd* pw = getpwuid(getuid());
  return pw != nullptr ? pw->pw_name : "nobody";
}

// In a child before exec: its parent's death (a test killed on its timeout) ends it
// too, so that no server outlives the test that started it.
void DieWithParent() {
  prctl(PR_SET_PDEATHSIG, SIGTERM);
}

// Ends a child (and, for a group leader, its group) by its id: politely first.
void EndChild(pid_t pid, bool group) {
  if (pid <= 0) return;
  const pid_t target = group ? -pid : pid;
  kill(target, SIGTERM);
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      kill(target, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!group) return;
  // A connection's process or helper left behind, if any: the test process is their
  // reaper (see SambaServer), so that none stays as a zombie.
  kill(target, SIGKILL);
  const auto reapUntil = Clock::now() + std::chrono::seconds(5);
  while (waitpid(target, &status, WNOHANG) >= 0 && Clock::now() < reapUntil) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string ReadAll(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace

std::string NodeScript() {
  return std::string(QB_SOURCE_DIR) + "/tests/smb/smb_node.py";
}
// The distribution's own Python: its SMB client library is a package of the
// distribution, which another Python on the PATH does not see.
std::string NodePython() {
  return "/usr/bin/python3";
}

std::string MissingPieces() {
  if (access(kSmbd, X_OK) != 0)
    return "smbd is not installed (scripts/install-deps installs samba)";
  const std::string probe = NodePython() + " -c 'import impacket.smbconnection' 2>/dev/null";
  if (std::system(probe.c_str()) != 0) {
    return "the SMB client library is missing (scripts/install-deps installs python3-impacket)";
  }
  return "";
}

SambaServer::SambaServer(const std::string& stateDir, const std::string& shareDir,
                         const std::vector<std::string>& shareSettings,
                         const std::vector<std::string>& globals)
    : stateDir_(stateDir) {
  for (const char* d : {"state", "lock", "cache", "pid", "private", "ncalrpc", "binddns"}) {
    fs::create_directories(fs::path(stateDir) / d);
  }
  port_ = FreePort();
  const std::string s = stateDir + "/";
  std::ofstream conf(s + "smb.conf");
  conf << "[global]\n"
       << "  interfaces = 127.0.0.1\n  bind interfaces only = yes\n"
       << "  smb ports = " << port_ << "\n  disable netbios = yes\n"
       << "  state directory = " << s << "state\n  lock directory = " << s << "lock\n"
       << "  cache directory = " << s << "cache\n  pid directory = " << s << "pid\n"
       << "  private dir = " << s << "private\n  ncalrpc dir = " << s << "ncalrpc\n"
       << "  binddns dir = " << s << "binddns\n"
       << "  server role = standalone server\n  map to guest = Bad User\n"
       << "  guest account = " << UserName() << "\n"
       << "  load printers = no\n  printcap name = /dev/null\n  disable spoolss = yes\n";
  for (auto& g : globals) conf << "  " << g << "\n";
  conf << "[bbs]\n  path = " << shareDir << "\n  guest ok = yes\n  guest only = yes\n"
       << "  read only = no\n";
  for (auto& line : shareSettings) conf << "  " << line << "\n";
  conf.close();

  // smbd's own helpers outlive it for a moment when it ends; they come to the test
  // process to be reaped rather than to the system's first process.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  const std::string log = s + "smbd.out";
  pid_ = fork();
  if (pid_ == 0) {
    setpgid(0, 0);
    DieWithParent();
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    const std::string config = s + "smb.conf";
    execl(kSmbd, kSmbd, "--foreground", "--no-process-group", "--debug-stdout", "-d", "1", "-s",
          config.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (!Accepts(port_)) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_ || Clock::now() > deadline) {
      ADD_FAILURE() << "smbd did not come up on 127.0.0.1:" << port_ << "\n" << Log();
      EndChild(pid_, true);
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

SambaServer::~SambaServer() {
  EndChild(pid_, true);
}

std::string SambaServer::Log() const {
  return ReadAll(stateDir_ + "/smbd.out");
}

SmbNode::SmbNode(int port, const std::string& dialect) {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe";
    return;
  }
  pid_ = fork();
  if (pid_ == 0) {
    DieWithParent();
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    const std::string p = std::to_string(port), python = NodePython(), script = NodeScript();
    execl(python.c_str(), python.c_str(), script.c_str(), p.c_str(), "bbs", dialect.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  in_ = in[1];
  out_ = out[0];
  errFd_ = err[0];
  fcntl(errFd_, F_SETFL, O_NONBLOCK);
  const std::string first = Ask("", 30);
  ready_ = first == "READY";
  if (!ready_) err_ = "the SMB client did not connect (" + first + ")\n" + err_;
}

SmbNode::~SmbNode() {
  Stop();
}

void SmbNode::Stop() {
  if (in_ >= 0) close(in_);
  in_ = -1;
  EndChild(pid_, false);
  pid_ = -1;
  if (out_ >= 0) close(out_);
  if (errFd_ >= 0) close(errFd_);
  out_ = errFd_ = -1;
}

std::string SmbNode::Ask(const std::string& command, double timeoutSeconds) {
  if (pid_ <= 0 || in_ < 0) return "GONE";
  if (!command.empty()) {
    const std::string line = command + "\n";
    if (write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "GONE";
  }
  const auto deadline =
      Clock::now() + std::chrono::milliseconds(static_cast<long>(timeoutSeconds * 1000));
  while (true) {
    const size_t nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string answer = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return answer;
    }
    const int ms = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    pollfd p{out_, POLLIN, 0};
    if (ms <= 0 || (poll(&p, 1, ms) < 0 && errno != EINTR)) {
      Stop();
      return "TIMEOUT";
    }
    char b[4096];
    const ssize_t n = p.revents != 0 ? read(out_, b, sizeof b) : 0;
    if (p.revents != 0 && n <= 0) {
      ssize_t e;
      while ((e = read(errFd_, b, sizeof b)) > 0) err_.append(b, static_cast<size_t>(e));
      Stop();
      return "GONE";
    }
    if (n > 0) buffer_.append(b, static_cast<size_t>(n));
  }
}

LocalLock::LocalLock(const std::string& path, long offset, long length, Kind kind) {
  int ready[2], release[2];
  if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(release, O_CLOEXEC) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    DieWithParent();
    close(ready[0]);
    close(release[1]);
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = offset;
    fl.l_len = length;
    const char ok = fd >= 0 && fcntl(fd, kind == kOfd ? F_OFD_SETLK : F_SETLK, &fl) == 0 ? 1 : 0;
    if (write(ready[1], &ok, 1) != 1) _exit(1);
    char c;
    while (read(release[0], &c, 1) > 0) {
    }
    _exit(0);
  }
  close(ready[1]);
  close(release[0]);
  release_ = release[1];
  char ok = 0;
  held_ = read(ready[0], &ok, 1) == 1 && ok == 1;
  close(ready[0]);
}

LocalLock::~LocalLock() {
  if (release_ >= 0) close(release_);
  int status = 0;
  if (pid_ > 0) waitpid(pid_, &status, 0);
}

}  // namespace qb::smbtest

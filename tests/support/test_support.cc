#include "tests/support/test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace qb::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "quillbar-test-XXXXXX").string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::vector<uint8_t> ReadHostFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void WriteHostFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

bool HostFileExists(const std::string& path) {
  return fs::exists(path);
}

void CopyTree(const std::string& from, const std::string& to) {
  fs::create_directories(to);
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  for (auto& e : fs::recursive_directory_iterator(to)) {
    fs::permissions(e.path(), fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::add);
    if (e.is_directory()) fs::permissions(e.path(), fs::perms::owner_exec, fs::perm_options::add);
  }
  fs::permissions(to, fs::perms::owner_all, fs::perm_options::add);
}

std::string SampleBbsDir() {
  // Kept in the repository as test data, so that a clone tests on its own.
  fs::path p = fs::path(QB_SOURCE_DIR) / "tests" / "data" / "sample-bbs";
  return p.string();
}

std::string BinaryDir() {
  const char* env = std::getenv("QB_BINARY_DIR");
  return env != nullptr ? env : QB_BINARY_DIR;
}

namespace {

void DrainInto(int fd, std::string& out, bool& open) {
  char buf[65536];
  ssize_t n = read(fd, buf, sizeof buf);
  if (n > 0) {
    out.append(buf, static_cast<size_t>(n));
  } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    open = false;
  }
}

}  // namespace

StartedProcess StartProcess(const std::string& program, const std::vector<std::string>& args,
                            const std::string& cwd, const std::map<std::string, std::string>& env) {
  // Everything the child needs is made before the fork: many tests start processes
  // from several threads at once, and a child of a threaded process may take no
  // lock that another thread held at the fork (the allocator's, the environment's)
  // before it runs the program.
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (env.count(entry.substr(0, entry.find('='))) == 0) environment.push_back(entry);
  }
  for (auto& [k, v] : env) {
    if (!v.empty()) environment.push_back(k + "=" + v);
  }
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const char* dir = cwd.empty() ? nullptr : cwd.c_str();
  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    if (dir != nullptr && chdir(dir) != 0) _exit(126);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(outPipe[1]);
  close(errPipe[1]);
  return StartedProcess{pid, outPipe[0], errPipe[0]};
}

ProcessResult FinishProcess(const StartedProcess& started, double timeoutSeconds) {
  ProcessResult r;
  bool outOpen = true, errOpen = true;
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(static_cast<long>(timeoutSeconds * 1000));
  while (outOpen || errOpen) {
    pollfd fds[2] = {{started.out, POLLIN, 0}, {started.err, POLLIN, 0}};
    int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count());
    if (ms <= 0) {
      kill(started.pid, SIGKILL);
      break;
    }
    if (poll(fds, 2, ms) < 0 && errno != EINTR) break;
    if (outOpen && (fds[0].revents & (POLLIN | POLLHUP))) DrainInto(started.out, r.out, outOpen);
    if (errOpen && (fds[1].revents & (POLLIN | POLLHUP))) DrainInto(started.err, r.err, errOpen);
  }
  close(started.out);
  close(started.err);
  int status = 0;
  waitpid(started.pid, &status, 0);
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::string& cwd, const std::map<std::string, std::string>& env,
                         double timeoutSeconds) {
  return FinishProcess(StartProcess(program, args, cwd, env), timeoutSeconds);
}

HeaderLockHolder::HeaderLockHolder(const std::string& path, int command) {
  // Close-on-exec, so that no program the test starts meanwhile keeps the pipe
  // open and the holder waiting.
  int ready[2], go[2];
  if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(go, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return;
  }
  pid_ = fork();
  if (pid_ == 0) {
    close(ready[0]);
    close(go[1]);
    int fd = open(path.c_str(), O_RDWR);
    struct flock region;
    std::memset(&region, 0, sizeof region);
    region.l_type = F_WRLCK;
    region.l_whence = SEEK_SET;
    region.l_len = 12;
    char ok = fd >= 0 && fcntl(fd, command, &region) == 0 ? 'y' : 'n';
    if (write(ready[1], &ok, 1) != 1) _exit(1);
    char c;
    while (read(go[0], &c, 1) > 0) {
    }
    _exit(0);
  }
  close(ready[1]);
  close(go[0]);
  go_ = go[1];
  char ok = 'n';
  EXPECT_EQ(read(ready[0], &ok, 1), 1);
  close(ready[0]);
  holding_ = ok == 'y';
}

HeaderLockHolder::~HeaderLockHolder() {
  End(SIGKILL);
}

void HeaderLockHolder::Kill() {
  End(SIGKILL);
}

void HeaderLockHolder::End(int signal) {
  if (pid_ <= 0) return;
  if (signal != 0) kill(pid_, signal);
  close(go_);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

ProcessResult RunQuillbar(const std::vector<std::string>& args, const std::string& cwd,
                          const std::map<std::string, std::string>& env) {
  return RunProcess(BinaryDir() + "/quillbar", args, cwd, env);
}

}  // namespace qb::testing

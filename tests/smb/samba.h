// A file server for the tests: the distribution's smbd in the foreground on
// 127.0.0.1, on a port of its own, with a private configuration and private state
// in the test's temporary folder and one guest share, and an SMB client that stands
// for a BBS node on another machine (tests/smb/smb_node.py, run by the
// distribution's Python with its SMB client library).  Both are stopped by their
// process id when their object goes, also when a test fails.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace qb::smbtest {

// Empty when smbd and the client can run here, else why not (the tests skip).
std::string MissingPieces();

class SambaServer {
 public:
  // Starts smbd sharing `shareDir` as the guest share "bbs" with the lines given
  // added to the share's section (and `globals` to [global]); waits until it
  // accepts connections.  Fails the test (and answers false from Ok()) when it
  // does not come up.
  SambaServer(const std::string& stateDir, const std::string& shareDir,
              const std::vector<std::string>& shareSettings = {},
              const std::vector<std::string>& globals = {});
  ~SambaServer();
  SambaServer(const SambaServer&) = delete;
  SambaServer& operator=(const SambaServer&) = delete;

  bool Ok() const { return pid_ > 0; }
  int port() const { return port_; }
  // The server's log so far (for failure messages).
  std::string Log() const;

 private:
  std::string stateDir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// One SMB client connection as a BBS node: commands to smb_node.py, one answer
// line each.
class SmbNode {
 public:
  // dialect: "SMB2" or "NT1".
  SmbNode(int port, const std::string& dialect);
  ~SmbNode();
  SmbNode(const SmbNode&) = delete;
  SmbNode& operator=(const SmbNode&) = delete;

  bool Ok() const { return ready_; }
  // Sends one command and answers its line ("OK ...", "ERR ..."); "TIMEOUT" when
  // none comes within the seconds given (the client is then ended).
  std::string Ask(const std::string& command, double timeoutSeconds = 30);
  std::string Errors() const { return err_; }

 private:
  void Stop();
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, errFd_ = -1;
  std::string buffer_, err_;
  bool ready_ = false;
};

// The client script and the Python that runs it.
std::string NodeScript();
std::string NodePython();

// Holds an open-file-description or classic process lock on a byte range of a
// host file from a process of its own until the object goes.
class LocalLock {
 public:
  enum Kind { kOfd, kClassic };
  LocalLock(const std::string& path, long offset, long length, Kind kind);
  ~LocalLock();
  LocalLock(const LocalLock&) = delete;
  LocalLock& operator=(const LocalLock&) = delete;
  bool Held() const { return held_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool held_ = false;
};

}  // namespace qb::smbtest

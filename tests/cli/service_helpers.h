#pragma once

// What the service's tests share: the service started as a process of its own (its URL read
// from its first line, its standard error kept in a file), and requests to it over loopback
// with plain sockets.

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace service_tests {

extern const std::string kServer;

// The service running: started with `args` after --listen 127.0.0.1:0, on two CPUs of this
// process's, stopped (SIGKILL) when this goes if it still runs.
class Service {
 public:
  explicit Service(const std::vector<std::string>& args, const std::string& logFile);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  bool started() const { return port_ > 0; }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string& firstLine() const { return firstLine_; }
  // Sends a signal; then waits up to `seconds` for the process to end: its exit status, or -1
  // when it did not end (or ended by a signal).
  void signal(int number) const;
  int waitForExit(double seconds);
  // What /proc says of its memory: the resident set now, and its peak, in MiB.
  long residentMb() const;
  long peakResidentMb() const;
  std::string log() const;

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string firstLine_;
  std::string logFile_;
};

struct Answer {
  int status = 0;  // 0: no answer (the connection closed or timed out first)
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// One request on a connection of its own ("Connection: close"), the body sent whole (with its
// Content-Length unless `chunked`), the answer read to the end.
Answer request(int port, const std::string& method, const std::string& target,
               const std::string& body = "", const std::vector<std::string>& headers = {},
               bool chunked = false, double seconds = 120);

// A multipart/form-data body with one file field, and its Content-Type header.
std::string formBody(const std::string& field, const std::string& bytes);
extern const std::string kFormType;

// A connection that stays open, for requests sent in parts.
class Connection {
 public:
  explicit Connection(int port);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  bool send(const std::string& bytes);
  // Reads until the server closes the connection or `seconds` pass: what came, and whether the
  // connection was closed.
  std::string readToEnd(double seconds, bool* closed);

 private:
  int fd_ = -1;
};

}  // namespace service_tests

/*
 * Runs a server program as a child process and talks HTTP to it over raw loopback sockets. The
 * constructor of Service forks, then waits for the child's first line of output and takes the port
 * from it; the other calls depend on that port or on the child's pid. A request flows through
 * connectTo, sendAll, readAll and parse, and a failure on the way surfaces as status 0 rather than
 * as an exception or a test failure. Connection uses the same socket functions but leaves the
 * timing of sends and reads to the caller.
 */
#include "service_helpers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "support/launch.h"

namespace service_tests {

const std::string kServer = SERVER_PATH;
// The boundary must stay the same as the one formBody writes out literally.
const std::string kFormType = "multipart/form-data; boundary=tovalen-test-boundary";

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The kernel gives these fields in kB, so "VmRSS: 204800 kB" yields 200. The result is -1 when the
// field is absent, as it is once the process has ended.
long statusField(pid_t pid, const char* name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(name, 0) == 0) return std::stol(line.substr(std::strlen(name))) / 1024;
  }
  return -1;
}

// The caller owns the returned descriptor; on failure nothing stays open and the result is -1.
int connectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    return fd;
  }
  if (fd >= 0) ::close(fd);
  return -1;
}

bool sendAll(int fd, const std::string& bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a connection closed
    // by the peer into a false result instead of a SIGPIPE that would end the test program.
    const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

std::string readAll(int fd, double seconds, bool* closed) {
  std::string got;
  *closed = false;
  const Clock::time_point start = Clock::now();
  while (since(start) < seconds) {
    pollfd p{fd, POLLIN, 0};
    // The short poll lets the time limit be checked about every 50 ms while nothing arrives.
    if (::poll(&p, 1, 50) <= 0) continue;
    char buffer[65536];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // End of stream and a read error both count as closed; running out of time leaves the flag
    // false.
    if (n <= 0) {
      *closed = true;
      break;
    }
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

// Status stays 0 unless the head is complete and starts with HTTP/1.1.
Answer parse(const std::string& raw) {
  Answer a;
  const auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return a;
  std::istringstream head(raw.substr(0, end));
  std::string line;
  std::getline(head, line);
  if (line.rfind("HTTP/1.1 ", 0) != 0) return a;
  a.status = std::atoi(line.c_str() + 9);
  while (std::getline(head, line)) {
    // The last header line has no carriage return, because the head was cut just before its final
    // CRLF.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    a.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
  }
  a.body = raw.substr(end + 4);
  const auto length = a.headers.find("content-length");
  // A truncated body must not pass for an answer: 60 bytes under a Content-Length of 100 give
  // status 0.
  if (length != a.headers.end() && a.body.size() != std::stoul(length->second)) a.status = 0;
  return a;
}

}  // namespace

Service::Service(const std::vector<std::string>& args, const std::string& logFile)
    : logFile_(logFile) {
  int out[2];
  // Close-on-exec keeps the pipe's own descriptors out of the server; the copy dup2 makes at
  // descriptor 1 does not inherit the flag. On failure port_ stays 0, so started() is false.
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  std::vector<std::string> argv{kServer, "--listen", "127.0.0.1:0"};
  argv.insert(argv.end(), args.begin(), args.end());
  // These point into the strings of argv, which must not change before execv.
  std::vector<char*> pointers;
  for (std::string& a : argv) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    const int log = ::open(logFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int in = ::open("/dev/null", O_RDONLY);
    if (log < 0 || in < 0 || ::dup2(in, 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(log, 2) < 0 ||
        !support::keepCpus(2)) {
      ::_exit(126);
    }
    ::execv(pointers[0], pointers.data());
    ::_exit(127);
  }
  ::close(out[1]);
  bool closed = false;
  std::string got;
  const Clock::time_point start = Clock::now();
  // The parent has closed its write end, so a child that exits early ends the stream and this
  // loop, without waiting out the 60 seconds.
  while (got.find('\n') == std::string::npos && !closed && since(start) < 60) {
    got += readAll(out[0], 0.05, &closed);
  }
  ::close(out[0]);
  firstLine_ = got.substr(0, got.find('\n'));
  const auto colon = firstLine_.rfind(':');
  if (firstLine_.rfind("http://127.0.0.1:", 0) == 0 && colon != std::string::npos) {
    port_ = std::atoi(firstLine_.c_str() + colon + 1);
  }
}

Service::~Service() {
  // A result of 0 means the child still runs; if it has already ended, this same call reaps it.
  if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void Service::signal(int number) const { ::kill(pid_, number); }

int Service::waitForExit(double seconds) {
  const Clock::time_point start = Clock::now();
  while (since(start) < seconds) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // Once reaped, the pid may be reused by the system, so the destructor must no longer act on
      // it.
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

long Service::residentMb() const { return statusField(pid_, "VmRSS:"); }
long Service::peakResidentMb() const { return statusField(pid_, "VmHWM:"); }

std::string Service::log() const {
  std::ifstream in(logFile_, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

Answer request(int port, const std::string& method, const std::string& target,
               const std::string& body, const std::vector<std::string>& headers, bool chunked,
               double seconds) {
  const int fd = connectTo(port);
  if (fd < 0) return {};
  std::string head =
      method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const std::string& h : headers) head += h + "\r\n";
  std::string payload;
  if (chunked) {
    head += "Transfer-Encoding: chunked\r\n";
    // A body of 150000 bytes goes out as chunks of 65536, 65536 and 18928 bytes, with sizes 10000,
    // 10000 and 49f0 in hexadecimal. An empty body sends just the closing zero chunk.
    for (std::size_t at = 0; at < body.size(); at += 65536) {
      const std::size_t n = std::min<std::size_t>(65536, body.size() - at);
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", n);
      payload += size + body.substr(at, n) + "\r\n";
    }
    payload += "0\r\n\r\n";
  } else if (!body.empty() || method == "POST") {
    // An empty POST still states a length of 0, while an empty GET carries no length header.
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    payload = body;
  }
  // A server that answers before the body is read may close the connection on the rest.
  sendAll(fd, head + "\r\n" + payload);
  bool closed = false;
  // The head asked for "Connection: close", so the server's close marks the end of the answer.
  const std::string raw = readAll(fd, seconds, &closed);
  ::close(fd);
  return parse(raw);
}

// The text field comes first, so the picture has to be found by its field name and not by its
// position.
std::string formBody(const std::string& field, const std::string& bytes) {
  return "--tovalen-test-boundary\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\n"
         "a field before the picture\r\n--tovalen-test-boundary\r\n"
         "Content-Disposition: form-data; name=\"" +
         field + "\"; filename=\"photo.jpg\"\r\nContent-Type: image/jpeg\r\n\r\n" + bytes +
         "\r\n--tovalen-test-boundary--\r\n";
}

Connection::Connection(int port) : fd_(connectTo(port)) {}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

bool Connection::send(const std::string& bytes) { return fd_ >= 0 && sendAll(fd_, bytes); }

// Without a connection this waits out the time and returns nothing, with closed false, since poll
// ignores a negative descriptor.
std::string Connection::readToEnd(double seconds, bool* closed) {
  return readAll(fd_, seconds, closed);
}

}  // namespace service_tests

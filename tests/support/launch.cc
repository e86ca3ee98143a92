#include "support/launch.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>

namespace support {
namespace {

long residentMb(pid_t pid) {
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024) / 1024;
}

// The capabilities that let a process past file permissions.
constexpr int kPermissionOverrides[] = {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH};

// In the child of a fork, before exec: the program it starts cannot bypass file permissions. A
// root process keeps its user id, so root's own folders (a checkout in /root) stay reachable,
// but it opens a file only as the file's mode allows its owner, group or others, as any user
// does. An exec as root grants the bounding and the inheritable set, so both lose the overrides
// (and with the inheritable set, the ambient set). Raw system calls: libcap allocates, which the
// child of a threaded process may not do.
bool dropPermissionOverrides() {
  const bool root = getuid() == 0 || geteuid() == 0;
  for (const int cap : kPermissionOverrides) {
    const int held = prctl(PR_CAPBSET_READ, cap, 0, 0, 0);
    if (held < 0) return false;
    // Only a process with CAP_SETPCAP can drop it, and only root's exec grants it.
    if (held == 1 && prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && root) return false;
  }
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  for (const int cap : kPermissionOverrides) {
    data[CAP_TO_INDEX(cap)].inheritable &= ~CAP_TO_MASK(cap);
  }
  return syscall(SYS_capset, &header, data) == 0;
}

// In the child of a fork: only calls that need no lock another thread may hold.
[[noreturn]] void startChild(const Launch& what, char* const* argv, char* const* envp, int outFd,
                             int errFd) {
  const int in =
      open(what.standardInput.empty() ? "/dev/null" : what.standardInput.c_str(), O_RDONLY);
  if (in < 0 || dup2(in, 0) < 0 || dup2(outFd, 1) < 0 || dup2(errFd, 2) < 0) _exit(126);
  if (!what.cwd.empty() && chdir(what.cwd.c_str()) != 0) _exit(126);
  if (!keepCpus(what.cpus)) _exit(126);
  if (what.fileSizeLimit > 0) {
    // A write past the limit then fails with EFBIG instead of ending the process, unless the
    // limit is to end it.
    signal(SIGXFSZ, what.fileSizeLimitKills ? SIG_DFL : SIG_IGN);
    const rlimit limit{static_cast<rlim_t>(what.fileSizeLimit),
                       static_cast<rlim_t>(what.fileSizeLimit)};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
  }
  if (what.permissionsApply && !dropPermissionOverrides()) {
    static const char kCannotDrop[] = "cannot give up the permission overrides\n";
    [[maybe_unused]] const ssize_t n = write(2, kCannotDrop, sizeof kCannotDrop - 1);
    _exit(126);
  }
  if (envp) {
    execve(argv[0], argv, envp);
  } else {
    execv(argv[0], argv);
  }
  static const char kCannot[] = "cannot start the program\n";
  [[maybe_unused]] const ssize_t n = write(2, kCannot, sizeof kCannot - 1);
  _exit(127);
}

}  // namespace

// A different run of CPUs for each child (by its process id), so that tests run side by side
// spread over the machine.
bool keepCpus(int count) {
  cpu_set_t allowed;
  if (count <= 0 || sched_getaffinity(0, sizeof allowed, &allowed) != 0) return count <= 0;
  int ids[CPU_SETSIZE];
  int n = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) ids[n++] = cpu;
  }
  if (n <= count) return true;
  cpu_set_t chosen;
  CPU_ZERO(&chosen);
  const int first = static_cast<int>(static_cast<long>(getpid()) * count % n);
  for (int i = 0; i < count; ++i) CPU_SET(ids[(first + i) % n], &chosen);
  return sched_setaffinity(0, sizeof chosen, &chosen) == 0;
}

Outcome launch(const Launch& what) {
  Outcome result;
  int outPipe[2];
  int errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
    result.err = "cannot make pipes";
    return result;
  }
  std::vector<char*> argv;
  for (const std::string& a : what.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : what.environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = what.argv.empty() ? -1 : fork();
  if (pid == 0) {
    startChild(what, argv.data(), what.ownEnvironment ? envp.data() : nullptr, outPipe[1],
               errPipe[1]);
  }
  close(outPipe[1]);
  close(errPipe[1]);

  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = pid > 0 ? 2 : 0;
  while (open > 0) {
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (elapsed > what.seconds) {
      result.timedOut = true;
      break;
    }
    if (what.killAboveMb > 0 && residentMb(pid) > what.killAboveMb) {
      result.overMemory = true;
      break;
    }
    if (poll(fds, 2, 20) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buffer[65536];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  if (result.timedOut || result.overMemory) kill(pid, SIGKILL);
  for (pollfd& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int wstatus = 0;
  rusage usage{};
  if (pid > 0) wait4(pid, &wstatus, 0, &usage);
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  result.peakRssMb = usage.ru_maxrss / 1024;
  if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) result.signal = WTERMSIG(wstatus);
  return result;
}

}  // namespace support

// The process's control group (control_group.h): its group's folders found from
// /proc/self/cgroup and /proc/self/mountinfo, and a limit read in each up to the root.

#include "platform/host/control_group.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <vector>

namespace platform::host {
namespace {

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) parts.push_back(part);
  return parts;
}

// A mount of a control-group hierarchy: where it is mounted and which group is its root.
struct Mount {
  std::string root;
  std::string point;
};

// The mount of the cgroup2 hierarchy (`controller` empty) or of the v1 hierarchy that holds
// `controller`.
bool findMount(const std::string& mountinfo, const std::string& controller, Mount* found) {
  std::ifstream in(mountinfo);
  std::string line;
  while (std::getline(in, line)) {
    // id parent major:minor root point options [optional...] - type source super-options
    std::istringstream fields(line);
    std::string id, parent, device, root, point, options, field;
    if (!(fields >> id >> parent >> device >> root >> point >> options)) continue;
    while (fields >> field && field != "-") {
    }
    std::string type, source, super;
    if (!(fields >> type >> source >> super)) continue;
    const bool wanted =
        controller.empty()
            ? type == "cgroup2"
            : type == "cgroup" && std::ranges::count(split(super, ','), controller) > 0;
    if (wanted) {
      *found = {root, point};
      return true;
    }
  }
  return false;
}

// The group's folder under its mount, from its path in /proc/self/cgroup.
std::string groupFolder(const std::string& root, const Mount& mount, const std::string& path) {
  std::string relative = path;
  if (mount.root != "/" && relative.rfind(mount.root, 0) == 0) {
    relative = relative.substr(mount.root.size());
  }
  if (relative == "/") relative.clear();
  return root + mount.point + relative;
}

// The smallest limit of the folder and its ancestors up to `top`, or +inf.
double tightest(std::string folder, const std::string& top, const GroupLimit& read) {
  double limit = INFINITY;
  for (;;) {
    limit = std::min(limit, read(folder));
    if (folder.size() <= top.size()) break;
    const auto slash = folder.find_last_of('/');
    if (slash == std::string::npos || slash < top.size()) break;
    folder.resize(slash);
  }
  return limit;
}

}  // namespace

std::string firstLineOf(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

double tightestGroupLimit(const std::string& root, const std::string& controller,
                          const GroupLimit& v2, const GroupLimit& v1) {
  std::ifstream groups(root + "/proc/self/cgroup");
  std::string line;
  double limit = INFINITY;
  while (std::getline(groups, line)) {
    // hierarchy:controllers:path
    const auto first = line.find(':');
    const auto second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    Mount mount;
    if (line.compare(0, first, "0") == 0 && controllers.empty()) {
      if (!findMount(root + "/proc/self/mountinfo", "", &mount)) continue;
      limit = std::min(limit, tightest(groupFolder(root, mount, path), root + mount.point, v2));
    } else if (std::ranges::count(split(controllers, ','), controller) > 0) {
      if (!findMount(root + "/proc/self/mountinfo", controller, &mount)) continue;
      limit = std::min(limit, tightest(groupFolder(root, mount, path), root + mount.point, v1));
    }
  }
  return limit;
}

}  // namespace platform::host

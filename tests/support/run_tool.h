#pragma once

#include <string>
#include <vector>

// The outcome of running a program to its end.
struct ToolResult {
  int status = -1;  // exit status, or 128 + signal number when killed
  std::string out;
  std::string err;
  double seconds = 0;
  bool timedOut = false;
};

// Runs `program` with `args` (no shell), standard input from /dev/null, and collects both
// output streams. A run longer than `timeoutSeconds` is killed and marked as timed out.
ToolResult runTool(const std::string& program, const std::vector<std::string>& args,
                   double timeoutSeconds = 120);

#pragma once

#include <string>

// The numbers of the tool's report line.
struct Report {
  long w = -1, h = -1, x = -1, y = -1;
};

// Reads the report line, exactly: the four numbers in plain decimal, nothing else on the line.
bool parseReport(const std::string& out, Report* r);

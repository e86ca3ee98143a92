#include "support/report.h"

#include <cstdio>

bool parseReport(const std::string& out, Report* r) {
  if (std::sscanf(out.c_str(), "{\"w\":%ld,\"h\":%ld,\"x\":%ld,\"y\":%ld}", &r->w, &r->h, &r->x,
                  &r->y) != 4) {
    return false;
  }
  // Exactly the line the numbers make, nothing around it.
  return out == "{\"w\":" + std::to_string(r->w) + ",\"h\":" + std::to_string(r->h) +
                    ",\"x\":" + std::to_string(r->x) + ",\"y\":" + std::to_string(r->y) + "}\n";
}

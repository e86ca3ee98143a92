#pragma once

// The cut-out run: segments `input`, keeps the selected subjects, writes the PNG to `output`
// and prints the report line. Returns only on success; every failure ends the process.
void run();

#pragma once
// The "testdb" command-line tool: prints every entry of a folder database.
//
// Threads: runs on the starting thread before the core exists; takes the
// core lock for its whole run.

#include <cstdio>
#include <string>

// Prints the text form of every entry of the database at mainPath to out, a
// line each; 0, or 1 when there is no such database or it cannot be read.
int RunTestDbTool(const std::string& mainPath, std::FILE* out);

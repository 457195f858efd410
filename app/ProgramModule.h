// The program's modules: the desktop face, the secret store and the MIME engine, each a shared
// object loaded only when the run needs it, so that a run that never does maps none of its
// libraries. They lie next to the program in a build tree and in ../lib/letterweb when installed.
#pragma once

#include <string>
#include <vector>

namespace lw {

// Where a module is looked for, first match taken, for a program in `programFolder`.
std::vector<std::string> ProgramModuleCandidates(const std::string& programFolder,
                                                 const std::string& fileName);

// The module's path for the running program; empty, with `error` naming where it looked, when
// it is in none of those places. Loads nothing.
std::string FindProgramModule(const std::string& fileName, std::string* error);

// Loads the module (bound at once, so that one built for another program fails here and not in
// mid-run; it stays loaded to the end) and gives the address of `symbol` in it. Null, with
// `error` saying why, when it is not found, does not load or lacks the symbol.
void* LoadProgramModule(const std::string& fileName, const char* symbol, std::string* error);

} // namespace lw

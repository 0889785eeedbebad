// The IOR file of the interop servers: its name from the command line
// (--ior-file FILE), the writing of a reference into it, whole or not at
// all (the test script waits for the file to appear), and its reading by
// the clients.
#ifndef INTEROP_IOR_FILE_H
#define INTEROP_IOR_FILE_H

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

// The FILE of --ior-file FILE, or null.
inline const char* interop_ior_file(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i)
    if (!std::strcmp(argv[i], "--ior-file")) return argv[i + 1];
  return nullptr;
}

// Writes ior and a newline to a scratch file and renames it to path; false
// (with the reason on standard error) when that fails.
inline bool interop_write_ior(const char* path, const char* ior) {
  const std::string tmp = std::string(path) + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f || std::fprintf(f, "%s\n", ior) < 0 || std::fclose(f) != 0 || std::rename(tmp.c_str(), path) != 0) {
    std::perror(path);
    return false;
  }
  return true;
}

// The reference in the first line of the file at path ("" when there is
// none).
inline std::string interop_read_ior(const char* path) {
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  return text;
}

#endif

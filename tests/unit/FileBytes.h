// Reading and writing a test file's exact bytes.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

// Carries whole files to and from strings; a file that cannot be opened reads as an empty string.
inline std::string ReadBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteBytes(const std::filesystem::path& path, const std::string& bytes) {
  // An existing file is cut in place, so its inode, mode and hard links stay.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

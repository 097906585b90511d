#pragma once
// What a read of an executable's file version came to, as the tests compare it: "a.b.c",
// "none" (no version resource), "absent" or "unreadable".
#include <string>

#include "update/pe_version.h"

inline std::string FileVersionText(const FileVersionRead& read) {
  switch (read.state) {
    case FileVersionState::Absent: return "absent";
    case FileVersionState::NoResource: return "none";
    case FileVersionState::Unreadable: return "unreadable";
    case FileVersionState::Version: break;
  }
  const FileVersion& v = read.version;
  return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]);
}

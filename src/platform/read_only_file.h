#pragma once
// A file read by its name through one handle, in bounded pieces at given offsets.
//
// The name itself is opened (FILE_FLAG_OPEN_REPARSE_POINT): a link or any other reparse
// point is refused, never followed, and so is a directory. It is opened for reading and
// shared with readers only, so nobody writes, shortens, renames or deletes it while the
// handle is open; one that someone already holds for writing or deletion, or without read
// sharing, does not open. Bytes are read with ReadFile, never through a mapped view: a read
// that fails (a network share that drops, a disk error) is an error code here, where a
// view's page would raise an in-page exception.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/kernel_handles.h"

class ReadOnlyFile {
 public:
  enum class State {
    Open,        // readable through this object
    Absent,      // nothing under the name, or its folder missing
    Unreadable,  // something is there that could not be opened as a plain file (error())
  };

  // Never throws; a malformed path is Unreadable.
  static ReadOnlyFile Open(const std::wstring& path);

  State state() const { return state_; }
  // The Windows error of an open that failed; a link, a reparse point or a directory:
  // ERROR_CANT_ACCESS_FILE.
  DWORD error() const { return error_; }
  // The file's size when it was opened; it cannot change while it is open.
  uint64_t size() const { return size_; }
  // For the reads of other callers (a hash of the whole file); valid while this lives.
  HANDLE handle() const { return file_.get(); }

  // Reads `length` bytes from `offset` into `buffer`, in pieces of at most kPieceBytes.
  // 0 once all of them are there; ERROR_HANDLE_EOF when the file ends first; else the
  // Windows error of the read that failed. The contents of `buffer` are then unspecified.
  DWORD ReadAt(uint64_t offset, void* buffer, size_t length) const;
  // The same into `bytes`, resized to `length`.
  DWORD ReadAt(uint64_t offset, size_t length, std::string& bytes) const;

  static constexpr size_t kPieceBytes = 1 << 20;

 private:
  ReadOnlyFile(State state, DWORD error) : state_(state), error_(error) {}

  UniqueFileHandle file_;
  State state_;
  DWORD error_;
  uint64_t size_ = 0;
};

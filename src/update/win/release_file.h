#pragma once
// The release's file: created new at the destination right after its name was cleared,
// written as the bytes arrive, then handed to the installation still open.
#include <memory>
#include <optional>
#include <string>

#include "platform/kernel_handles.h"
#include "update/installation.h"
#include "update/release_download.h"
#include "update/release_sequence.h"

// The handle is what keeps writers, renamers and deleters out from the creation until the
// file is in place; every write, check and the rename go through it.
class ReleaseFile final : public ReleaseFileSeam {
 public:
  // CREATE_NEW, shared with readers only, a link never followed: nullptr when anything
  // stands at `path` (planted after the name was cleared) or it cannot be created.
  static std::unique_ptr<ReleaseFile> CreateNew(const std::wstring& path);
  explicit ReleaseFile(UniqueFileHandle handle) : handle_(std::move(handle)) {}

  // ReleaseFileSeam
  bool Write(const char* bytes, size_t size) override;
  // To zero through the handle: the file keeps its name, its handle and everyone kept out.
  bool Truncate() override;
  // The digest of what was written, once the transfer has taken all of it.
  void Written(const Sha256Digest& digest) override { digest_ = digest; }

  // NewFile
  bool IsPlainFile() override;
  bool Flush() override;
  std::optional<uint64_t> Size() override;
  std::optional<Sha256Digest> Sha256() override { return digest_; }
  RenameResult RenameOnto(const std::wstring& target) override;

 private:
  UniqueFileHandle handle_;
  std::optional<Sha256Digest> digest_;
};

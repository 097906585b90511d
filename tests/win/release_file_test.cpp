// Tests of src/update/win/release_file.cpp: the release file emptied through its own handle
// before a second try.
#include "update/win/release_file.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "win_test_support.h"

namespace {

TEST(ReleaseFile, TruncateEmptiesThroughTheHandleAndWritesFromTheStart) {
  TempFolder folder;
  const std::wstring path = folder / L"CORVEXA_VESK_updated.exe";
  std::unique_ptr<ReleaseFile> file = ReleaseFile::CreateNew(path);
  ASSERT_TRUE(file);
  const std::string patch = "BSDIFF40 part of a patch's output";
  ASSERT_TRUE(file->Write(patch.data(), patch.size()));
  // Any digest will do here; it only has to be recorded so that Truncate can be seen to drop it.
  file->Written(Sha256Digest{1});
  ASSERT_TRUE(file->Truncate());
  EXPECT_EQ(file->Size(), std::optional<uint64_t>(0));
  EXPECT_FALSE(file->Sha256()) << "no digest of bytes no longer there";
  EXPECT_FALSE(::DeleteFileW(path.c_str())) << "still ours: never reopened";
  // Writing resumes at offset zero after Truncate, so the size is 2, not the patch's length plus
  // 2.
  ASSERT_TRUE(file->Write("MZ", 2));
  EXPECT_EQ(file->Size(), std::optional<uint64_t>(2));
  // Closing the handle lets the file be read back by its name.
  file.reset();
  EXPECT_EQ(ReadWholeFile(path), "MZ");
}

}  // namespace

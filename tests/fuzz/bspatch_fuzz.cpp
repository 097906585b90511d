// ApplyPatch on the fuzz input in two ways: as a whole patch (the old file a fixed text) and
// as the entries and bytes of a patch built here, compared with a plain model of bsdiff's
// rules.
//
// Checks, from the rules in bspatch.h:
//  - no read outside the inputs, no overflow, no unbounded work (the sanitizers, the time
//    limit), whatever the patch holds;
//  - Applied means exactly newSize bytes written, in pieces of at most 64 KiB; no write
//    after one that failed;
//  - a built patch is applied exactly when the model applies it, with the model's bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "bzip2_writer.h"
#include "update/bspatch.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "bspatch_fuzz: %s\n", what);
  std::abort();
}

class CheckedOutput : public PatchOutput {
 public:
  explicit CheckedOutput(size_t failAt) : failAt_(failAt) {}
  bool Write(const char* bytes, size_t size) override {
    if (failed_) Fail("a write after a failed one");
    if (size == 0 || size > 64 * 1024) Fail("a piece of no bytes or over 64 KiB");
    if (++writes_ == failAt_) return !(failed_ = true);
    data.append(bytes, size);
    return true;
  }
  std::string data;

 private:
  size_t failAt_, writes_ = 0;
  bool failed_ = false;
};

uint64_t HeaderNewSize(std::string_view patch) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(patch[24 + i]);
  return v & ~(1ull << 63);
}

void Check(std::string_view old, std::string_view patch, uint64_t newSize, size_t failAt) {
  CheckedOutput out(failAt);
  const PatchResult result = ApplyPatch(old, patch, newSize, out);
  if (result == PatchResult::Applied && out.data.size() != newSize) Fail("applied, other size");
  if (result == PatchResult::OutputFailed && failAt == 0) Fail("output failed unasked");
}

// bsdiff's rules as this applier takes them, on plain numbers: the new file or nothing.
bool Model(std::string_view old, const std::vector<bzip2_writer::Entry>& entries,
           std::string_view diff, std::string_view extra, int64_t newSize, std::string& out) {
  int64_t oldPos = 0, d = 0, e = 0;
  const int64_t oldSize = static_cast<int64_t>(old.size());
  if (static_cast<int64_t>(entries.size()) > newSize / 8 + 2) return false;
  size_t i = 0;
  for (; static_cast<int64_t>(out.size()) < newSize; ++i) {
    if (i == entries.size()) return false;
    const auto& en = entries[i];
    const int64_t left = newSize - static_cast<int64_t>(out.size());
    if (en.add < 0 || en.copy < 0 || en.add > left || en.copy > left - en.add) return false;
    if (en.add > oldSize - oldPos || en.add > static_cast<int64_t>(diff.size()) - d ||
        en.copy > static_cast<int64_t>(extra.size()) - e)
      return false;
    for (int64_t k = 0; k < en.add; ++k)
      out.push_back(static_cast<char>(diff[static_cast<size_t>(d + k)] +
                                      old[static_cast<size_t>(oldPos + k)]));
    out.append(extra.substr(static_cast<size_t>(e), static_cast<size_t>(en.copy)));
    d += en.add;
    e += en.copy;
    oldPos += en.add;
    if (en.seek < -oldPos || en.seek > oldSize - oldPos) return false;
    oldPos += en.seek;
  }
  return i == entries.size() && d == static_cast<int64_t>(diff.size()) &&
         e == static_cast<int64_t>(extra.size());
}

// The input as a patch to build: a byte of entry count, entries of three small signed
// numbers (two bytes each), then the diff and extra bytes split where a byte says.
void CheckBuilt(std::string_view input, std::string_view old) {
  if (input.size() < 2) return;
  const size_t count = static_cast<unsigned char>(input[0]) % 16;
  size_t at = 1;
  std::vector<bzip2_writer::Entry> entries;
  const auto number = [&]() -> int64_t {
    if (at + 2 > input.size()) return 0;
    const int16_t v = static_cast<int16_t>(static_cast<unsigned char>(input[at]) |
                                           static_cast<unsigned char>(input[at + 1]) << 8);
    at += 2;
    return v % 600;
  };
  for (size_t i = 0; i < count; ++i) {
    const int64_t add = number(), copy = number(), seek = number();
    entries.push_back({add, copy, seek});
  }
  const std::string_view rest = input.substr(at < input.size() ? at : input.size());
  if (rest.empty()) return;
  const size_t split = static_cast<unsigned char>(rest[0]) * rest.size() / 256;
  const std::string_view diff = rest.substr(1, split),
                         extra =
                             rest.substr(1 + (split < rest.size() - 1 ? split : rest.size() - 1));
  int64_t newSize = 0;
  for (const auto& en : entries) newSize += (en.add > 0 ? en.add : 0) + (en.copy > 0 ? en.copy : 0);
  newSize += static_cast<int64_t>(input.size() % 3) - 1;  // sometimes one off
  if (newSize < 0) return;

  const std::string patch =
      bzip2_writer::Patch(entries, std::string(diff), std::string(extra), newSize);
  // The size bound is the caller's concern here: ask for a new size the patch is within.
  std::string expected;
  const bool applies = Model(old, entries, diff, extra, newSize, expected);
  const uint64_t bound = static_cast<uint64_t>(newSize);
  if (!PatchWithinBound(patch.size(), bound)) return;
  CheckedOutput out(0);
  const PatchResult result = ApplyPatch(old, patch, bound, out);
  if ((result == PatchResult::Applied) != applies) Fail("applier and model disagree");
  if (applies && out.data != expected) Fail("applier and model made other bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string old = bzip2_writer::Words();
  if (LooksLikePatch(input) && size >= 32) {
    const uint64_t newSize = HeaderNewSize(input);
    Check(old, input, newSize, 0);
    Check(old, input, newSize, 2);
    Check(old.substr(0, old.size() / 2), input, newSize, 0);
  } else {
    CheckBuilt(input, old);
  }
  return 0;
}

// The bzip2 decoder on the fuzz input, read in pieces of a size the input picks, and the
// input itself written by the test writer and read back.
//
// Checks, from the rules in bzip2_decoder.h:
//  - no read outside the input and no unbounded work (the sanitizers, the time limit);
//  - never more output than the limit, and Read gives fewer bytes than asked only when the
//    stream has ended or failed;
//  - the bytes and the end state do not depend on the size of the pieces read;
//  - what the writer makes of any bytes reads back as those bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "bzip2_writer.h"
#include "update/bzip2_decoder.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "bzip2_decoder_fuzz: %s\n", what);
  std::abort();
}

// Past every seed's output; a larger limit only slows each run (a mutated length or run
// can make megabytes).
constexpr uint64_t kLimit = 64 * 1024;

Bzip2Decoder::State Decode(std::string_view stream, size_t piece, std::string& out) {
  Bzip2Decoder decoder(stream, kLimit);
  std::vector<char> buffer(piece);
  for (;;) {
    const size_t n = decoder.Read(buffer.data(), piece);
    out.append(buffer.data(), n);
    if (n < piece) break;
    if (decoder.state() != Bzip2Decoder::State::Reading) Fail("a full piece after the end");
  }
  if (decoder.state() == Bzip2Decoder::State::Reading) Fail("a short piece while reading");
  if (out.size() > kLimit || decoder.produced() != out.size()) Fail("output past the limit");
  return decoder.state();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string whole, pieces;
  const Bzip2Decoder::State state = Decode(input, 1 << 16, whole);
  const size_t piece = size > 0 ? 1 + data[size - 1] % 61 : 1;
  if (Decode(input, piece, pieces) != state || pieces != whole) Fail("pieces changed the result");

  if (size <= 256) {  // the writer sorts rotations plainly: slow on long repeats
    std::string back;
    const std::string stream = bzip2_writer::Compress(std::string(input));
    if (Decode(stream, 1 << 16, back) != Bzip2Decoder::State::Ended || back != input)
      Fail("the writer's stream did not read back");
  }
  return 0;
}

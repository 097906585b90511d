// An entry point for checking the replay itself: an input "abort" aborts as a failed check
// does, "answer 7" returns 7, anything else passes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input == "abort") std::abort();
  if (input == "answer 7") return 7;
  return 0;
}

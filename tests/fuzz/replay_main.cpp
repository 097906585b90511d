// Runs a fuzz target's entry point once on every file of a seed corpus folder, so that an
// ordinary build (gcc, the sanitizer tree) checks the corpus without libFuzzer.
//
//   NAME_replay FOLDER
//
// The files are taken in name order, each read once and passed in a buffer of exactly its
// size (so a sanitizer sees any read past its end). Before each one its name goes to stderr:
// when a check aborts or a sanitizer ends the process, the last name printed is the input
// that did it. Exits 0 after the last file; 1 when the folder is missing, cannot be listed,
// holds no file, or a file cannot be opened, so a renamed or emptied corpus cannot pass
// unnoticed; 1 too when the entry point answers anything but 0 or -1 (libFuzzer's "do not
// keep this input").
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

namespace fs = std::filesystem;

int Fail(const std::string& message) {
  std::fprintf(stderr, "replay: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return Fail("usage: replay CORPUS_FOLDER");
  const fs::path folder = argv[1];

  std::error_code error;
  if (!fs::is_directory(folder, error)) return Fail("no corpus folder " + folder.string());
  std::vector<fs::path> files;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (it->is_regular_file(error)) files.push_back(it->path());
  }
  if (error) return Fail("cannot list " + folder.string() + ": " + error.message());
  if (files.empty()) return Fail("no input in " + folder.string());
  std::sort(files.begin(), files.end());

  for (const fs::path& file : files) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return Fail("cannot read " + file.string());
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    std::fprintf(stderr, "replay: %s (%zu bytes)\n", file.filename().string().c_str(),
                 bytes.size());
    std::fflush(stderr);
    const std::unique_ptr<uint8_t[]> data(new uint8_t[bytes.size()]);
    std::copy(bytes.begin(), bytes.end(), data.get());
    const int answer = LLVMFuzzerTestOneInput(data.get(), bytes.size());
    if (answer != 0 && answer != -1) {
      return Fail(file.string() + ": the entry point answered " + std::to_string(answer));
    }
  }
  std::printf("replay: %zu inputs from %s\n", files.size(), folder.string().c_str());
  return 0;
}

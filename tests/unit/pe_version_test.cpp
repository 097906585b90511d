// Tests of src/update/pe_version.cpp.
#include "update/pe_version.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "file_version_text.h"

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

// A small PE file as a linker lays one out: headers in the first 0x200 bytes, one .rsrc
// section at RVA 0x1000, file offset 0x200, holding the type, name and language directories,
// the data entry and the VS_VERSION_INFO block (offsets below are within the section).
constexpr uint32_t kPe = 0x80;
constexpr uint32_t kRawResource = 0x200;
constexpr uint32_t kRvaResource = 0x1000;
// Each directory has room for a few entries.
constexpr uint32_t kTypeDir = 0x00, kNameDir = 0x30, kLanguageDir = 0x60, kDataEntry = 0x90;
constexpr uint32_t kBlock = 0xA0;
constexpr uint32_t kBlockSize = 92;  // header, key, padding, VS_FIXEDFILEINFO
constexpr uint32_t kDir = 0x80000000u;

class Pe {
 public:
  explicit Pe(bool plus = true, uint16_t a = 2, uint16_t b = 2, uint16_t c = 0, uint16_t d = 0)
      : bytes_(0x400, '\0'), plus_(plus) {
    Put(0, 'M', 1);
    Put(1, 'Z', 1);
    Put(0x3C, kPe, 4);
    bytes_.replace(kPe, 4, std::string("PE\0\0", 4));
    Put(kPe + 4, plus ? 0x8664 : 0x14C, 2);
    Put(kPe + 6, 1, 2);                // NumberOfSections
    Put(kPe + 20, OptionalSize(), 2);  // SizeOfOptionalHeader
    Put(Optional(), plus ? 0x20B : 0x10B, 2);
    Put(Directories() - 4, 16, 4);  // NumberOfRvaAndSizes
    Put(Directories() + 16, kRvaResource, 4);
    Put(Directories() + 20, kBlock + kBlockSize, 4);
    Section(0, kRvaResource, 0x200, kRawResource);
    Directory(kTypeDir, 0, {{16, kDir | kNameDir}});
    Directory(kNameDir, 0, {{1, kDir | kLanguageDir}});
    Directory(kLanguageDir, 0, {{0x416, kDataEntry}});
    Put(R(kDataEntry), kRvaResource + kBlock, 4);
    Put(R(kDataEntry) + 4, kBlockSize, 4);
    Block(kBlock, a, b, c, d);
  }

  uint32_t OptionalSize() const { return plus_ ? 240 : 224; }
  uint32_t Optional() const { return kPe + 24; }
  uint32_t Directories() const { return Optional() + (plus_ ? 112 : 96); }
  uint32_t SectionTable() const { return Optional() + OptionalSize(); }
  static uint32_t R(uint32_t inResource) { return kRawResource + inResource; }

  Pe& Put(uint32_t offset, uint32_t value, int width) {
    if (bytes_.size() < offset + width) bytes_.resize(offset + width, '\0');
    for (int i = 0; i < width; ++i) bytes_[offset + i] = static_cast<char>(value >> (8 * i));
    return *this;
  }
  Pe& Section(int index, uint32_t rva, uint32_t rawSize, uint32_t rawPointer) {
    const uint32_t entry = SectionTable() + 40 * index;
    bytes_.replace(entry, 6, ".rsrc\0", 6);
    Put(entry + 8, rawSize, 4);  // VirtualSize
    Put(entry + 12, rva, 4);
    Put(entry + 16, rawSize, 4);
    Put(entry + 20, rawPointer, 4);
    return *this;
  }
  // A directory at `at` in the section: `named` name entries first, then the rest.
  Pe& Directory(uint32_t at, uint16_t named, std::vector<std::pair<uint32_t, uint32_t>> entries) {
    Put(R(at) + 12, named, 2);
    Put(R(at) + 14, static_cast<uint32_t>(entries.size()) - named, 2);
    for (size_t i = 0; i < entries.size(); ++i) {
      Put(R(at) + 16 + 8 * static_cast<uint32_t>(i), entries[i].first, 4);
      Put(R(at) + 20 + 8 * static_cast<uint32_t>(i), entries[i].second, 4);
    }
    return *this;
  }
  Pe& Block(uint32_t at, uint16_t a, uint16_t b, uint16_t c, uint16_t d) {
    const uint32_t o = R(at);
    Put(o, kBlockSize, 2);
    Put(o + 2, 52, 2);
    const char16_t key[] = u"VS_VERSION_INFO";
    for (size_t i = 0; i < std::size(key); ++i)
      Put(o + 6 + 2 * static_cast<uint32_t>(i), key[i], 2);
    Put(o + 40, 0xFEEF04BD, 4);
    Put(o + 44, 0x00010000, 4);
    Put(o + 48, uint32_t{a} << 16 | b, 4);
    Put(o + 52, uint32_t{c} << 16 | d, 4);
    return *this;
  }
  Pe& Cut(size_t size) {
    bytes_.resize(size);
    return *this;
  }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
  bool plus_;
};

// What a case reads: a version or no resource.
struct V {
  V(FileVersion version) : read{FileVersionState::Version, version} {}
  V(FileVersionState state) : read{state, {}} {}
  FileVersionRead read;
};
const V kNone = FileVersionState::NoResource;

#ifndef _WIN32
const std::string kRepo = [] {
  const std::string file = __FILE__;
  return file.substr(0, file.rfind("/tests/unit/"));
}();

// What scripts/pe_version.py reads from each of `files`: its version's first three numbers,
// or none when it finds no resource or refuses the file as damaged. One run of the script's
// own reading for all of them (a Python start costs about a second on a busy machine).
// Empty when the script could not be run.
std::vector<V> ScriptReads(const std::vector<std::string>& files) {
  char folder[] = "/tmp/vesk-pe-version.XXXXXX";
  if (!::mkdtemp(folder)) return {};
  for (size_t i = 0; i < files.size(); ++i) {
    std::ofstream(std::string(folder) + "/" + std::to_string(i), std::ios::binary) << files[i];
  }
  const std::string driver =
      "import sys; sys.path.insert(0, sys.argv[1]); import pe_version\n"
      "for i in range(int(sys.argv[3])):\n"
      "    data = open('%s/%d' % (sys.argv[2], i), 'rb').read()\n"
      "    try:\n"
      "        print(pe_version.file_version(data) or 'none')\n"
      "    except pe_version.Damaged:\n"
      "        print('damaged')\n";
  const std::string command = "python3 -c \"" + driver + "\" '" + kRepo + "/scripts' '" + folder +
                              "' " + std::to_string(files.size());
  std::vector<V> reads;
  FILE* pipe = ::popen(command.c_str(), "r");
  char line[256];
  while (pipe && std::fgets(line, sizeof line, pipe)) {
    unsigned a, b, c, d;
    if (std::sscanf(line, "%u.%u.%u.%u", &a, &b, &c, &d) == 4) {
      reads.push_back(
          FileVersion{static_cast<int32_t>(a), static_cast<int32_t>(b), static_cast<int32_t>(c)});
    } else {
      reads.push_back(kNone);
    }
  }
  const int status = pipe ? ::pclose(pipe) : -1;
  std::system(("rm -rf '" + std::string(folder) + "'").c_str());
  if (status != 0 || reads.size() != files.size()) return {};
  return reads;
}
#endif

struct Case {
  const char* name;
  std::string bytes;
  V expected;
};

std::vector<Case> Cases() {
  Pe base;
  const uint32_t block = Pe::R(kBlock);
  const uint32_t table = base.SectionTable();
  std::vector<Case> cases = {
      {"PE32+ at 2.2.0", Pe().bytes(), FileVersion{2, 2, 0}},
      {"PE32 at 1.5.0, the fourth number dropped", Pe(false, 1, 5, 0, 7).bytes(),
       FileVersion{1, 5, 0}},
      {"each number at its largest", Pe(true, 65535, 65535, 65535, 65535).bytes(),
       FileVersion{65535, 65535, 65535}},
      {"zero", Pe(true, 0, 0, 0, 0).bytes(), FileVersion{0, 0, 0}},
      // Where the walk is steered to the one resource it reads.
      {"another type first, RT_VERSION second",
       Pe().Directory(kTypeDir, 0, {{3, kDir | 0x60}, {16, kDir | kNameDir}}).bytes(),
       FileVersion{2, 2, 0}},
      {"a named type skipped",
       Pe().Directory(kTypeDir, 1, {{kDir | 0x10, kDir | 0x60}, {16, kDir | kNameDir}}).bytes(),
       FileVersion{2, 2, 0}},
      {"the first language of two",
       Pe().Directory(kLanguageDir, 0, {{0x409, kDataEntry}, {0x416, 0x110}})
           .Put(Pe::R(0x110), kRvaResource + 0x120, 4)
           .Put(Pe::R(0x114), kBlockSize, 4)
           .Block(0x120, 9, 9, 9, 9)
           .bytes(),
       FileVersion{2, 2, 0}},
      {"a named version resource is read as the first name",
       Pe().Directory(kNameDir, 1, {{kDir | 0x70, kDir | kLanguageDir}}).bytes(),
       FileVersion{2, 2, 0}},
      {"the resource in the second section",
       Pe().Put(kPe + 6, 2, 2)
           .Section(0, 0x2000, 0x200, 0x200)  // .text, say: not this RVA
           .Section(1, kRvaResource, 0x200, 0x200)
           .bytes(),
       FileVersion{2, 2, 0}},
      {"a data size past the end of the file, the block whole in it",
       Pe().Put(Pe::R(kDataEntry) + 4, 0x7FFFFFFF, 4).bytes(), FileVersion{2, 2, 0}},
      {"the file ends right after the fixed part's file version", Pe().Cut(block + 56).bytes(),
       FileVersion{2, 2, 0}},
      // No resource, or not a PE file.
      {"no MZ", Pe().Put(0, 'X', 1).bytes(), kNone},
      {"63 bytes", Pe().Cut(63).bytes(), kNone},
      {"e_lfanew past the end", Pe().Put(0x3C, 0xFFFFFFF0, 4).bytes(), kNone},
      {"no PE signature there", Pe().Put(kPe, 'X', 1).bytes(), kNone},
      {"unknown optional header magic", Pe().Put(base.Optional(), 0x107, 2).bytes(), kNone},
      {"two data directories only", Pe().Put(base.Directories() - 4, 2, 4).bytes(), kNone},
      {"no resource directory", Pe().Put(base.Directories() + 16, 0, 4).bytes(), kNone},
      {"a resource directory of size 0", Pe().Put(base.Directories() + 20, 0, 4).bytes(), kNone},
      {"no RT_VERSION", Pe().Directory(kTypeDir, 0, {{14, kDir | kNameDir}}).bytes(), kNone},
      {"RT_VERSION only as a name",
       Pe().Directory(kTypeDir, 1, {{kDir | 16, kDir | kNameDir}}).bytes(), kNone},
      {"an empty name directory", Pe().Directory(kNameDir, 0, {}).bytes(), kNone},
      {"an empty language directory", Pe().Directory(kLanguageDir, 0, {}).bytes(), kNone},
      // Damage: every offset checked.
      {"the resource RVA in no section", Pe().Put(base.Directories() + 16, 0x5000, 4).bytes(),
       kNone},
      {"the data RVA in no section", Pe().Put(Pe::R(kDataEntry), 0x9000, 4).bytes(), kNone},
      {"a section whose raw data starts past the end",
       Pe().Section(0, kRvaResource, 0x200, 0xFFFFFE00).bytes(), kNone},
      {"no sections", Pe().Put(kPe + 6, 0, 2).bytes(), kNone},
      {"65535 sections, the table past the end", Pe().Put(kPe + 6, 65535, 2).bytes(), kNone},
      {"the section table moved past the end", Pe().Put(kPe + 20, 0xFFFF, 2).bytes(), kNone},
      {"RT_VERSION points at data", Pe().Directory(kTypeDir, 0, {{16, kNameDir}}).bytes(), kNone},
      {"the name points at data", Pe().Directory(kNameDir, 0, {{1, kLanguageDir}}).bytes(), kNone},
      {"the language points at a directory",
       Pe().Directory(kLanguageDir, 0, {{0x416, kDir | kDataEntry}}).bytes(), kNone},
      {"the name points back at the root",
       Pe().Directory(kNameDir, 0, {{1, kDir | kTypeDir}}).bytes(), kNone},
      {"a subdirectory past the end",
       Pe().Directory(kTypeDir, 0, {{16, kDir | 0x7FFFFFF0}}).bytes(), kNone},
      {"a data entry past the end", Pe().Directory(kLanguageDir, 0, {{0x416, 0x7FFFFFF0}}).bytes(),
       kNone},
      {"65535 entries running past the end, none RT_VERSION",
       Pe().Directory(kTypeDir, 0, {{3, kDir | kNameDir}})
           .Put(Pe::R(kTypeDir) + 14, 65535, 2)
           .bytes(),
       kNone},
      {"a data size too small for the fixed part", Pe().Put(Pe::R(kDataEntry) + 4, 55, 4).bytes(),
       kNone},
      {"the key misspelt", Pe().Put(block + 6, 'W', 2).bytes(), kNone},
      {"the key without its NUL", Pe().Put(block + 36, 'X', 2).bytes(), kNone},
      {"the fixed part's signature wrong", Pe().Put(block + 40, 0xFEEF04BE, 4).bytes(), kNone},
      {"the file ends inside the file version", Pe().Cut(block + 55).bytes(), kNone},
      // Nothing past the resource section's raw bytes is read, though the file holds a
      // valid structure there (the section ends at file offset 0x400, RVA 0x1200).
      {"the data RVA one past the section's raw bytes",
       Pe().Put(Pe::R(kDataEntry), kRvaResource + 0x200, 4).Block(0x200, 9, 9, 9, 9).bytes(),
       kNone},
      {"the data entry right after the section",
       Pe().Directory(kLanguageDir, 0, {{0x416, 0x200}})
           .Put(Pe::R(0x200), kRvaResource + kBlock, 4)
           .Put(Pe::R(0x204), kBlockSize, 4)
           .bytes(),
       kNone},
      {"the block running past the section's end",
       Pe().Put(Pe::R(kDataEntry), kRvaResource + 0x1D0, 4).Block(0x1D0, 9, 9, 9, 9).bytes(),
       kNone},
      {"the data in another section than the root",
       Pe().Put(kPe + 6, 2, 2)
           .Section(1, 0x2000, 0x200, 0x400)
           .Put(Pe::R(kDataEntry), 0x2000, 4)
           .Block(0x200, 9, 9, 9, 9)
           .bytes(),
       kNone},
      // The limit is on the bytes the file holds (the limits themselves: LocatePeResources).
      {"a resource section over 64 MiB by its size alone, the file shorter",
       Pe().Section(0, kRvaResource, 0xFFFFFFFF, kRawResource).bytes(), FileVersion{2, 2, 0}},
  };
  // Cut at every boundary before the version is whole: the DOS header, the file header, the
  // optional header, the section table, each directory, the data entry, the block.
  for (uint32_t size :
       {64u, kPe + 4, kPe + 23, base.Optional() + 50, base.Directories() + 20, table + 10,
        table + 23, Pe::R(kTypeDir) + 10, Pe::R(kTypeDir) + 20, Pe::R(kNameDir) + 20,
        Pe::R(kLanguageDir) + 20, Pe::R(kDataEntry) + 8, block + 20, block + 44, block + 50}) {
    cases.push_back({"cut short", Pe().Cut(size).bytes(), kNone});
  }
  return cases;
}

TEST(ReadPeFileVersion, ReadsTheFirstThreeNumbersOrNothing) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(std::string(c.name) + " (" + std::to_string(c.bytes.size()) + " bytes)");
    EXPECT_EQ(FileVersionText(ReadPeFileVersion(c.bytes)), FileVersionText(c.expected.read));
  }
}

// Over the limits the file is there but not read, never "no resource": the headers in the
// first 64 KiB, the resource section at most 64 MiB as the file holds it. The file's size
// is given beside its first 64 KiB, as the installed file's read gives it.
TEST(LocatePeResources, TheLimits) {
  constexpr uint32_t kMiB = 1024 * 1024;
  struct Case {
    const char* name;
    Pe pe;
    uint64_t fileSize;
    const char* state;
    uint32_t size;  // of the range to read, when there is one
  };
  const Case cases[] = {
      {"a section of 64 MiB", Pe().Section(0, kRvaResource, 64 * kMiB, kRawResource),
       kRawResource + 64 * kMiB, "read", 64 * kMiB},
      {"a section over 64 MiB", Pe().Section(0, kRvaResource, 64 * kMiB + 1, kRawResource),
       kRawResource + 64 * kMiB + 1, "unreadable", 0},
      {"a section over 64 MiB, the file ending within 64 MiB of it",
       Pe().Section(0, kRvaResource, 0xFFFFFFFF, kRawResource), kRawResource + 64 * kMiB, "read",
       64 * kMiB},
      {"the PE header past the first 64 KiB", Pe().Put(0x3C, 0x10000, 4), 0x20000, "unreadable", 0},
      {"the PE header past the end of the file", Pe().Put(0x3C, 0x10000, 4), 0x10002, "none", 0},
      {"the section table past the first 64 KiB", Pe().Put(kPe + 6, 2000, 2), 0x20000, "unreadable",
       0},
      {"the section table past the end of the file", Pe().Put(kPe + 6, 2000, 2), 0x10000, "none",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string head = c.pe.bytes();
    head.resize(std::min<uint64_t>(c.fileSize, kPeHeadBytes), '\0');
    const PeResourceSection where = LocatePeResources(head, c.fileSize);
    const std::string state =
        where.state == FileVersionState::Version ? "read" : FileVersionText({where.state, {}});
    EXPECT_EQ(state, c.state);
    if (where.state == FileVersionState::Version) {
      EXPECT_EQ(where.offset, kRawResource);
      EXPECT_EQ(where.size, c.size);
    }
  }
}

// The two steps as the installed file is read: the headers alone, then the one range they
// name, read from the file, give what the whole file gives.
TEST(ReadPeFileVersion, TheHeadersNameTheOneRangeThatIsRead) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(std::string(c.name) + " (" + std::to_string(c.bytes.size()) + " bytes)");
    const std::string_view file(c.bytes);
    const PeResourceSection where = LocatePeResources(file.substr(0, kPeHeadBytes), file.size());
    if (where.state != FileVersionState::Version) {
      EXPECT_EQ(FileVersionText({where.state, {}}), FileVersionText(c.expected.read));
      continue;
    }
    ASSERT_LE(where.offset + where.size, file.size()) << "a range inside the file";
    ASSERT_LE(where.size, kPeResourceBytes);
    EXPECT_EQ(FileVersionText(ReadPeVersionResource(file.substr(where.offset, where.size), where)),
              FileVersionText(c.expected.read));
    // Bytes that ran short between the two reads give no version, never a read past them.
    if (where.size > 0) {
      EXPECT_NE(ReadPeVersionResource(file.substr(where.offset, 0), where).state,
                FileVersionState::Version);
    }
  }
}

#ifndef _WIN32
// The release script reads by the same rules, so it signs what the updater reads.
TEST(ReadPeFileVersion, AgreesWithTheReleaseScript) {
  if (std::system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";
  const std::vector<Case> cases = Cases();
  std::vector<std::string> files;
  for (const Case& c : cases) files.push_back(c.bytes);
  const std::vector<V> script = ScriptReads(files);
  ASSERT_EQ(script.size(), cases.size()) << "scripts/pe_version.py did not run";
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(std::string(cases[i].name) + " (" + std::to_string(cases[i].bytes.size()) +
                 " bytes)");
    EXPECT_EQ(FileVersionText(ReadPeFileVersion(cases[i].bytes)), FileVersionText(script[i].read));
  }
}
#endif

}  // namespace

// The handler std::terminate calls. libstdc++'s default, the verbose handler, prints the
// uncaught exception's demangled type name on stderr, which a GUI program does not have,
// and brings the whole C++ demangler into the executable (about 45 KiB). Defining it here
// keeps the library's copy out; an uncaught exception ends the program just the same.
#include <cstdlib>

namespace __gnu_cxx {

void __verbose_terminate_handler() { std::abort(); }

}  // namespace __gnu_cxx

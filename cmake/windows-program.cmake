# vesk_windows_program(NAME [SOURCES file...] [LIBRARIES lib...]): one Windows program of the
# tests or the benchmark, a wide-character entry point (-municode) over the Win32 base, then
# the libraries it needs besides. SOURCES defaults to NAME.cpp.
function(vesk_windows_program name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;LIBRARIES")
  if(NOT arg_SOURCES)
    set(arg_SOURCES ${name}.cpp)
  endif()
  add_executable(${name} ${arg_SOURCES})
  target_link_options(${name} PRIVATE -municode)
  target_link_libraries(${name} PRIVATE vesk_platform ${arg_LIBRARIES})
endfunction()

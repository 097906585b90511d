# Fails unless the executable's import table names only DLLs that Windows always takes from
# the system folder: KnownDLLs on every Windows from Vista to 10, and comctl32, which the
# manifest binds to the side-by-side copy. Any other DLL would be looked up in the
# executable's own folder first, before the program's first line could prevent it.
#
#   cmake -DOBJDUMP=x86_64-w64-mingw32-objdump -DEXE=CorvexaVESKUpdate.exe -P check-imports.cmake
cmake_policy(SET CMP0057 NEW)
set(_allowed kernel32 user32 gdi32 shell32 ole32 ws2_32 msvcrt advapi32 comctl32)
execute_process(COMMAND "${OBJDUMP}" -p "${EXE}" OUTPUT_VARIABLE _dump RESULT_VARIABLE _status)
if(NOT _status EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${EXE} failed (${_status})")
endif()
string(REGEX MATCHALL "DLL Name: [^\r\n]+" _lines "${_dump}")
if(NOT _lines)
  message(FATAL_ERROR "${EXE}: no import table found")
endif()
set(_names "")
set(_refused "")
foreach(_line IN LISTS _lines)
  string(REGEX REPLACE "^DLL Name: *" "" _name "${_line}")
  string(STRIP "${_name}" _name)
  string(TOLOWER "${_name}" _lower)
  string(REGEX REPLACE "\\.dll$" "" _stem "${_lower}")
  list(APPEND _names "${_lower}")
  if(NOT _stem IN_LIST _allowed)
    list(APPEND _refused "${_name}")
  endif()
endforeach()
if(_refused)
  message(FATAL_ERROR "${EXE} imports DLLs that Windows may take from its own folder: ${_refused}")
endif()
message(STATUS "${EXE} imports: ${_names}")

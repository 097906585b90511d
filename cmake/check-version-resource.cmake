# Fails unless the executable's version resource (its file version, as scripts/pe_version.py
# reads it) is EXPECTED, the project's version.
#
#   cmake -DPYTHON=python3 -DEXE=CorvexaVESKUpdate.exe -DEXPECTED=1.2.0.0 -P check-version-resource.cmake
get_filename_component(_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
execute_process(COMMAND "${PYTHON}" "${_root}/scripts/pe_version.py" "${EXE}"
  OUTPUT_VARIABLE _version RESULT_VARIABLE _status OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT _status EQUAL 0)
  message(FATAL_ERROR "scripts/pe_version.py ${EXE} failed (${_status})")
endif()
if(NOT _version STREQUAL "${EXPECTED}")
  message(FATAL_ERROR "${EXE} carries file version '${_version}', not the project's ${EXPECTED}")
endif()
message(STATUS "${EXE}: file version ${_version}")

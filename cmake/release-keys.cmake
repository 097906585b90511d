# Reads the release public keys from UPDATE_PUBLIC_KEY_FILE into UPDATE_PUBLIC_KEY_PEM (the
# text) and UPDATE_PUBLIC_KEY_BYTES (the keys, as C++ initialisers), and stops the configure
# step unless the file holds one to 8 ECDSA P-256 "PUBLIC KEY" PEM blocks and whitespace,
# nothing else: a key the program cannot use would void every key of the build, and a
# private key passed by mistake would ship in every executable.
#
# Also runs on its own, for the tests: cmake -DUPDATE_PUBLIC_KEY_FILE=FILE -P release-keys.cmake
if(UPDATE_PUBLIC_KEY_FILE STREQUAL "")
  message(FATAL_ERROR
    "No release public key: pass -DUPDATE_PUBLIC_KEY_FILE=/path/to/release-public.pem "
    "(one or more ECDSA P-256 \"PUBLIC KEY\" PEM blocks; tools/release/make-release-key.sh makes a "
    "key pair). The updater has no built-in key.")
endif()
if(NOT EXISTS "${UPDATE_PUBLIC_KEY_FILE}" OR IS_DIRECTORY "${UPDATE_PUBLIC_KEY_FILE}")
  message(FATAL_ERROR "UPDATE_PUBLIC_KEY_FILE names a missing file: ${UPDATE_PUBLIC_KEY_FILE}")
endif()
file(SIZE "${UPDATE_PUBLIC_KEY_FILE}" _vesk_key_file_bytes)
# kMaxPublicKeys keys in PEM take under 1.5 KiB; anything far larger is not a key file. The
# figure is kMaxPublicKeyFileBytes of src/update/signature_format.h, which the release tool reads by.
if(_vesk_key_file_bytes GREATER 16384)
  message(FATAL_ERROR
    "UPDATE_PUBLIC_KEY_FILE ${UPDATE_PUBLIC_KEY_FILE} is ${_vesk_key_file_bytes} bytes: "
    "not a file of release public keys.")
endif()
file(READ "${UPDATE_PUBLIC_KEY_FILE}" UPDATE_PUBLIC_KEY_PEM)
if(UPDATE_PUBLIC_KEY_PEM MATCHES "PRIVATE KEY")
  message(FATAL_ERROR
    "UPDATE_PUBLIC_KEY_FILE ${UPDATE_PUBLIC_KEY_FILE} holds a PRIVATE KEY. Build with the "
    "public half only (openssl ec -in KEY -pubout), and keep the private key off build machines.")
endif()
# Every block is decoded by the updater's own decoder (src/update/signature_format.cpp),
# built for the build host: each an ECDSA P-256 key in SubjectPublicKeyInfo form, strict
# base64, at most 8, nothing else in the file. Its output, the keys' bytes, goes into the
# generated header, so the program decodes no PEM when it runs.
get_filename_component(_vesk_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
if(NOT VESK_KEY_CHECK_DIR)
  set(VESK_KEY_CHECK_DIR "${CMAKE_BINARY_DIR}/release-keys-check")
endif()
set(_vesk_check "${VESK_KEY_CHECK_DIR}/release_keys_check")
set(_vesk_check_sources
  "${CMAKE_CURRENT_LIST_DIR}/release_keys_check.cpp"
  "${_vesk_root}/src/update/signature_format.cpp"
  "${_vesk_root}/src/update/signature_format.h")
set(_vesk_check_stale FALSE)
foreach(_source IN LISTS _vesk_check_sources)
  if("${_source}" IS_NEWER_THAN "${_vesk_check}")
    set(_vesk_check_stale TRUE)
  endif()
endforeach()
if(_vesk_check_stale OR NOT EXISTS "${_vesk_check}")
  find_program(VESK_HOST_CXX NAMES c++ g++ clang++ NO_CMAKE_FIND_ROOT_PATH)
  if(NOT VESK_HOST_CXX)
    message(FATAL_ERROR "No C++ compiler for the build host (c++) to check UPDATE_PUBLIC_KEY_FILE with")
  endif()
  file(MAKE_DIRECTORY "${VESK_KEY_CHECK_DIR}")
  execute_process(
    COMMAND "${VESK_HOST_CXX}" -std=c++17 -O1 "-I${_vesk_root}/src" -o "${_vesk_check}"
            "${CMAKE_CURRENT_LIST_DIR}/release_keys_check.cpp" "${_vesk_root}/src/update/signature_format.cpp"
    RESULT_VARIABLE _vesk_status ERROR_VARIABLE _vesk_errors)
  if(NOT _vesk_status EQUAL 0)
    message(FATAL_ERROR "Building the release key check with ${VESK_HOST_CXX} failed:\n${_vesk_errors}")
  endif()
endif()
execute_process(COMMAND "${_vesk_check}" "${UPDATE_PUBLIC_KEY_FILE}"
  RESULT_VARIABLE _vesk_status OUTPUT_VARIABLE UPDATE_PUBLIC_KEY_BYTES ERROR_VARIABLE _vesk_why
  ERROR_STRIP_TRAILING_WHITESPACE)
if(NOT _vesk_status EQUAL 0)
  message(FATAL_ERROR
    "UPDATE_PUBLIC_KEY_FILE ${UPDATE_PUBLIC_KEY_FILE}, ${_vesk_why}. The file must hold only "
    "ECDSA P-256 \"PUBLIC KEY\" PEM blocks (at most 8) and whitespace.")
endif()

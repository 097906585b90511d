# Reads the release public keys from UPDATE_PUBLIC_KEY_FILE into UPDATE_PUBLIC_KEY_PEM, and
# stops the configure step unless the file holds one or more "PUBLIC KEY" PEM blocks and
# whitespace, nothing else: a private key passed by mistake would ship in every executable.
# The program decodes the blocks strictly once more (DecodePublicKeysPem).
#
# Also runs on its own, for the tests: cmake -DUPDATE_PUBLIC_KEY_FILE=FILE -P release-keys.cmake
if(UPDATE_PUBLIC_KEY_FILE STREQUAL "")
  message(FATAL_ERROR
    "No release public key: pass -DUPDATE_PUBLIC_KEY_FILE=/path/to/release-public.pem "
    "(one or more ECDSA P-256 \"PUBLIC KEY\" PEM blocks; scripts/make-release-key.sh makes a "
    "key pair). The updater has no built-in key.")
endif()
if(NOT EXISTS "${UPDATE_PUBLIC_KEY_FILE}" OR IS_DIRECTORY "${UPDATE_PUBLIC_KEY_FILE}")
  message(FATAL_ERROR "UPDATE_PUBLIC_KEY_FILE names a missing file: ${UPDATE_PUBLIC_KEY_FILE}")
endif()
file(SIZE "${UPDATE_PUBLIC_KEY_FILE}" _vesk_key_file_bytes)
# Eight keys in PEM take under 1.5 KiB; anything far larger is not a key file.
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
set(_vesk_space "[ \t\r\n]*")
set(_vesk_block "-----BEGIN PUBLIC KEY-----\r?\n[A-Za-z0-9+/=\r\n]*\n-----END PUBLIC KEY-----")
if(NOT UPDATE_PUBLIC_KEY_PEM MATCHES "^${_vesk_space}(${_vesk_block}${_vesk_space})+$")
  message(FATAL_ERROR
    "UPDATE_PUBLIC_KEY_FILE ${UPDATE_PUBLIC_KEY_FILE} must hold only \"PUBLIC KEY\" PEM blocks "
    "(-----BEGIN PUBLIC KEY----- ... -----END PUBLIC KEY-----) and whitespace.")
endif()

#pragma once
// The owners of CNG's handles: algorithm providers, hash objects and keys. bcrypt.dll is not
// imported: only it gave the handle, so it is loaded, and its closing function with it.
#include <windows.h>
#include <bcrypt.h>

#include "platform/system_library.h"
#include "platform/unique_handle.h"

struct AlgorithmTraits {  // BCryptCloseAlgorithmProvider; null when empty
  using Value = BCRYPT_ALG_HANDLE;
  static Value Empty() noexcept { return nullptr; }
  static void Close(Value h) noexcept {
    const auto close = FIND_SYSTEM_FUNCTION(L"bcrypt.dll", BCryptCloseAlgorithmProvider);
    if (close) close(h, 0);
  }
};
struct HashTraits {  // BCryptDestroyHash; null when empty
  using Value = BCRYPT_HASH_HANDLE;
  static Value Empty() noexcept { return nullptr; }
  static void Close(Value h) noexcept {
    if (const auto close = FIND_SYSTEM_FUNCTION(L"bcrypt.dll", BCryptDestroyHash)) close(h);
  }
};
struct KeyTraits {  // BCryptDestroyKey; null when empty
  using Value = BCRYPT_KEY_HANDLE;
  static Value Empty() noexcept { return nullptr; }
  static void Close(Value h) noexcept {
    if (const auto close = FIND_SYSTEM_FUNCTION(L"bcrypt.dll", BCryptDestroyKey)) close(h);
  }
};

using UniqueAlgorithm = UniqueHandle<AlgorithmTraits>;  // BCryptOpenAlgorithmProvider
using UniqueHash = UniqueHandle<HashTraits>;            // BCryptCreateHash
using UniqueKey = UniqueHandle<KeyTraits>;              // BCryptImportKeyPair

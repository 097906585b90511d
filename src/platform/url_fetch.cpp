/*
 * Reads a small resource whole through a blocking URL stream, opened after its cache entry is
 * cleared, in pieces of at most 4096 bytes, stopping one byte past the limit so that an over-long
 * body can be told apart.
 */
#include "platform/url_fetch.h"

#include <windows.h>
#include <urlmon.h>
#include <wininet.h>

#include <algorithm>

#include "platform/win_handles.h"

std::optional<std::string> FetchSmallFile(const std::wstring& url, size_t maxBytes) {
  ::DeleteUrlCacheEntryW(url.c_str());
  ComPtr<IStream> stream;
  if (::URLOpenBlockingStreamW(nullptr, url.c_str(), stream.put(), 0, nullptr) != S_OK ||
      !stream) {
    return std::nullopt;
  }
  std::string bytes;
  char buffer[4096];
  // Each pass adds at least one byte or stops, so this ends after maxBytes + 1 bytes.
  while (bytes.size() <= maxBytes) {
    // With maxBytes 5000 the first read asks for 4096 and the second for 905, reaching 5001 bytes
    // and the nullopt below.
    const ULONG wanted = static_cast<ULONG>(std::min(sizeof buffer, maxBytes + 1 - bytes.size()));
    ULONG got = 0;
    const HRESULT result = stream.get()->Read(buffer, wanted, &got);
    if (FAILED(result)) return std::nullopt;
    bytes.append(buffer, std::min<ULONG>(got, wanted));
    if (result != S_OK || got == 0) break;
  }
  if (bytes.empty() || bytes.size() > maxBytes) return std::nullopt;
  return bytes;
}

#pragma once
// A small resource fetched whole over HTTP, for the detached signature.
#include <cstddef>
#include <optional>
#include <string>

// Removes the address's entry from the internet cache, then reads the resource with a
// blocking URL stream. nullopt when the fetch fails, the body is empty or it is longer
// than `maxBytes` (at most maxBytes + 1 bytes are read). The HTTP status is not looked
// at: an error page comes back as its body, and whoever uses the bytes must reject it.
std::optional<std::string> FetchSmallFile(const std::wstring& url, size_t maxBytes);

#pragma once
// The system's own case mapping, the same whatever the user's language: the invariant
// locale (LCMapStringEx), or CharUpperBuffW/CharLowerBuffW should that not keep the length.
#include <string>
#include <string_view>

#include "base/error_text.h"

std::wstring UpperCaseInvariant(std::wstring_view text);
std::wstring LowerCaseInvariant(std::wstring_view text);

class SystemLowerCase final : public LowerCaseMapping {
 public:
  std::wstring Lower(std::wstring_view text) const override { return LowerCaseInvariant(text); }
};

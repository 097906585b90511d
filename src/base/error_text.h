#pragma once
// How an unhandled error is presented in the error box.
#include <string>
#include <string_view>

// A full stop is added when the last unit's code is above that of "."; "" stays "".
std::wstring ErrorBoxText(std::wstring message);

// The seam to the system's case mapping, which the Windows half supplies.
class LowerCaseMapping {
 public:
  virtual ~LowerCaseMapping() = default;
  // `text` with every letter in lower case; other characters unchanged.
  virtual std::wstring Lower(std::wstring_view text) const = 0;
};

// The program's title from its executable path: the file name up to its first dot, its
// first character as it is (a surrogate pair counts as one) and the rest through `lower`
// ("...\CorvexaVESKUpdate.exe" gives "Corvexaveskupdate", "...\ΑΘΗΝΑ.exe" "Αθηνα").
std::wstring ApplicationTitle(std::wstring_view executablePath, const LowerCaseMapping& lower);

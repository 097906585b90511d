#include "update/aplicativo.h"

#include <iterator>

namespace {

struct SupportedApplication {
  const wchar_t* key;
  TAplicativo row;
};

// Built in on purpose: the updater serves exactly these applications and reads no settings.
const SupportedApplication kSupportedApplications[] = {
    {L"VESK", {L"VESK", L"corvexa_vesk.exe", L"CORVEXA_VESK_updated.exe"}},
};

}  // namespace

const TAplicativo* FindSupportedApplication(std::wstring_view key) {
  for (const auto& entry : kSupportedApplications) {
    if (key == entry.key) return &entry.row;
  }
  return nullptr;
}

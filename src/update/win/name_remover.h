#pragma once
// Removes the download's destination by its name (RemoveNameOnly).
#include <string>

#include "update/destination.h"

class WinNameRemover final : public NameRemover {
 public:
  NameRemoval RemoveName(const std::wstring& path) override;
};

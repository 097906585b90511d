#pragma once
// Ending the running copies of the application.
#include <string>

// Asks every process in the system whose image name matches `exe` (ImageNameMatches) to
// terminate with exit code 0. Returns as soon as each has been asked; does not wait for
// them to end. Processes that cannot be opened or terminated are passed over silently.
void EncerrarProcesso(const std::wstring& exe);

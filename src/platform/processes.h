#pragma once
// Finding the running copies of the application, and waiting for them to end.
#include <cstddef>
#include <string>
#include <vector>

#include "platform/kernel_handles.h"

// Every process in the system whose image name matches `exe` (ImageNameMatches), opened
// with PROCESS_TERMINATE and SYNCHRONIZE, in the snapshot's order. A process that cannot be
// opened so is left out silently; no snapshot, no processes.
std::vector<UniqueNullHandle> OpenProcessesNamed(const std::wstring& exe);

// Waits at most `milliseconds` until each of `processes` (1 to MAXIMUM_WAIT_OBJECTS) has
// ended. False on the time-out or when the wait fails.
bool WaitForAllToEnd(const HANDLE* processes, size_t count, DWORD milliseconds);

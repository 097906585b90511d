#pragma once
// What the tests read of the progress object beyond its COM interface: its reference count
// and how many such objects are alive, to see it destroyed by its last Release and by
// nothing else.
#include "update/win/update_service.h"

struct TUpdateServiceTestAccess {
  static LONG RefCount(const TUpdateService& service) { return service.refCount_.load(); }
  static LONG Instances() { return TUpdateService::instances_.load(); }
};

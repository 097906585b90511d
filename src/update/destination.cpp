/*
 * Removes the destination name through the remover, letting WhileHeld repeat tries that report it
 * held, and reduces the result to a yes or no.
 */
#include "update/destination.h"

#include <optional>

bool ClearDestination(NameRemover& remover, MonotonicClock& clock,
                      const std::wstring& destination) {
  const std::optional<bool> cleared = WhileHeld(clock, [&]() -> std::optional<bool> {
    switch (remover.RemoveName(destination)) {
      case NameRemoval::Gone: return true;
      case NameRemoval::Refused: return false;
      // A held name yields nullopt, so WhileHeld may try again.
      case NameRemoval::Held: break;
    }
    return std::nullopt;
  });
  // An empty result, as when the name stayed held, counts as not cleared.
  return cleared.value_or(false);
}

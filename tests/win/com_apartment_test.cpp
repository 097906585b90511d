// Tests of src/platform/com_apartment.h: COM on the thread, and only the owner's own
// apartment taken back.
#include "platform/com_apartment.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(ScopedComApartment, GivesTheThreadAnApartmentAndTakesOnlyItsOwnBack) {
  // Run on fresh threads, so the test program's own COM state plays no part.
  auto onFreshThread = [](auto body) { std::thread(body).join(); };
  onFreshThread([] {
    {
      ScopedComApartment com;
      EXPECT_EQ(com.Result(), S_OK);
      EXPECT_EQ(::CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE)
          << "not single-threaded";
      {
        ScopedComApartment nested;
        EXPECT_EQ(nested.Result(), S_FALSE);
      }
      EXPECT_EQ(::CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE)
          << "the nested owner took the outer one's apartment away";
    }
    const HRESULT after = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    EXPECT_EQ(after, S_OK) << "the apartment outlived its owner";
    if (SUCCEEDED(after)) ::CoUninitialize();
  });
  onFreshThread([] {
    ASSERT_EQ(::CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    {
      ScopedComApartment com;  // refused: the thread is in another apartment
      EXPECT_EQ(com.Result(), RPC_E_CHANGED_MODE);
    }
    const HRESULT still = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    EXPECT_EQ(still, S_FALSE) << "a refused owner uninitialised someone else's COM";
    if (SUCCEEDED(still)) ::CoUninitialize();
    ::CoUninitialize();
  });
}

}  // namespace

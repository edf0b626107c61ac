// The service's reload runs what is registered, for as long as it is.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "framework/Reload.h"

namespace {

TEST(ReloadTest, RunsEachHookInOrderUntilItsHookIsGone) {
  std::string ran;
  TReloadHook first = OnReload([&] { ran += "1"; });
  {
    TReloadHook second = OnReload([&] { ran += "2"; });
    Reload();
    EXPECT_EQ(ran, "12");
  }
  Reload();
  EXPECT_EQ(ran, "121") << "a destroyed hook still ran";
  // Moved, the hook runs once and goes with its last owner.
  TReloadHook moved = std::move(first);
  Reload();
  EXPECT_EQ(ran, "1211");
  moved = OnReload([&] { ran += "3"; });
  Reload();
  EXPECT_EQ(ran, "12113") << "assigning over a hook kept the old one";
}

}  // namespace

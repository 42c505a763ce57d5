// A test fixture that owns a machine and fails the test when the checker fired.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "comdriver/kernel/Kernel.h"

namespace kernel::testing {

class StrictKernelTest : public ::testing::Test {
 protected:
  void TearDown() override { ExpectNoViolations(); }

  // Checks tear-down rules too, then fails on anything the checker recorded.
  void ExpectNoViolations() {
    machine.CheckTearDown();
    EXPECT_THAT(machine.checker().Violations(), ::testing::IsEmpty());
    machine.checker().Take();
  }

  Kernel machine;
};

}  // namespace kernel::testing

#pragma once

#include <gtest/gtest.h>

namespace e2e {

// Every case starts from the same ground: the working configuration, empty
// catalog and driver directories, the system type table kSystemMimeTypes,
// the sample row, and nothing listening.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override;
};

}  // namespace e2e

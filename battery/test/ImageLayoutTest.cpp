#include <gtest/gtest.h>

#include "battery/BatteryImage.h"

namespace cellprobe {
namespace {

TEST(ImageLayoutTest, RegionsTileTheImage) {
  EXPECT_EQ(kRegistrationOffset + kRegistrationSize, kEepromOffset);
  EXPECT_EQ(kEepromOffset + kEepromSize, kMonitorOffset);
  EXPECT_EQ(MonitorImageOffset(kMonitorPageCount), kImageSize);
  EXPECT_EQ(EepromImageOffset(511), 519u);
  EXPECT_EQ(MonitorImageOffset(7, 3), 579u);
}

}  // namespace
}  // namespace cellprobe

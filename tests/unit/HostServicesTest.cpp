#include <gtest/gtest.h>
#include "host/HostString.h"
using QorSocketApi::HostString;
TEST(HostString, Placeholder) { EXPECT_EQ(HostString("").length(), 0u); }

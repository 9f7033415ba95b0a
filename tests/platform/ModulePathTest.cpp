// The executable's own path and the directory part of a path.
#include <gtest/gtest.h>

#include "platform/ModulePath.h"

using namespace platform;

TEST(ModulePath, CutsAtTheLastSlash) {
    EXPECT_EQ(directoryOf("/opt/calvora/bin/calvora-proxy"), "/opt/calvora/bin");
    EXPECT_EQ(directoryOf("/calvora-proxy"), "/");
    EXPECT_EQ(directoryOf("calvora-proxy"), "");
    EXPECT_EQ(directoryOf("C:\\dir\\x.exe"), "");
    EXPECT_FALSE(moduleFileName().empty());
}

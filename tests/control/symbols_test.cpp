// A program that links the control library and the static scan library:
// each keeps its own version texts, and both survive to the end of the
// program (under AddressSanitizer also with no ODR report at start).
#include "cmdapi.h"
#include "scanlib/faultbase.hpp"

#include <gtest/gtest.h>

namespace {

TEST(ControlSymbols, VersionTextsStayApart)
{
    EXPECT_EQ(scanlib::version, "2.6.0");
    EXPECT_EQ(scanlib::build_tag, "x86_64_linux_gcc11");
    EXPECT_EQ(scanlib::build_version, KELVOX_BUILD_VERSION);

    EXPECT_EQ(cmdcore::version, "UNKNOWN");
    EXPECT_EQ(cmdcore::build_version, KELVOX_BUILD_VERSION);
    EXPECT_EQ(cmdcore::build_tag, "x86_64_linux_gcc11");
    EXPECT_EQ(cmdcore::pktschema, "2.99995.9999");

    const char* version = nullptr;
    const char* tag = nullptr;
    ASSERT_EQ(cmdapi_get_library_info(&version, &tag), 0);
    EXPECT_STREQ(version, KELVOX_BUILD_VERSION);
    EXPECT_STREQ(tag, "x86_64_linux_gcc11");
}

} // namespace

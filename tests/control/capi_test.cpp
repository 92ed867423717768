// The control C interface, called from C (capi_calls.c) against a fake
// instrument on 127.0.0.1.
#include "cmdapi.h"
#include "fake_instrument.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

extern "C" {
// These are defined in capi_calls.c. Each returns 0, or the source line of its first failed check,
// which the failure messages below refer to.
int capi_out_values(const char* address);
int capi_last_error(const char* address);
int capi_null_texts(void);
int capi_library(const char* build_version);
int capi_destruct_connected(const char* address, const char* log_file);
}

namespace {

using namespace std::chrono_literals;
using ctrltest::fake_instrument;
using ctrltest::instrument_script;
using ctrltest::reply;

TEST(ControlCInterface, OutValues)
{
    testnet::time_limit limit(30s);
    instrument_script script;
    // One answer for each of the three execute_command calls in capi_out_values, in order. The
    // property set and get are served from the fake's property map instead.
    script.commands = {reply({"first", "second"}, "status=yes"), reply({}, "quiet"),
                       reply({}, "quiet")};
    fake_instrument fake(script);
    EXPECT_EQ(capi_out_values(fake.address().c_str()), 0) << "failed check in capi_calls.c";
}

TEST(ControlCInterface, LastErrorPerHandle)
{
    testnet::time_limit limit(30s);
    // An empty script has no property named missing, which capi_last_error relies on.
    fake_instrument fake({});
    EXPECT_EQ(capi_last_error(fake.address().c_str()), 0) << "failed check in capi_calls.c";
}

TEST(ControlCInterface, NullTexts)
{
    EXPECT_EQ(capi_null_texts(), 0) << "failed check in capi_calls.c";
}

TEST(ControlCInterface, LibraryVersionAndInfo)
{
    EXPECT_EQ(capi_library(KELVOX_BUILD_VERSION), 0) << "failed check in capi_calls.c";
}

TEST(ControlCInterface, DestructClosesAndLogs)
{
    testnet::time_limit limit(30s);
    fake_instrument fake({});
    // The process id in the name keeps concurrent runs apart.
    const auto log = std::filesystem::temp_directory_path() /
                     ("cmdapi_test_" + std::to_string(::getpid()) + ".log");
    EXPECT_EQ(capi_destruct_connected(fake.address().c_str(), log.c_str()), 0)
        << "failed check in capi_calls.c";
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    std::filesystem::remove(log);
    const std::string s = text.str();
    // "i Connection closed\n" is 20 bytes long, so the log must end with the line written when the
    // connected handle was destroyed.
    ASSERT_GE(s.size(), 20u);
    EXPECT_EQ(s.substr(s.size() - 20), "i Connection closed\n");
}

} // namespace

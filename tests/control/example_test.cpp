// The first control program of examples/ (control.c), run as its reader would
// run it, against a fake instrument on 127.0.0.1.
#include "fake_instrument.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using ctrltest::fake_instrument;
using ctrltest::instrument_script;
using ctrltest::reply;

struct run_result {
    int status = -1; // exit status, or -1 when the program did not exit
    std::string output;
};

// Runs the example with the arguments; stdout and stderr together.
run_result run_example(const std::string& arguments)
{
    run_result r;
    // Arguments go through the shell unquoted, and 2>&1 merges stderr into the same pipe.
    const std::string command = std::string(CONTROL_EXAMPLE) + " " + arguments + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return r;
    std::array<char, 256> buffer{};
    std::size_t n = 0;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        r.output.append(buffer.data(), n);
    const int status = ::pclose(pipe);
    // A program ended by a signal leaves status at -1.
    if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
    return r;
}

TEST(ControlExample, ReadsAPropertyAndExecutesACommand)
{
    instrument_script script;
    script.properties["MODE"] = "idle";
    script.commands.push_back(reply({"starting", "ready"}, "done=yes"));
    fake_instrument fake(script);

    // Arguments: address, the property to read, the command and its argument.
    const run_result r = run_example(fake.address() + " MODE START fast");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "MODE = idle\nremark: starting\nremark: ready\nSTART: yes\n");
    ASSERT_TRUE(fake.wait_served(1));
    // The command's argument travels in parentheses. Waiting until the connection has been served
    // to its end ensures the request list is complete.
    EXPECT_EQ(fake.requests(), (std::vector<std::string>{"MODE", "START(fast)"}));
}

TEST(ControlExample, ReportsFailuresThroughTheLastError)
{
    fake_instrument fake({});
    const run_result unknown = run_example(fake.address() + " NOSUCH START");
    EXPECT_EQ(unknown.status, 1);
    // rfind at position 0 checks that the output starts with this prefix.
    EXPECT_EQ(unknown.output.rfind("control: get property: ", 0), 0u) << unknown.output;
    EXPECT_NE(unknown.output.find("unknown property NOSUCH"), std::string::npos) << unknown.output;
    ASSERT_TRUE(fake.wait_served(1));
    // The example stops after the failed get, so START is never sent.
    EXPECT_EQ(fake.requests(), std::vector<std::string>{"NOSUCH"});

    // With only the address given, the example prints its usage line and exits with status 2.
    const run_result usage = run_example(fake.address());
    EXPECT_EQ(usage.status, 2);
    EXPECT_NE(usage.output.find("usage: control"), std::string::npos) << usage.output;
}

} // namespace

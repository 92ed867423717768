// The control session against a fake instrument on 127.0.0.1.
#include "cmdcore.hpp"
#include "fake_instrument.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono_literals;
using ctrltest::answer;
using ctrltest::fake_instrument;
using ctrltest::instrument_script;
using ctrltest::reply;
using remarks_t = std::vector<std::string>;

// Reads the whole file as raw bytes into one string, so a log can be compared with its expected
// text exactly, line breaks included.
std::string slurp(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The message of the exception `f` throws, which must be of type E.
template <class E, class F>
std::string failure(F&& f)
{
    // Runs f and turns the outcome into text, so one EXPECT_EQ checks both type and message: an E
    // gives its what(), any other std::exception a "wrong exception type: " text, and a normal
    // return "no exception". Exceptions not derived from std::exception pass through.
    try {
        f();
    } catch (const E& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("wrong exception type: ") + e.what();
    }
    return "no exception";
}

// Every log file of a test goes into one temporary folder named after the process id, which
// TearDown removes with everything in it.
class ControlSession : public ::testing::Test {
protected:
    // Creates the folder on every call, so the returned path is usable at once; the file itself is
    // left for the session to create.
    std::filesystem::path log_path(const std::string& name)
    {
        const auto dir = std::filesystem::temp_directory_path() /
                         ("cmdcore_test_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        return dir / name;
    }
    // Removes the whole per-process folder after each test, so logs written by one test never show
    // up in the next.
    void TearDown() override
    {
        std::filesystem::remove_all(std::filesystem::temp_directory_path() /
                                    ("cmdcore_test_" + std::to_string(::getpid())));
    }

    // Each test of this fixture runs under a 30-second testnet::time_limit, so a hung exchange
    // ends the test instead of blocking the run.
    testnet::time_limit limit_{30s};
};

TEST_F(ControlSession, AddressFormsConnectToTheirPort)
{
    fake_instrument fake({});
    const std::string port = std::to_string(fake.port());
    const auto log = log_path("address.log");
    cmdcore::ctrl_client_session s;
    for (const std::string& address : {"tcp://127.0.0.1:" + port, "tcp:127.0.0.1:" + port,
                                       "//127.0.0.1:" + port, "127.0.0.1:" + port}) {
        // Logging starts again for each address, and stop_logging comes after close, so the log is
        // read only once the session is done with it.
        s.start_logging(log.string());
        s.open(address);
        s.close();
        s.stop_logging();
        const std::string text = slurp(log);
        EXPECT_EQ(text.substr(0, text.find('\n')), "i Connected to tcp://127.0.0.1:" + port)
            << address;
    }
}

// One scripted reply carries three remarks and a result whose value holds a quoted "a=b". The
// result is the text after the first unquoted '=' of the result line, so "status=\"a=b\" ok"
// yields "\"a=b\" ok".
TEST_F(ControlSession, RemarksResultsAndProperties)
{
    instrument_script script;
    script.commands = {reply({"first", "second", "third"}, "status=\"a=b\" ok"), reply({}, "next=x")};
    script.properties["mode"] = "scan";
    fake_instrument fake(script);

    cmdcore::ctrl_client_session s;
    s.cancel(); // queued only: changes nothing
    s.open(fake.address());

    std::string result, prompt;
    remarks_t remarks;
    s.execute_command("status", "all", &result, &prompt, &remarks);
    EXPECT_EQ(result, "\"a=b\" ok");
    EXPECT_EQ(prompt, "fake>");
    EXPECT_EQ(remarks, (remarks_t{"first", "second", "third"}));

    // A cancel between exchanges must leave the next command working normally.
    s.cancel();
    // The prompt pointer may be null. The remarks vector is replaced, not appended to: it held
    // three remarks and must end empty.
    s.execute_command("next", "", &result, nullptr, &remarks);
    EXPECT_EQ(result, "x");
    EXPECT_TRUE(remarks.empty());

    // Properties come from the script's property map. The set changes what the next get returns,
    // and a get accepts null prompt and remarks pointers.
    std::string value;
    s.get_property("mode", value, &prompt, &remarks);
    EXPECT_EQ(value, "scan");
    s.set_property("mode", "idle", &prompt, &remarks);
    EXPECT_EQ(prompt, "fake>");
    s.get_property("mode", value, nullptr, nullptr);
    EXPECT_EQ(value, "idle");
    // Both scripted command replies are used up, so "nulls" is expected to end in a
    // std::runtime_error.
    EXPECT_THROW(s.execute_command("nulls", "", nullptr, nullptr, nullptr), std::runtime_error);

    s.close();
    // join waits for the fake to finish before its received bytes are compared. The expected text
    // shows a command is sent as name(args), a property get as the bare name and a set as
    // name=value.
    fake.join();
    // Exactly one carriage return ends each request; nothing is quoted.
    EXPECT_EQ(fake.received(), "status(all)\rnext()\rmode\rmode=idle\rmode\rnulls()\r");
}

// The reply holds a remark and then a line starting with '?'. That line's text, without the '?',
// becomes the exception message.
TEST_F(ControlSession, ErrorLineKeepsOutParametersAndReadsThePrompt)
{
    instrument_script script;
    script.commands = {answer{"\\half done\r\n?device busy\r\n"}, reply({}, "again=ok")};
    fake_instrument fake(script);
    cmdcore::ctrl_client_session s;
    s.open(fake.address());

    // Sentinel values show that a failed exchange writes none of the out parameters, not even the
    // remark read before the error line.
    std::string result = "r", prompt = "p";
    remarks_t remarks{"keep"};
    EXPECT_EQ(failure<std::runtime_error>(
                  [&] { s.execute_command("go", "", &result, &prompt, &remarks); }),
              "device busy");
    EXPECT_EQ(result, "r");
    EXPECT_EQ(prompt, "p");
    EXPECT_EQ(remarks, remarks_t{"keep"});

    // The prompt after the error line was read: the next reply is its own.
    s.execute_command("again", "", &result, &prompt, &remarks);
    EXPECT_EQ(result, "ok");
    EXPECT_EQ(prompt, "fake>");
    EXPECT_TRUE(remarks.empty());
}

// The first reply has a line with no known leading character between a remark and a result. The
// exception quotes that line, and the reply's remaining lines must be skipped rather than read as
// the next reply.
TEST_F(ControlSession, UnexpectedLineSkipsTheRestOfItsReply)
{
    instrument_script script;
    script.commands = {answer{"\\note\r\ngarbage\r\n\\more\r\n*first=1\r\n"},
                       answer{"\r\n*second=2\r\n"}, reply({"r"}, "third=3")};
    fake_instrument fake(script);
    cmdcore::ctrl_client_session s;
    s.open(fake.address());

    std::string result = "untouched";
    EXPECT_EQ(failure<std::runtime_error>(
                  [&] { s.execute_command("one", "", &result, nullptr, nullptr); }),
              "Unexpected response from interface: garbage");
    // The second reply starts with an empty line, so the message ends right after its colon, and
    // that reply's result line is skipped too.
    EXPECT_EQ(failure<std::runtime_error>(
                  [&] { s.execute_command("two", "", &result, nullptr, nullptr); }),
              "Unexpected response from interface: ");
    EXPECT_EQ(result, "untouched");
    remarks_t remarks;
    std::string prompt;
    // "three" gets its own remark, result and prompt only if both earlier replies, prompts
    // included, were fully consumed.
    s.execute_command("three", "", &result, &prompt, &remarks);
    EXPECT_EQ(result, "3");
    EXPECT_EQ(remarks, remarks_t{"r"});
    EXPECT_EQ(prompt, "fake>");
}

// Each row gives the prompt the fake sends and the prompt the session keeps. A multi-line prompt
// keeps its inner line break but loses the one right before '>', and a UTF-8 degree sign before
// '>' passes unchanged.
TEST_F(ControlSession, PromptForms)
{
    struct row {
        std::string sent, kept;
    };
    const row rows[] = {
        {">", ">"},
        {"fake>", "fake>"},
        {"line one\r\nline two\r\n>", "line one\r\nline two>"},
        {"\xc2\xb0>", "\xc2\xb0>"},
    };
    for (const row& r : rows) {
        instrument_script script;
        script.prompt = r.sent;
        // A result line whose name is empty still yields the value after '='.
        script.commands = {reply({}, "=v")};
        fake_instrument fake(script);
        cmdcore::ctrl_client_session s;
        s.open(fake.address());
        std::string result, prompt;
        s.execute_command("c", "", &result, &prompt, nullptr);
        EXPECT_EQ(prompt, r.kept);
        EXPECT_EQ(result, "v");
    }
}

// The log gives each event its own line: "i" for the session's notes, ">" for what was sent, "<"
// for each received line and "!" for a failed send. Prompts are logged without their final '>', as
// "< fake" shows.
TEST_F(ControlSession, LogFileOfOneSession)
{
    instrument_script script;
    script.commands = {reply({"one remark"}, "status=ok"), answer{"?no\r\n"},
                       answer{"", false, true}};
    fake_instrument fake(script);
    const std::string port = std::to_string(fake.port());
    const auto log = log_path("session.log");

    cmdcore::ctrl_client_session s;
    s.start_logging(log.string());
    s.open("tcp://127.0.0.1:" + port);
    std::string value;
    s.execute_command("status", "all", nullptr, nullptr, nullptr);
    s.set_property("speed", "5", nullptr, nullptr);
    s.get_property("speed", value, nullptr, nullptr);
    // "fail" gets the "?no" line and throws a runtime_error, and the log shows its prompt was
    // still read.
    EXPECT_THROW(s.execute_command("fail", "", nullptr, nullptr, nullptr), std::runtime_error);
    // The instrument hangs up: the read ends, and once the reset of the
    // following send has come back, sending fails too.
    EXPECT_THROW(s.execute_command("bye", "", nullptr, nullptr, nullptr),
                 boost::system::system_error);
    // The test goes on only once the fake has served its one connection. The sleeps give the
    // peer's reset time to arrive, so "late" may fail in writing or in reading, which is why any
    // std::exception is accepted.
    ASSERT_TRUE(fake.wait_served(1));
    std::this_thread::sleep_for(200ms);
    EXPECT_THROW(s.execute_command("late", "", nullptr, nullptr, nullptr), std::exception);
    std::this_thread::sleep_for(200ms);
    EXPECT_THROW(s.execute_command("later", "", nullptr, nullptr, nullptr), cmdcore::ctrl_error);
    // A second close is allowed, and the expected tail shows "Connection closed" logged only once.
    s.close();
    s.close();
    s.stop_logging();

    const std::string expected = "i Connected to tcp://127.0.0.1:" + port +
                                 "\n"
                                 "< FAKE-INSTRUMENT 1.0\n"
                                 "i Instrument: FAKE-INSTRUMENT 1.0\n"
                                 "< fake\n"
                                 "i Execute status(all)\n"
                                 "> status(all)\n"
                                 "< \\one remark\n"
                                 "< *status=ok\n"
                                 "< fake\n"
                                 "i Set property speed=5\n"
                                 "> speed=5\n"
                                 "< *speed=5\n"
                                 "< fake\n"
                                 "i Get property speed\n"
                                 "> speed\n"
                                 "< *speed=5\n"
                                 "< fake\n"
                                 "i Execute fail()\n"
                                 "> fail()\n"
                                 "< ?no\n"
                                 "< fake\n"
                                 "i Execute bye()\n"
                                 "> bye()\n";
    const std::string text = slurp(log);
    // The head of the log is fixed. Only the part from "late" on depends on timing, and it is
    // matched against its two allowed forms.
    ASSERT_EQ(text.substr(0, expected.size()), expected);
    // The send after the hang-up may still pass (its reset comes back later);
    // the last one fails, and the closing is logged once.
    const std::string tail = text.substr(expected.size());
    const std::string late_ok = "i Execute late()\n> late()\n";
    const std::string late_failed = "i Execute late()\n! Cannot write to socket\n";
    const std::string end = "i Execute later()\n! Cannot write to socket\ni Connection closed\n";
    EXPECT_TRUE(tail == late_ok + end || tail == late_failed + end) << tail;
}

// One session goes through several failed states in turn and must stay usable after each of them.
TEST_F(ControlSession, Failures)
{
    cmdcore::ctrl_client_session s;
    std::string value;
    const auto log = log_path("failures.log");
    s.start_logging(log.string());

    // Closed: every exchange is refused before anything is logged or sent.
    EXPECT_EQ(failure<std::runtime_error>(
                  [&] { s.execute_command("a\r", "b", nullptr, nullptr, nullptr); }),
              "Not connected");
    EXPECT_EQ(failure<std::runtime_error>([&] { s.set_property("a", "b", nullptr, nullptr); }),
              "Not connected");
    EXPECT_EQ(failure<std::runtime_error>([&] { s.get_property("a", value, nullptr, nullptr); }),
              "Not connected");
    // close on a session that never opened throws nothing and, like the refused exchanges, leaves
    // the log empty.
    s.close();
    EXPECT_EQ(slurp(log), "");

    // A port nobody listens on: the attempt's socket is closed again.
    int free_port = 0;
    {
        // The port is read while the probe exists and used only after the probe has gone, so the
        // connect is expected to be refused.
        fake_instrument probe({});
        free_port = probe.port();
    }
    EXPECT_EQ(failure<boost::system::system_error>(
                  [&] { s.open("127.0.0.1:" + std::to_string(free_port)); }),
              "Connection refused");
    // A failed open leaves the session closed.
    EXPECT_EQ(failure<std::runtime_error>([&] { s.get_property("a", value, nullptr, nullptr); }),
              "Not connected");

    // An instrument that hangs up before its first prompt: the connection is
    // closed again.
    {
        // The server sends a first line and only part of a prompt, with no '>', and then ends, so
        // waiting for the prompt meets end of file.
        testnet::script_server mute([](testnet::peer& p) { p.send("FAKE\r\npro"); });
        EXPECT_EQ(failure<boost::system::system_error>(
                      [&] { s.open("127.0.0.1:" + std::to_string(mute.port())); }),
                  "read_until: End of file");
        EXPECT_EQ(
            failure<std::runtime_error>([&] { s.get_property("a", value, nullptr, nullptr); }),
            "Not connected");
    }

    instrument_script script;
    // The second scripted answer stops in the middle of a result line.
    script.commands = {reply({}, "=1"), answer{"\\partial\r\n*cut", false, true}};
    fake_instrument fake(script);
    s.open(fake.address());

    // Resolution failures leave the connection as it was.
    for (const char* address : {"TCP://host", "127.0.0.1:no-such-service"})
        EXPECT_EQ(failure<boost::system::system_error>([&] { s.open(address); }).rfind(
                      "resolve: ", 0),
                  0u)
            << address;

    // Line breaks in any part of a request are refused; nothing is sent.
    for (const auto& request : {std::pair<std::string, std::string>{"cmd\r", ""},
                                {"cmd", "x\ny"},
                                {"name\n", "v"},
                                {"name", "v\r"}}) {
        const std::string& a = request.first;
        const std::string& b = request.second;
        EXPECT_EQ(failure<std::runtime_error>(
                      [&] { s.execute_command(a, b, nullptr, nullptr, nullptr); }),
                  "Request contains a line break");
        EXPECT_EQ(failure<std::runtime_error>([&] { s.set_property(a, b, nullptr, nullptr); }),
                  "Request contains a line break");
    }
    EXPECT_EQ(failure<std::runtime_error>([&] { s.get_property("a\nb", value, nullptr, nullptr); }),
              "Request contains a line break");

    std::string result;
    s.execute_command("one", "", &result, nullptr, nullptr);
    EXPECT_EQ(result, "1");

    // The instrument closes in the middle of a reply.
    EXPECT_EQ(failure<boost::system::system_error>(
                  [&] { s.execute_command("two", "", &result, nullptr, nullptr); }),
              "read_until: End of file");
    ASSERT_TRUE(fake.wait_served(1));
    // Sends to the closed peer fail as a ctrl_error (the process gets no
    // SIGPIPE); the first one may still pass and fail in reading.
    std::string last;
    // Up to ten tries, 50 ms apart, stopping at the first ctrl_error whose text starts with
    // "Cannot write to socket, code: ". A read_until error may come first while the reset is still
    // on its way.
    for (int i = 0; i < 10 && last.rfind("Cannot write to socket, code: ", 0) != 0; ++i) {
        std::this_thread::sleep_for(50ms);
        try {
            s.set_property("x", "1", nullptr, nullptr);
        } catch (const cmdcore::ctrl_error& e) {
            last = e.what();
        } catch (const boost::system::system_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind("read_until: ", 0), 0u) << e.what();
        }
    }
    EXPECT_EQ(last.rfind("Cannot write to socket, code: ", 0), 0u) << last;
    s.close();
    // The fake saw only "one()" and "two()": no refused request, and nothing sent after the
    // hang-up, ever reached it.
    EXPECT_EQ(fake.requests(), (remarks_t{"one()", "two()"}));
}

// A failed start_logging leaves logging off altogether. The earlier good.log gets nothing from the
// open and close that follow, and the bad path is never created.
TEST_F(ControlSession, UnopenableLogFileLeavesLoggingOff)
{
    fake_instrument fake({});
    const auto good = log_path("good.log");
    cmdcore::ctrl_client_session s;
    s.start_logging(good.string());
    const std::string bad = (log_path("missing") / "dir" / "x.log").string();
    EXPECT_EQ(failure<std::runtime_error>([&] { s.start_logging(bad); }),
              "Cannot open log file: " + bad);
    s.open(fake.address());
    s.close();
    EXPECT_EQ(slurp(good), "");
    EXPECT_FALSE(std::filesystem::exists(bad));
}

TEST_F(ControlSession, StaleBytesAreDroppedOnReconnect)
{
    // Connections 0 and 1 send more than their greeting; a reader that kept
    // those bytes would take them for the next connection's greeting.
    instrument_script script;
    // Extra bytes follow the greeting on the first two connections only; the third gets none.
    script.after_greeting[0] = "STALE\r\nstale>\\old\r\n";
    script.after_greeting[1] = "STALE\r\nstale>";
    script.commands = {reply({}, "a=1")};
    fake_instrument fake(script);
    const auto log = log_path("stale.log");
    cmdcore::ctrl_client_session s;
    s.start_logging(log.string());
    s.open(fake.address());
    s.close();
    s.open(fake.address());
    // This open drops the current connection and makes a third one, which "a" then uses.
    s.open(fake.address()); // reconnects while connected
    std::string result, prompt;
    remarks_t remarks;
    s.execute_command("a", "", &result, &prompt, &remarks);
    EXPECT_EQ(result, "1");
    EXPECT_EQ(prompt, "fake>");
    EXPECT_TRUE(remarks.empty());
    s.stop_logging();

    // Each of the three opens must log the real greeting line, never the stale text.
    std::istringstream lines(slurp(log));
    int greetings = 0;
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("i Instrument: ", 0) == 0) {
            EXPECT_EQ(line, "i Instrument: FAKE-INSTRUMENT 1.0");
            ++greetings;
        }
    EXPECT_EQ(greetings, 3);
}

} // namespace

// Connection factories: the scheme of the URI chooses the connection.
#include "scanlib/connection.hpp"
#include "scanlib/diskchan.hpp"
#include "scanlib/qsdplink.hpp"
#include "scanlib/qstplink.hpp"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

namespace fs = boost::filesystem;

namespace {

// Runs each test in a fresh temporary directory (relative names resolve there).
class Factory : public ::testing::Test {
protected:
    // Each test runs with the working directory set to a fresh directory of its own, so the
    // relative names written by put and opened by the factories land there.
    void SetUp() override
    {
        old_ = fs::current_path();
        dir_ = fs::temp_directory_path() / fs::unique_path("kelvox-factory-%%%%-%%%%");
        fs::create_directories(dir_);
        fs::current_path(dir_);
    }
    void TearDown() override
    {
        // The old working directory is restored before the removal, so later tests do not start in
        // a directory that no longer exists.
        fs::current_path(old_);
        fs::remove_all(dir_);
    }
    // Creates any parent folders a name needs, such as FILE:/data for "FILE:/data/scan.tvk"; the
    // temporary stream closes at the end of the statement.
    static void put(const std::string& name, const std::string& content)
    {
        const fs::path p(name);
        if (p.has_parent_path()) fs::create_directories(p.parent_path());
        std::ofstream(name, std::ios::binary) << content;
    }
    // Checks that the factory chose a file connection, then makes one readsome call into 64 bytes
    // and shrinks the text to the count it returns.
    static std::string read_all(const std::string& uri)
    {
        std::shared_ptr<scanlib::basic_rconnection> c(
            scanlib::basic_rconnection::create_impl(uri, "", ""));
        EXPECT_NE(dynamic_cast<scanlib::file_rconnection*>(c.get()), nullptr) << uri;
        c->open();
        std::string out(64, '\0');
        out.resize(c->readsome(out.data(), out.size()));
        return out;
    }

private:
    fs::path old_, dir_;
};

// Upper-case FILE:, a leading colon, a drive letter or a colon inside the name is no scheme, so
// the whole URI is the file name; only lower-case file: is cut off, turning file:plain.tvk into
// plain.tvk.
TEST_F(Factory, ReadSchemeTable)
{
    // Each URI must reach the file named on the right.
    const std::pair<std::string, std::string> cases[] = {
        {"scan.tvk", "scan.tvk"},
        {"data/run:7.tvk", "data/run:7.tvk"},
        {"FILE:/data/scan.tvk", "FILE:/data/scan.tvk"},
        {":scan.tvk", ":scan.tvk"},
        {"C:\\data\\scan.tvk", "C:\\data\\scan.tvk"},
        {"file:plain.tvk", "plain.tvk"},
    };
    for (const auto& [uri, file] : cases) {
        put(file, "content of " + uri);
        EXPECT_EQ(read_all(uri), "content of " + uri) << uri;
    }
}

TEST_F(Factory, NetworkSchemes)
{
    std::unique_ptr<scanlib::basic_rconnection> t(
        scanlib::basic_rconnection::create_impl("qstp://127.0.0.1:1/current", "tok:5", ""));
    auto* tcp = dynamic_cast<scanlib::qstp_rconnection*>(t.get());
    ASSERT_NE(tcp, nullptr);
    EXPECT_EQ(tcp->continuation(), "tok:5"); // the continuation reaches the connection

    std::unique_ptr<scanlib::basic_rconnection> u(
        scanlib::basic_rconnection::create_impl("qsdp://127.0.0.1:1", "", ""));
    EXPECT_NE(dynamic_cast<scanlib::qsdp_rconnection*>(u.get()), nullptr);

    // Constructor failures pass unchanged.
    try {
        // An empty host is rejected while the connection is built, and the factory lets the
        // runtime_error through unchanged.
        std::unique_ptr<scanlib::basic_rconnection>(
            scanlib::basic_rconnection::create_impl("qstp://:1/x", "", ""));
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Invalid address/service syntax.");
    }
    // "QSTP" is not "qstp": a file name, which does not exist here.
    EXPECT_THROW(std::unique_ptr<scanlib::basic_rconnection>(
                     scanlib::basic_rconnection::create_impl("QSTP://127.0.0.1/x", "", "")),
                 std::runtime_error);
}

TEST_F(Factory, WriteAndReadWrite)
{
    fs::create_directories("qstp:/127.0.0.1");
    {
        // The inner scope ends the connection before the file size is read.
        std::unique_ptr<scanlib::basic_wconnection> w(
            scanlib::basic_wconnection::create_impl("qstp://127.0.0.1/x"));
        ASSERT_NE(dynamic_cast<scanlib::file_wconnection*>(w.get()), nullptr);
        EXPECT_EQ(w->write("abc", 3), 3u);
    }
    EXPECT_EQ(fs::file_size("qstp:/127.0.0.1/x"), 3u);
    {
        std::unique_ptr<scanlib::basic_wconnection> w(
            scanlib::basic_wconnection::create_impl("file:out.tvk"));
        w->write("ab", 2);
    }
    EXPECT_EQ(fs::file_size("out.tvk"), 2u);

    try {
        // The read-write factory refuses even a file: URI, and its message repeats the URI.
        scanlib::basic_rwconnection::create_impl("file:out.tvk");
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Cannot create read-write connection from uri: file:out.tvk");
    }
}

} // namespace

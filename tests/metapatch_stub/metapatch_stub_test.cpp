// Without the header override in the library, an override text is refused
// with an error at the header start; the stream is not handed on as if the
// override had been applied.
#include "scanlib/connection.hpp"
#include "scanlib/ramsink.hpp"
#include "scanlib/metapatch.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

class string_rconnection : public scanlib::basic_rconnection {
public:
    string_rconnection(std::string data, const std::string& text)
        : basic_rconnection(text), data_(std::move(data))
    {
    }

protected:
    std::uint64_t more_input(void* dest, std::uint64_t n) override
    {
        std::uint64_t k = std::min<std::uint64_t>(n, data_.size() - at_);
        data_.copy(static_cast<char*>(dest), k, at_);
        at_ += k;
        if (k == 0) eof = true;
        return k;
    }

private:
    std::string data_;
    std::size_t at_ = 0;
};

TEST(metapatch_absent, override_text_is_refused)
{
    const std::string stream = std::string("\xff\xff\xff\xff\x00\x00\x01\x00", 8) + "rest";
    auto c = std::make_shared<string_rconnection>(stream, "{\"packets\":{}}");
    char buf[64];
    try {
        c->readsome(buf, sizeof buf);
        FAIL() << "override text accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("header override is not available"), std::string::npos);
    }
    std::vector<char> v;
    EXPECT_THROW(metapatch(c, std::make_shared<scanlib::mem_wconnection>(v), "{}"),
                 std::runtime_error);
}

} // namespace

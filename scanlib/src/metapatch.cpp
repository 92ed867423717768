// The header override: the header packets of the read connection are decoded,
// verified, replaced, removed or complemented as the override text says and
// encoded again into the write connection; the data behind the header is
// copied as the connection delivered it, without decoding.
#include "scanlib/metapatch.hpp"

#include "scanlib/connection.hpp"
#include "scanlib/pkttext.hpp"

#include <boost/property_tree/json_parser.hpp>

#include <sstream>
#include <stdexcept>
#include <string>

namespace pt = boost::property_tree;
using scanlib::package_id;

namespace {

// Deeper nesting than any override text needs; the JSON reader recurses per
// level and would exhaust the stack on a text of many brackets.
constexpr unsigned max_nesting = 64;

void check_nesting(const std::string& text)
{
    unsigned depth = 0;
    unsigned long line = 1;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (c == '\n') ++line;
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > max_nesting) throw pt::json_parser_error("nesting too deep", "", line);
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
}

} // namespace

void metapatch(std::shared_ptr<scanlib::basic_rconnection> in,
               std::shared_ptr<scanlib::basic_wconnection> out,
               const std::string& override_text)
{
    scanlib::tvk_istream is;
    is.rdcon(in);
    scanlib::tvk_ostream os;
    os.wrcon(out);

    pt::ptree root;
    {
        check_nesting(override_text);
        std::istringstream text(override_text);
        pt::read_json(text, root);
    }
    const pt::ptree verification = root.get_child("file_verification", pt::ptree());
    pt::ptree entries = root.get_child("packets", pt::ptree());
    int pending = static_cast<int>(verification.size());
    pt::ptree verification_entries = verification;

    // Detaches the read connection (the decoder keeps the bytes it holds) and
    // writes the new packets in front of the packet that ends the header.
    const auto end_of_header = [&] {
        is.rdcon(nullptr);
        is.close();
        if (pending == 0) os << insert_at_end{entries};
    };

    package_id id;
    scanlib::tvk_packet packet;
    while (is.is_open()) {
        is >> id;
        if (!is) break;
        const auto type = static_cast<package_id::type>(id);
        if (scanlib::select_startcond[type]) {
            is >> packet;
            end_of_header();
            os << id << packet;
        } else if (type == package_id::context_end) {
            if (id.main != 21 || id.sub != 1)
                throw std::runtime_error("tvk_istream: id mismatch: expected 21.1 got " + std::to_string(id.main) +
                                         "." + std::to_string(id.sub));
            is >> packet;
            if (packet.size() == 0) throw std::runtime_error("metapatch: context_end packet without payload");
            const unsigned word = packet.begin[0];
            const unsigned first = word & 0xFFFFu;
            const unsigned second = word >> 16;
            if (second == 1 && first == 0) end_of_header();
            const package_id ending(21, 1);
            os << ending << scanlib::tvk_packet(ending, &word, &word + 1);
        } else {
            is >> packet;
            if (pending > 0) {
                if (verified(id, packet, verification_entries)) --pending;
                os << id << packet;
            } else if (replaced(id, packet, entries)) {
                os << id << packet;
            }
        }
    }
    os.close();

    char chunk[8192] = {};
    for (;;) {
        const std::uint16_t n = is.drain(chunk, sizeof chunk);
        if (n == 0) break;
        out->write(chunk, n);
    }
}

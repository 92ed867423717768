// First program: count the packets of a recording by type.
//
//   count_packets <file.tvk or URI>
//
// tvk_istream reads a packet stream one packet at a time. `in >> id` reads
// the next packet and gives its id; it turns false once the input has ended.
// `in >> packet` then gives the packet's payload words, valid until the next
// read. The header packets at the start of a stream set up how the following
// packets are coded; the stream follows them by itself.
#include "scanlib/tvkflow.hpp"

#include <cstdio>
#include <exception>
#include <map>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: count_packets <file.tvk or URI>\n");
        return 2;
    }
    try {
        // A name without "scheme:" is a file; "qstp://..." and "qsdp://..."
        // read from an instrument over TCP or UDP.
        scanlib::tvk_istream in(argv[1]);

        std::map<std::string, unsigned long> by_type;
        unsigned long total = 0;
        scanlib::package_id id;
        scanlib::tvk_packet packet;
        while (in >> id) {
            in >> packet;              // id, begin and end of the payload
            ++by_type[id.string()];    // the type's name, e.g. "echo"
            ++total;
        }

        std::printf("packets: %lu\n", total);
        for (const auto& [name, count] : by_type) std::printf("%s: %lu\n", name.c_str(), count);
        return 0;
    } catch (const std::exception& e) {
        // Failures (no such file, not a packet stream, ...) are exceptions
        // whose text names the place they come from.
        std::fprintf(stderr, "count_packets: %s\n", e.what());
        return 1;
    }
}

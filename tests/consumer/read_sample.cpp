// Reads a recording through the class interface of libmesapi-mt and prints
// how many packets it holds.
#include "scanlib/tvkflow.hpp"

#include <cstdio>
#include <exception>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: read_sample <file.tvk>\n");
        return 2;
    }
    try {
        scanlib::tvk_istream in(argv[1]);
        scanlib::package_id id;
        scanlib::tvk_packet packet;
        unsigned long count = 0;
        while (in >> id) {
            in >> packet;
            ++count;
        }
        std::printf("packets: %lu\n", count);
        return count > 0 ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "read_sample: %s\n", e.what());
        return 1;
    }
}

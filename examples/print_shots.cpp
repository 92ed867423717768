// First program with the packet decoder: print laser shots and their echoes
// with their typed members.
//
//   print_shots <file.tvk or URI> [shots to print, default 5]
//
// basic_packets has one virtual handler per packet type, on_<type name>,
// taking a read view of that type. A view's members f1, f2, ... are the
// packet's fields in order, read straight from the packet's words. Derive,
// override the handlers of the types you need, and feed the decoder whole
// packets: a frame decoder over a connection hands them out one at a time.
#include "scanlib/connection.hpp"
#include "scanlib/pktdecoder.hpp"
#include "scanlib/tvkframe.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

namespace {

class shot_printer : public scanlib::basic_packets {
public:
    explicit shot_printer(unsigned long to_print) : to_print(to_print) {}

    unsigned long shots = 0;
    unsigned long echoes = 0;

protected:
    // The units packet comes before the measurement; it gives the length of
    // one range count in metres.
    void on_units(const scanlib::units<const unsigned int*>& p) override
    {
        range_unit = p.f1;
    }

    // A laser shot: f1 is the 49-bit shot time counter, f2 the mirror-wheel
    // encoder count, f3 the frame (turntable) encoder count.
    void on_laser_shot_2angles_hr(const scanlib::laser_shot_2angles_hr<const unsigned int*>& p) override
    {
        ++shots;
        if (shots <= to_print) {
            std::printf("shot %lu: time counter %llu, line count %u, frame count %u\n", shots,
                        static_cast<unsigned long long>(p.f1), static_cast<unsigned>(p.f2),
                        static_cast<unsigned>(p.f3));
        }
    }

    // The echoes of a shot follow it: f1 range count, f2 amplitude,
    // f3 reflectance, f4 flags, f5 pulse shape deviation.
    void on_echo(const scanlib::echo<const unsigned int*>& p) override
    {
        ++echoes;
        if (shots <= to_print) {
            std::printf("  echo: range %.4f m (count %d), amplitude %u, reflectance %d, flags %u, deviation %d\n",
                        p.f1 * range_unit, static_cast<int>(p.f1), static_cast<unsigned>(p.f2),
                        static_cast<int>(p.f3), static_cast<unsigned>(p.f4), static_cast<int>(p.f5));
        }
    }

private:
    unsigned long to_print;
    double range_unit = 0.0;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: print_shots <file.tvk or URI> [shots to print]\n");
        return 2;
    }
    try {
        const std::string name = argv[1];
        const std::string uri = name.find(':') == std::string::npos ? "file:" + name : name;
        std::shared_ptr<scanlib::basic_rconnection> con(scanlib::basic_rconnection::create_impl(uri, "", ""));
        con->open();

        // The frame decoder reads words into a ring and hands out one packet
        // at a time as a window into it. Ring and headroom sizes are in words:
        // 1024 words with 340 of headroom hold the common packets; the ring
        // grows by itself for longer ones. `true`: the input starts with the
        // stream's preamble, as files do.
        scanlib::decoder_tvkframe frames(con, 0x400, 0x154, true);
        shot_printer printer(argc == 3 ? std::strtoul(argv[2], nullptr, 10) : 5);
        scanlib::basic_buffer<unsigned int*> packet;
        for (;;) {
            frames.get(packet);
            if (packet.empty()) break;  // the end of the input
            const unsigned int* begin = packet.begin;
            const unsigned int* end = packet.end;
            printer.dispatch(begin, end);  // calls the handler of the packet's type
        }
        std::printf("shots: %lu\n", printer.shots);
        std::printf("echoes: %lu\n", printer.echoes);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "print_shots: %s\n", e.what());
        return 1;
    }
}

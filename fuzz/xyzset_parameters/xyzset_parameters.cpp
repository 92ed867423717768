// The input is the JSON text of a tvk_parameters packet, dispatched ahead of
// the measurement start, a four-facet wheel, shots and echoes; the meta
// description is written in both forms at the end.
#include "scanlib/xyzset.hpp"

#include "../../tests/support/scan_builder.hpp"

#include <boost/property_tree/exceptions.hpp>

#include <cstdint>
#include <sstream>
#include <stdexcept>

namespace {

class reader : public scanlib::xyzset {
public:
    reader() : scanlib::xyzset(false) {}
    double sum = 0;
    void on_echo_transformed(echo_type) override
    {
        const scanlib::target& t = targets.at(target_count - 1);
        sum += t.vertex[0] + t.vertex[1] + t.vertex[2] + t.echo_range + t.reflectance;
    }
};

testsupport::scan_builder make_tail()
{
    testsupport::scan_options o;
    o.lines = 4;
    o.shots_per_line = 8;
    testsupport::scan_builder scan = testsupport::simulated_scan(o);
    // header, units and wheel first, then the parameters, then the rest.
    testsupport::scan_builder tail;
    tail.packets.assign(scan.packets.begin() + 3, scan.packets.end());
    return tail;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const testsupport::scan_builder head = [] {
        testsupport::scan_builder s;
        s.add(testsupport::units_packet(0.00025f, 16384, 1u << 22)).add(testsupport::wheel_packet());
        return s;
    }();
    static const testsupport::scan_builder tail = make_tail();

    scanlib::tvk_parameters<void> p;
    p.f1 = static_cast<std::uint32_t>(size);
    p.seq.resize(size);
    for (std::size_t k = 0; k < size; ++k) p.seq[k].r1 = static_cast<char>(data[k]);

    reader r;
    head.dispatch(r);
    testsupport::scan_builder params;
    params.add(p);
    try {
        params.dispatch(r);
    } catch (const boost::property_tree::ptree_error&) {
    }
    for (const auto& packet : tail.packets) {
        const auto words = testsupport::scan_builder::whole(packet);
        const unsigned int* b = words.data();
        const unsigned int* e = words.data() + words.size();
        try {
            r.dispatch(b, e);
        } catch (const boost::property_tree::ptree_error&) {
            // a missing or malformed key at the start of the measurement
        } catch (const std::runtime_error&) {
            // a mechanism refusing the description it read
        }
    }
    for (const bool indented : {false, true}) {
        std::ostringstream os;
        r.write_meta(os, indented);
    }
    return 0;
}

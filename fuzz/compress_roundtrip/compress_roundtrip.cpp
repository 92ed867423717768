// Fuzz target of the compressor and decompressor together: the input drives a
// sequence of shots of the three kinds (small steps or arbitrary words),
// echoes and echo_1 packets, bursts of echoes, boundary packets, passing
// packets and packets of refused types. The sequence is packed packet by
// packet (refused packets must change nothing and are left out), unpacked
// again, and the run aborts when the round-trip property fails.
#include "../../tests/support/roundtrip.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace {

using testsupport::plain;
using scanlib::package_id;

struct bytes {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    bool done() const { return at >= size; }
    std::uint32_t byte() { return at < size ? data[at++] : 0; }
    std::uint32_t word() { return byte() | byte() << 8 | byte() << 16 | byte() << 24; }
};

std::vector<plain> generate(bytes& in)
{
    std::vector<plain> out;
    std::uint64_t s1 = 0;
    std::uint32_t s2 = 0, s3 = 0, e1 = 0, e2 = 0, e3 = 0, e5 = 0;
    auto small = [&](std::uint32_t range) { return static_cast<std::int32_t>(in.byte() % (2 * range + 1)) - static_cast<std::int32_t>(range); };
    auto echo = [&](std::uint32_t id, bool raw) {
        if (raw) {
            out.push_back({package_id(id, 0), {in.word(), in.word(), in.word()}});
            return;
        }
        e1 += static_cast<std::uint32_t>(small(100) * 1000);
        e2 += static_cast<std::uint32_t>(small(20));
        e3 += static_cast<std::uint32_t>(small(20));
        e5 += static_cast<std::uint32_t>(small(20));
        const std::uint32_t e4 = in.byte() % 20;
        out.push_back({package_id(id, 0), {e1, (e2 & 0xFFFF) | e3 << 16, e4 | e5 << 16}});
    };
    const std::uint32_t boundaries[] = {14, 15, 16, 17, 22, 23, 24, 25, 32};
    const package_id refused[] = {{10, 0}, {10, 1}, {11, 0}, {11, 1}, {50010, 0}, {50011, 0}};
    while (!in.done() && out.size() < 20000) {
        const std::uint32_t op = in.byte();
        switch (op % 10) {
        case 0:
        case 1:
        case 2: {
            if (op & 0x80) {
                s1 = in.word() | std::uint64_t{in.word()} << 32;
                s2 = in.word();
                s3 = in.word();
            } else {
                s1 += (op & 0x40 ? 100000u : 10u) + static_cast<std::uint32_t>(small(3));
                s2 += static_cast<std::uint32_t>(small(40));
                s3 += static_cast<std::uint32_t>(small(40));
            }
            if (op % 10 == 0) out.push_back({package_id(10, 2), {static_cast<std::uint32_t>(s1), s2 & 0x1FFFFFF, s3}});
            if (op % 10 == 1) out.push_back({package_id(20, 0), {static_cast<std::uint32_t>(s1), s2 & 0x1FFFFFF, s3, in.word()}});
            if (op % 10 == 2)
                out.push_back({package_id(67, 0), {static_cast<std::uint32_t>(s1), static_cast<std::uint32_t>(s1 >> 32), s2, s3}});
            break;
        }
        case 3: echo(42, op & 0x80); break;
        case 4: echo(94, op & 0x80); break;
        case 5:
            for (std::uint32_t n = in.byte() + (op & 0x80 ? 200 : 0); n > 0; --n) echo(op & 0x40 ? 94 : 42, false);
            break;
        case 6: out.push_back({package_id(boundaries[in.byte() % 9], 0), {}}); break;
        case 7: out.push_back({package_id(2, 0), {in.word(), in.word(), in.word(), in.word()}}); break;
        case 8: {
            // A packet of another length, revision or a refused type.
            static const package_id other[] = {{10, 2}, {20, 0}, {67, 0}, {42, 0}, {94, 0}, {67, 1}};
            const std::uint32_t pick = in.byte();
            std::vector<std::uint32_t> w(in.byte() % 6);
            for (auto& x : w) x = in.word();
            out.push_back({pick & 1 ? refused[pick / 2 % 6] : other[pick / 2 % 6], w});
            break;
        }
        default: out.push_back({package_id(99, 0), {}}); break;
        }
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    bytes in{data, size};
    const std::vector<plain> input = generate(in);
    scanlib::compressor c;
    std::vector<plain> accepted, packed;
    for (auto const& p : input) {
        try {
            c << testsupport::packet_of(p);
            accepted.push_back(p);
        } catch (const std::runtime_error&) {
            // Refused: it must have changed nothing, so it is left out.
        }
        for (; !c.empty(); c.pop()) packed.push_back(testsupport::plain_of(c.front()));
    }
    c.flush();
    for (; !c.empty(); c.pop()) packed.push_back(testsupport::plain_of(c.front()));
    const std::string fault =
        testsupport::check_roundtrip(testsupport::expect_roundtrip(accepted), testsupport::expand_all(packed));
    if (!fault.empty()) {
        std::fprintf(stderr, "round trip: %s\n", fault.c_str());
        std::abort();
    }
    return 0;
}

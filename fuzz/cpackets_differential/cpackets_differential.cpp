// The same packed packets through both owners of the decompressor: the
// compressed input stream (reading them from a file) and the compressed
// packet layer (dispatching them). The input is a run of packets, each a
// selector byte (a packed type, a plain echo or shot, or a boundary), a length
// byte (payload words) and the payload's little-endian words, cut short at the
// end of the input. Up to the first exception of either, both must give the
// same plain packets with the same words; the run aborts when they do not.
#include "scanlib/compressed_packets.hpp"
#include "scanlib/ctvkflow.hpp"

#include "../../tests/support/roundtrip.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using scanlib::package_id;
using testsupport::plain;
using words = std::vector<std::uint32_t>;

const package_id ids[] = {{48, 0}, {66, 0}, {93, 0}, {46, 0}, {64, 0}, {52, 0}, {47, 0}, {65, 0}, {92, 0},
                          {45, 0}, {63, 0}, {63, 1}, {51, 0}, {108, 0}, {86, 0}, {109, 0}, {86, 0}, {109, 0},
                          {42, 0}, {10, 2}, {67, 0}, {32, 0}};

bool decoded_type(unsigned type)
{
    return (type >= package_id::packed_frame_echo && type <= package_id::packed_key_laser_shot_2angles_rad) ||
           type == package_id::packed_shot_echos_hr || type == package_id::packed_shot_echos_sbl_hr;
}

// Keeps every packet once: a plain one at its first on_id, a rebuilt one at
// its handler (an lr shot at its newest revision).
class recorder : public scanlib::compressed_packets {
public:
    recorder() : compressed_packets(false) {}
    std::vector<plain> packets;

    std::uint8_t on_dispatch(unsigned int const* const& begin, unsigned int const* const& end) override
    {
        b_ = begin;
        e_ = end;
        return compressed_packets::on_dispatch(begin, end);
    }
    void on_id(const package_id& id, const scanlib::basic_package<unsigned int const*>& p) override
    {
        if (id == p.id && !decoded_type(static_cast<package_id::type>(id)))
            packets.push_back({id, words(p.payload_begin, p.packet_end)});
    }
    void on_laser_shot_2angles(const scanlib::laser_shot_2angles<const unsigned*>& p) override { seen({10, 2}, p); }
    void on_laser_shot_2angles_rad(const scanlib::laser_shot_2angles_rad<const unsigned*>& p) override
    {
        seen({20, 0}, p);
    }
    void on_laser_shot_2angles_hr(const scanlib::laser_shot_2angles_hr<const unsigned*>& p) override
    {
        seen({67, 0}, p);
    }
    void on_echo(const scanlib::echo<const unsigned*>& p) override { seen({42, 0}, p); }
    void on_sbl_dg_channel_header_1(const scanlib::sbl_dg_channel_header_1<const unsigned*>& p) override
    {
        seen({110, 0}, p);
    }
    void on_sbl_dg_channel_data_compressed(const scanlib::sbl_dg_channel_data_compressed<const unsigned*>& p) override
    {
        seen({90, 0}, p);
    }

private:
    template <class View>
    void seen(package_id id, const View& p)
    {
        // A view outside the dispatched words is rebuilt, unless it is the
        // zero-padded copy of a plain packet shorter than its type.
        const bool rebuilt = (p.words() < b_ || p.words() >= e_) && p.bound_words() >= View::min_words;
        if (rebuilt) packets.push_back({id, words(p.words(), p.words() + p.bound_words())});
    }
    const unsigned* b_ = nullptr;
    const unsigned* e_ = nullptr;
};

bool is_prefix(const std::vector<plain>& a, const std::vector<plain>& b)
{
    return a.size() <= b.size() && std::equal(a.begin(), a.end(), b.begin());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<plain> input;
    std::size_t at = 0;
    while (at + 2 <= size) {
        const package_id id = ids[data[at] % (sizeof ids / sizeof ids[0])];
        std::size_t n = data[at + 1];
        at += 2;
        n = std::min(n, (size - at) / 4);
        words w(n);
        if (n) std::memcpy(w.data(), data + at, 4 * n);
        at += 4 * n;
        input.push_back({id, w});
    }

    static const std::string name = "/tmp/cpackets_differential_" + std::to_string(::getpid()) + ".tvk";
    {
        scanlib::tvk_ostream out(name, true);
        for (auto const& p : input) out << testsupport::packet_of(p);
    }
    std::vector<plain> from_stream;
    bool stream_failed = false;
    {
        scanlib::ctvk_istream in(name);
        package_id id;
        scanlib::tvk_packet p;
        try {
            for (in >> id; in.good(); in >> id) {
                in >> p;
                from_stream.push_back(testsupport::plain_of(p));
            }
        } catch (const std::exception&) {
            stream_failed = true;
        }
    }
    recorder r;
    bool layer_failed = false;
    for (auto const& p : input) {
        words w{0xFFu, (p.id.main << 16) | p.id.sub};
        w.insert(w.end(), p.words.begin(), p.words.end());
        const unsigned* b = w.data();
        const unsigned* e = b + w.size();
        try {
            r.dispatch(b, e);
        } catch (const std::exception&) {
            layer_failed = true;
            break;
        }
    }
    const bool same = stream_failed || layer_failed
                          ? (stream_failed && is_prefix(from_stream, r.packets)) ||
                                (layer_failed && is_prefix(r.packets, from_stream))
                          : from_stream == r.packets;
    if (!same) {
        std::fprintf(stderr, "owners differ: stream %zu packets%s, layer %zu packets%s\n", from_stream.size(),
                     stream_failed ? " (failed)" : "", r.packets.size(), layer_failed ? " (failed)" : "");
        for (std::size_t i = 0; i < std::max(from_stream.size(), r.packets.size()); ++i) {
            const std::string a = i < from_stream.size() ? testsupport::describe(from_stream[i]) : "-";
            const std::string b = i < r.packets.size() ? testsupport::describe(r.packets[i]) : "-";
            if (a != b) std::fprintf(stderr, "%zu: %s | %s\n", i, a.c_str(), b.c_str());
        }
        std::abort();
    }
    return 0;
}

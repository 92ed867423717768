// Helpers shared by the compressed-stream tests and fuzz targets: packing a
// packet sequence, unpacking it as the compressed input stream does, and the
// round-trip property that relates the two.
#pragma once

#include "scanlib/ctvkflow.hpp"
#include "scanlib/decompressor.hpp"

#include <cstdint>
#include <deque>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace testsupport {

using scanlib::package_id;

// A packet as id and payload words, compared by value.
struct plain {
    package_id id;
    std::vector<std::uint32_t> words;
    bool operator==(const plain&) const = default;
};

inline plain plain_of(const scanlib::tvk_packet& p) { return {p.id, std::vector<std::uint32_t>(p.begin, p.begin + p.size())}; }
inline scanlib::tvk_packet packet_of(const plain& p)
{
    return scanlib::tvk_packet(p.id, p.words.data(), p.words.data() + p.words.size());
}

inline std::string describe(const plain& p)
{
    std::string s = std::to_string(p.id.main) + "." + std::to_string(p.id.sub) + " [";
    for (std::size_t i = 0; i < p.words.size(); ++i) s += (i ? " " : "") + std::to_string(p.words[i]);
    return s + "]";
}

// How test failures show a packet.
inline void PrintTo(const plain& p, std::ostream* os) { *os << describe(p); }

// An owner of the decompressor that keeps what it is given, as packets built
// from the value forms.
struct collecting_owner {
    std::vector<plain> out;
    template <class V>
    void keep(const V& v)
    {
        out.push_back(plain_of(scanlib::tvk_packet(v)));
    }
    void emit_shot(const scanlib::laser_shot_2angles<void>& v) { keep(v); }
    void emit_shot_rad(const scanlib::laser_shot_2angles_rad<void>& v) { keep(v); }
    void emit_shot_hr(const scanlib::laser_shot_2angles_hr<void>& v) { keep(v); }
    void emit_echo(const scanlib::echo<void>& v) { keep(v); }
    void emit_sdg_channel_header(const scanlib::sbl_dg_channel_header_1<void>& v) { keep(v); }
    void emit_sdg_channel_data_compressed(const scanlib::sbl_dg_channel_data_compressed<void>& v) { keep(v); }
};

// Packs `input` in memory and flushes at the end, as closing a compressed
// output stream does.
inline std::vector<plain> compress_all(const std::vector<plain>& input)
{
    scanlib::compressor c;
    std::vector<plain> out;
    auto take = [&] {
        for (; !c.empty(); c.pop()) out.push_back(plain_of(c.front()));
    };
    for (auto const& p : input) {
        c << packet_of(p);
        take();
    }
    c.flush();
    take();
    return out;
}

// Unpacks in memory as the compressed input stream does: decoded packets in
// the order of emission, other packets as they come.
inline std::vector<plain> expand_all(const std::vector<plain>& packed)
{
    collecting_owner owner;
    scanlib::decompressor<collecting_owner> d(&owner);
    for (auto const& p : packed) {
        const auto type = static_cast<package_id::type>(p.id);
        if (!d.decodes(type)) {
            owner.out.push_back(p);
            continue;
        }
        const bool shot_frame = type == package_id::packed_frame_laser_shot_2angles ||
                                type == package_id::packed_frame_laser_shot_2angles_rad ||
                                type == package_id::packed_frame_laser_shot_2angles_hr;
        if (shot_frame && !d.v1.shot_key_seen) continue;
        d.decompress(packet_of(p));
    }
    return owner.out;
}

// What a round trip must give for an input without refused packets: the
// shots, the echoes taken by a shot kind and the boundary packets in their
// order (`kept`, in their decoded form), and the packets that pass unchanged
// (`passed`, in their order), each with the number of `kept` items that came
// before it in the input: a passed packet may come earlier, never later.
struct roundtrip_expectation {
    std::vector<plain> kept;
    std::vector<plain> passed;
    std::vector<std::size_t> kept_before;
};

inline bool is_boundary(const package_id& id)
{
    switch (static_cast<package_id::type>(id)) {
    case package_id::frame_start:
    case package_id::frame_start_dn:
    case package_id::frame_start_up:
    case package_id::frame_stop:
    case package_id::line_start:
    case package_id::line_start_dn:
    case package_id::line_start_up:
    case package_id::line_stop:
    case package_id::meas_stop: return true;
    default: return false;
    }
}

inline roundtrip_expectation expect_roundtrip(const std::vector<plain>& input)
{
    roundtrip_expectation x;
    bool shot_seen = false;  // a shot since the last boundary: an echo is taken
    auto pass = [&](const plain& p) {
        x.passed.push_back(p);
        x.kept_before.push_back(x.kept.size());
    };
    for (auto const& p : input) {
        const auto type = static_cast<package_id::type>(p.id);
        if (is_boundary(p.id)) {
            shot_seen = false;
            x.kept.push_back(p);
            continue;
        }
        const bool exact3 = p.words.size() == 3, exact4 = p.words.size() == 4;
        if (type == package_id::laser_shot_2angles && p.id == package_id(10, 2) && exact3) {
            shot_seen = true;
            x.kept.push_back(p);
        } else if (type == package_id::laser_shot_2angles_rad && p.id == package_id(20, 0) && exact4) {
            shot_seen = true;
            plain q = p;
            q.words[3] &= 0xFFFFu;  // bits 112-127 are no field
            x.kept.push_back(q);
        } else if (type == package_id::laser_shot_2angles_hr && p.id == package_id(67, 0) && exact4) {
            shot_seen = true;
            plain q = p;
            q.words[2] &= 0xFFFFFF00u;  // bits 64-71 are no field
            x.kept.push_back(q);
        } else if (shot_seen && type == package_id::echo && p.id == package_id(42, 0) && exact3) {
            x.kept.push_back(p);
        } else if (shot_seen && type == package_id::echo_1 && p.id == package_id(94, 0) && exact3) {
            // Taken as an echo: field 3 becomes field 2 + field 3, field 4 zero.
            plain q{package_id(42, 0), p.words};
            const std::uint32_t f2 = p.words[1] & 0xFFFFu, f3 = p.words[1] >> 16;
            q.words[1] = f2 | (((f2 + f3) & 0xFFFFu) << 16);
            q.words[2] &= 0xFFFF0000u;
            x.kept.push_back(q);
        } else {
            pass(p);
        }
    }
    return x;
}

// "" when `output` meets the expectation, else what is wrong. The output
// must be an interleaving of `kept` and `passed`; where a packet equals both
// the next kept and the next passed one, both readings are tried.
inline std::string check_roundtrip(const roundtrip_expectation& x, const std::vector<plain>& output)
{
    struct state {
        std::size_t k, q;
        bool operator<(const state& o) const { return k != o.k ? k < o.k : q < o.q; }
    };
    std::vector<state> todo{{0, 0}};
    std::set<state> tried;
    std::size_t worst_at = 0;
    std::string worst = "nothing read";
    while (!todo.empty()) {
        auto [k, q] = todo.back();
        todo.pop_back();
        for (;;) {
            const std::size_t i = k + q;
            std::string fault;
            if (i == output.size()) {
                if (k == x.kept.size() && q == x.passed.size()) return "";
                fault = k < x.kept.size() ? "missing " + describe(x.kept[k]) : "missing passed " + describe(x.passed[q]);
            } else {
                const plain& p = output[i];
                const bool as_kept = k < x.kept.size() && p == x.kept[k];
                const bool equal_passed = q < x.passed.size() && p == x.passed[q];
                const bool late = equal_passed && k > x.kept_before[q];
                const bool as_passed = equal_passed && !late;
                if (as_kept || as_passed) {
                    if (as_kept && as_passed && tried.insert({k, q + 1}).second) todo.push_back({k, q + 1});
                    if (as_kept)
                        ++k;
                    else
                        ++q;
                    continue;
                }
                if (late) {
                    fault = "packet " + std::to_string(i) + " passed later than written: " + describe(p);
                } else {
                    const std::string want = k < x.kept.size() ? describe(x.kept[k]) : std::string("nothing");
                    fault = "packet " + std::to_string(i) + " is " + describe(p) + ", expected " + want;
                }
            }
            if (i >= worst_at) {
                worst_at = i;
                worst = fault;
            }
            break;
        }
    }
    return worst;
}

// A random packet stream for the round trip: scan lines of shots of one kind
// (0 lr, 1 rd, 2 hr; 3 picks a kind per line) with slowly varying values and
// now and then a jump, 0 to 20 echoes per shot (rarely 255), echo_1 packets,
// echoes with field 4 of 16 and more, backward hr steps, passing and boundary
// packets, and echoes before any shot. `next(n)` gives a number below n.
template <class Next>
std::vector<plain> random_stream(Next&& next, int kind, std::size_t lines)
{
    std::vector<plain> out;
    auto coin = [&](std::uint32_t one_in) { return next(one_in) == 0; };
    auto word = [&] { return (next(0x10000) << 16) | next(0x10000); };
    for (std::uint32_t n = next(3); n > 0; --n) out.push_back({package_id(42, 0), {word(), word(), word()}});
    std::uint64_t s1 = word();
    std::uint32_t s2 = word() & 0xFFFFFFu, s3 = word();
    std::int64_t e1 = word() & 0xFFFFF;
    std::uint32_t e2 = next(0x10000), e3 = next(0x10000), e5 = next(0x10000);
    const std::uint32_t boundaries[] = {14, 15, 16, 17, 22, 23, 24, 25, 32};
    for (std::size_t line = 0; line < lines; ++line) {
        const int k = kind == 3 ? static_cast<int>(next(3)) : kind;
        const std::uint64_t dt = k == 2 ? 1 + next(100000) : 1 + next(200);
        const std::int32_t d2 = static_cast<std::int32_t>(next(400)) - 200, d3 = static_cast<std::int32_t>(next(40)) - 20;
        if (coin(2)) out.push_back({package_id(boundaries[next(9)], 0), {}});
        for (std::uint32_t shots = 1 + next(300); shots > 0; --shots) {
            s1 += dt + next(3) - 1;
            s2 = (s2 + static_cast<std::uint32_t>(d2) + next(5) - 2) & 0xFFFFFFu;
            s3 += static_cast<std::uint32_t>(d3) + next(7) - 3;
            if (coin(40)) s1 += next(1u << 30);
            if (coin(40)) s2 = (s2 + next(1u << 24)) & 0xFFFFFFu;
            if (coin(40)) s3 += word();
            if (k == 2 && coin(30)) s1 -= next(1000);
            if (k == 0) {
                out.push_back({package_id(10, 2), {static_cast<std::uint32_t>(s1), s2, s3}});
            } else if (k == 1) {
                out.push_back({package_id(20, 0), {static_cast<std::uint32_t>(s1), s2, s3, word()}});
            } else {
                out.push_back({package_id(67, 0),
                               {static_cast<std::uint32_t>(s1), static_cast<std::uint32_t>(s1 >> 32),
                                (s2 << 8) | next(256), s3}});
            }
            std::uint32_t echoes = coin(4) ? next(21) : next(4);
            if (coin(500)) echoes = 255;
            for (; echoes > 0; --echoes) {
                e1 += static_cast<std::int64_t>(next(2001)) - 1000;
                if (coin(50)) e1 += static_cast<std::int64_t>(word() & 0x3FFFFFFF) - 0x1FFFFFFF;
                e2 = (e2 + next(101) - 50) & 0xFFFFu;
                e3 = (e3 + next(101) - 50) & 0xFFFFu;
                e5 = (e5 + next(41) - 20) & 0xFFFFu;
                if (coin(50)) e2 = next(0x10000);
                const std::uint32_t e4 = coin(20) ? next(0x10000) : next(16);
                const std::uint32_t id = coin(10) ? 94 : 42;
                out.push_back({package_id(id, 0),
                               {static_cast<std::uint32_t>(e1), e2 | (e3 << 16), e4 | (e5 << 16)}});
            }
            if (coin(60)) out.push_back({package_id(2, 0), {word(), word(), word(), word()}});
            if (coin(200)) out.push_back({package_id(99, 0), {}});
        }
        if (coin(2)) out.push_back({package_id(boundaries[next(9)], 0), {}});
    }
    return out;
}

} // namespace testsupport

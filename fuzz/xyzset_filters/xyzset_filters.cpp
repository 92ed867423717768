// The point cloud's echo filters: the caller's notch window, range gate and
// extra MTA zones with arbitrary arguments, then packets of the filter types
// mixed with units, geometry, shots, echoes and line stops, into a point
// cloud that reads every target and every zone target.
//
// Input: three 32-bit floats (notch window and amplitude), a 32-bit zone and
// two 64-bit floats (range gate), a byte whose low three bits count extra
// zones, that many 32-bit zones, a 32-bit zone and two 64-bit floats (the
// gate given with the extra zones), a flags byte (bit 0: call
// set_notch_filter, bit 1: set_rangegate, bit 2: set_multi_mta_zones, bit 3:
// a units packet first, bit 4: a wheel first, bit 5: length checks, bit 6:
// sync_to_pps, bit 7: the caller's calls after the first packets), then
// packets, each a type byte, a word count byte and the words.
#include "scanlib/xyzset.hpp"

#include "../../tests/support/scan_builder.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace {

#define XYZ_ID(name) scanlib::package_id(scanlib::name##_info::main_id, scanlib::name##_info::sub_id)
const scanlib::package_id drawn[] = {
    XYZ_ID(calib_table), XYZ_ID(notch_filter), XYZ_ID(notch_filter_modification_parameters), XYZ_ID(mta_settings),
    XYZ_ID(mta_settings_1), XYZ_ID(mta_settings_2), XYZ_ID(mta_settings_3), XYZ_ID(m_sequence_mta),
    XYZ_ID(pulse_position_modulation), XYZ_ID(pulse_position_modulation_1), XYZ_ID(dyntrig), XYZ_ID(dyntrig_pre),
    XYZ_ID(dyntrig_post), XYZ_ID(crc32_header), XYZ_ID(crc32_check), XYZ_ID(units), XYZ_ID(units_1),
    XYZ_ID(units_2), XYZ_ID(units_4), XYZ_ID(device_geometry), XYZ_ID(device_geometry_1), XYZ_ID(laser_shot_2angles_hr),
    XYZ_ID(laser_shot_2angles_hr), XYZ_ID(laser_shot_2angles), XYZ_ID(laser_shot_utctime_origin_direction),
    XYZ_ID(echo), XYZ_ID(echo), XYZ_ID(echo), XYZ_ID(echo_1), XYZ_ID(laser_echo), XYZ_ID(laser_echo_qual),
    XYZ_ID(nrange_table), XYZ_ID(line_stop), XYZ_ID(frame_stop), XYZ_ID(meas_start), XYZ_ID(tvk_parameters),
};
#undef XYZ_ID
constexpr unsigned drawn_count = sizeof(drawn) / sizeof(drawn[0]);

class reader : public scanlib::xyzset {
public:
    explicit reader(bool sync) : scanlib::xyzset(sync) {}
    double sum = 0;
    std::uint64_t crc_errors = 0;
    static double fields(const scanlib::target& t)
    {
        return t.vertex[0] + t.vertex[1] + t.vertex[2] + t.echo_range + t.time + t.time_internal + t.amplitude +
               t.reflectance + t.deviation + t.shot_value + t.mta_zone + t.facet + t.segment + t.sw_echo +
               t.qual_flag0 + t.qual_flag2 + t.pps_locked;
    }
    void on_echo_transformed(echo_type type) override
    {
        sum += fields(targets.at(target_count - 1)) + static_cast<int>(type);
        for (const auto& z : zone_targets) sum += fields(z.at(target_count - 1));
    }
    void on_crc32_error(std::uint16_t channel, std::uint32_t last_check, std::uint32_t failed_check) override
    {
        crc_errors += channel + last_check + failed_check;
    }
};

void dispatch_one(reader& r, const std::vector<unsigned int>& words)
{
    const unsigned int* b = words.data();
    const unsigned int* e = words.data() + words.size();
    try {
        r.dispatch(b, e);
    } catch (const scanlib::scanlib_exception&) {
        // malformed trigger tables, missing calibration tables, short packets
    } catch (const std::runtime_error&) {
        // mechanism set-up failures and views of too short packets
    }
}

template <class T>
T take(const std::uint8_t*& data, std::size_t& size)
{
    T v{};
    if (size >= sizeof(T)) {
        std::memcpy(&v, data, sizeof(T));
        data += sizeof(T);
        size -= sizeof(T);
    } else {
        size = 0;
    }
    return v;
}

struct callers_filters {
    float notch[3];
    std::uint32_t gate_zone;
    double gate_near, gate_far;
    std::vector<std::uint32_t> zones;
    std::uint32_t zones_zone;
    double zones_near, zones_far;
    std::uint8_t flags;

    void apply(reader& r) const
    {
        if (flags & 1) r.set_notch_filter(notch[0], notch[1], notch[2]);
        if (flags & 2) r.set_rangegate(gate_zone, gate_near, gate_far);
        if (flags & 4) r.set_multi_mta_zones(zones, zones_zone, zones_near, zones_far);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    callers_filters c;
    for (float& f : c.notch) f = take<float>(data, size);
    c.gate_zone = take<std::uint32_t>(data, size);
    c.gate_near = take<double>(data, size);
    c.gate_far = take<double>(data, size);
    const unsigned extra = take<std::uint8_t>(data, size) & 7u;
    for (unsigned k = 0; k < extra; ++k) c.zones.push_back(take<std::uint32_t>(data, size));
    c.zones_zone = take<std::uint32_t>(data, size);
    c.zones_near = take<double>(data, size);
    c.zones_far = take<double>(data, size);
    c.flags = take<std::uint8_t>(data, size);

    reader r((c.flags & 64) != 0);
    r.check_lengths = (c.flags & 32) != 0;
    const bool late = (c.flags & 128) != 0;
    if (!late) c.apply(r);
    if (c.flags & 8)
        dispatch_one(r, testsupport::scan_builder::whole(
                            scanlib::tvk_packet(testsupport::units_packet(0.00025f, 16384, 1u << 22))));
    if (c.flags & 16)
        dispatch_one(r, testsupport::scan_builder::whole(scanlib::tvk_packet(testsupport::wheel_packet())));

    std::vector<unsigned int> words;
    unsigned packets = 0;
    while (size >= 2) {
        const scanlib::package_id id = drawn[data[0] % drawn_count];
        std::size_t n = data[1];
        data += 2;
        size -= 2;
        n = std::min(n, size / 4);
        words.assign(2 + n, 0u);
        words[0] = 0xFFFFFFFFu;
        words[1] = (id.main << 16) | id.sub;
        if (n) std::memcpy(words.data() + 2, data, 4 * n);
        data += 4 * n;
        size -= 4 * n;
        dispatch_one(r, words);
        if (late && ++packets == 4) c.apply(r);
    }
    scanlib::meas_stop<void> stop;
    dispatch_one(r, testsupport::scan_builder::whole(scanlib::tvk_packet(stop)));
    return 0;
}

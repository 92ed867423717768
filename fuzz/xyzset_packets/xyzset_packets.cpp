// Packets of the types the point cloud handles, with arbitrary payloads,
// dispatched into a point cloud that reads every target and, once the
// measurement has started, writes both forms of the meta description.
//
// Input: a flags byte (bit 0: length checks, bit 1: a units packet first,
// bit 2: a four-facet wheel first, bit 3: sync_to_pps), then packets, each a
// type byte (picking one of the handled types), a word count byte and the
// words.
#include "scanlib/xyzset.hpp"

#include "../../tests/support/scan_builder.hpp"

#include <boost/property_tree/exceptions.hpp>

#include <cstdint>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace {

#define XYZ_ID(name) scanlib::package_id(scanlib::name##_info::main_id, scanlib::name##_info::sub_id)
const scanlib::package_id handled[] = {
    XYZ_ID(header), XYZ_ID(header_device), XYZ_ID(tvk_parameters), XYZ_ID(units), XYZ_ID(units_1),
    XYZ_ID(units_2), XYZ_ID(units_3), XYZ_ID(units_4), XYZ_ID(atmosphere_2), XYZ_ID(atmosphere_3),
    XYZ_ID(atmosphere_4), XYZ_ID(range_finder_debug_laser), XYZ_ID(range_finder_settings),
    XYZ_ID(range_finder_program_2), XYZ_ID(meas_start), XYZ_ID(device_geometry), XYZ_ID(device_geometry_1),
    XYZ_ID(device_geometry_2), XYZ_ID(device_geometry_3), XYZ_ID(device_geometry_4), XYZ_ID(device_geometry_5),
    XYZ_ID(device_geometry_6), XYZ_ID(device_geometry_7), XYZ_ID(device_geometry_7N), XYZ_ID(biaxial_geometry),
    XYZ_ID(scan_segments_fov), XYZ_ID(pps_sync), XYZ_ID(pps_sync_hr), XYZ_ID(laser_shot),
    XYZ_ID(laser_shot_1angle), XYZ_ID(laser_shot_2angles), XYZ_ID(laser_shot_2angles_rad),
    XYZ_ID(laser_shot_6angles), XYZ_ID(laser_shot_2angles_hr), XYZ_ID(laser_shot_utctime_origin_direction),
    XYZ_ID(counter_sync), XYZ_ID(counter_sync_2angles_hr), XYZ_ID(pwm_sync), XYZ_ID(echo_gap_data),
    XYZ_ID(line_start_segment_1), XYZ_ID(line_start_segment_2), XYZ_ID(line_start_segment_3), XYZ_ID(line_stop),
    XYZ_ID(frame_stop), XYZ_ID(meas_stop), XYZ_ID(echo), XYZ_ID(echo_1), XYZ_ID(laser_echo),
    XYZ_ID(laser_echo_qual), XYZ_ID(laser_echo_sw), XYZ_ID(nrange_table), XYZ_ID(reftab_table),
    XYZ_ID(arange_table),
};
#undef XYZ_ID
constexpr unsigned handled_count = sizeof(handled) / sizeof(handled[0]);

class reader : public scanlib::xyzset {
public:
    explicit reader(bool sync) : scanlib::xyzset(sync) {}
    double sum = 0;
    std::uint64_t seen = 0;
    void on_echo_transformed(echo_type type) override
    {
        const scanlib::target& t = targets.at(target_count - 1);
        sum += t.vertex[0] + t.vertex[1] + t.vertex[2] + t.echo_range + t.time + t.time_internal + t.amplitude +
               t.reflectance + t.deviation + t.shot_value + t.mta_zone + t.facet + t.segment + t.sw_echo +
               t.qual_flag0 + t.qual_flag2 + t.pps_locked + static_cast<int>(type);
        ++seen;
    }
};

void dispatch_one(reader& r, const std::vector<unsigned int>& words)
{
    const unsigned int* b = words.data();
    const unsigned int* e = words.data() + words.size();
    try {
        r.dispatch(b, e);
    } catch (const scanlib::scanlib_exception&) {
    } catch (const boost::property_tree::ptree_error&) {
    } catch (const std::runtime_error&) {
        // mechanism set-up failures and views of too short packets
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1) return 0;
    const std::uint8_t flags = data[0];
    ++data;
    --size;
    reader r((flags & 8) != 0);
    r.check_lengths = (flags & 1) != 0;
    if (flags & 2)
        dispatch_one(r, testsupport::scan_builder::whole(
                            scanlib::tvk_packet(testsupport::units_packet(0.00025f, 16384, 1u << 22))));
    if (flags & 4) dispatch_one(r, testsupport::scan_builder::whole(scanlib::tvk_packet(testsupport::wheel_packet())));

    std::vector<unsigned int> words;
    while (size >= 2) {
        const scanlib::package_id id = handled[data[0] % handled_count];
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
    }
    if (r.measurement_started) {
        for (const bool indented : {false, true}) {
            std::ostringstream os;
            r.write_meta(os, indented);
        }
    }
    return 0;
}

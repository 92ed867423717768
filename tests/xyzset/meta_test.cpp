// Units, identity and parameters packets, the start of the measurement and
// the meta description.
#include "recorder.hpp"

#include "../support/frames.hpp"

#include <boost/property_tree/json_parser.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

using testsupport::scan_builder;
using xyzset_test::recorder;

namespace {

// One record per character of json; count defaults to the text length, and the 0xFFFFFFFF default
// means "use json.size()" so tests can also pass a shorter or longer count.
scanlib::tvk_parameters<void> parameters(const std::string& json, std::uint32_t count = 0xFFFFFFFFu)
{
    scanlib::tvk_parameters<void> p;
    p.f1 = count == 0xFFFFFFFFu ? static_cast<std::uint32_t>(json.size()) : count;
    for (const char c : json) {
        scanlib::tvk_parameters_record<void> r;
        r.r1 = c;
        p.seq.push_back(r);
    }
    return p;
}

// Throws whatever write_meta throws; before the measurement starts that is the get_meta fault.
std::string meta(scanlib::xyzset& x, bool indented = false)
{
    std::ostringstream os;
    x.write_meta(os, indented);
    return os.str();
}

// Counts the hooks of the measurement start.
class start_counter : public scanlib::xyzset {
public:
    start_counter() : scanlib::xyzset(false) {}
    int checks = 0;
    int starts = 0;
    std::string meta_at_start;
    // Counts then defers to the base, so the base check still runs.
    void on_check_parameters_before_measurement_starting() override
    {
        ++checks;
        scanlib::xyzset::on_check_parameters_before_measurement_starting();
    }
    // Meta is written before the base hook runs; the test shows the captured text still has the
    // packet's line_angle_0 of 2048 and no refltab, while afterwards the parameter values are in
    // place.
    void on_measurement_starting() override
    {
        ++starts;
        std::ostringstream os;
        write_meta(os, false);
        meta_at_start = os.str();
        scanlib::xyzset::on_measurement_starting();
    }
};

} // namespace

TEST(XyzsetMeta, FreshObjectDefaultsAndMetaText)
{
    scanlib::xyzset x(false);
    // Defaults of a fresh object; the pressure, temperature, wavelength, sampling time and the
    // dyntrig, nrange and refltab deltas start as NaN and are written as "nan" in the meta text.
    EXPECT_EQ(x.systime_hr_bits, 49u);
    EXPECT_EQ(x.group_velocity, 3e8);
    EXPECT_EQ(x.unambiguous_range, 1e4);
    EXPECT_EQ(x.ampl_unit, 0.01);
    EXPECT_EQ(x.attenuation, 0.0);
    EXPECT_TRUE(std::isnan(x.pressure) && std::isnan(x.temperature) && std::isnan(x.wavelength) &&
                std::isnan(x.sampling_time));
    EXPECT_TRUE(std::isnan(x.dyntrig_offset) && std::isnan(x.nrange_delta) && std::isnan(x.refltab_delta));
    EXPECT_EQ(x.targets.size(), 0u);
    // No targets yet, but room for at least ten is already reserved.
    EXPECT_GE(x.targets.capacity(), 10u);

    // write_meta must throw before start_measurement; FAIL only runs if it returns.
    try {
        meta(x);
        FAIL() << "meta before the start";
    } catch (const scanlib::scanlib_exception& e) {
        EXPECT_TRUE(testsupport::is_fault(e.what(), "scanlib/src/xyzset", 434,
                                          "xyzset::get_meta: meta information not available (yet)"))
            << e.what();
    }

    x.start_measurement();
    // Compact form is a single line plus a closing line; every value is a string, members never
    // set (ident, gates, pulse modulation, nrange, refltab, mechanisms, dyntrig) are left out
    // entirely, and delta_rg starts at 0.
    EXPECT_EQ(meta(x), "{\"xyzset\":{\"type_id\":\"\",\"serial\":\"\",\"build\":\"\",\"unambiguous_range\":\"10000\","
                       "\"attenuation\":\"0\",\"pressure\":\"nan\",\"pressure_sl\":\"nan\",\"rel_humidity\":\"nan\","
                       "\"rng_scale\":\"nan\",\"delta_rg\":\"0\",\"temperature\":\"nan\",\"group_velocity\":"
                       "\"300000000\",\"wavelength\":\"nan\",\"sampling_time\":\"nan\",\"pulse_repetition_rate\":"
                       "\"nan\",\"ampl_unit\":\"0.01\",\"refl_unit\":\"0.01\",\"systime_unit\":"
                       "\"9.9999999999999995e-08\",\"systime_hr_unit\":\"1.9073486328124999e-13\","
                       "\"systime_hr_bits\":\"49\"}\n}");
    // The indented form is the same tree.
    std::istringstream in(meta(x, true));
    boost::property_tree::ptree t;
    // Parsing the indented text back shows it holds the same values; the prefix check pins its
    // four-space indent.
    boost::property_tree::read_json(in, t);
    EXPECT_EQ(t.get<std::string>("xyzset.systime_hr_bits"), "49");
    EXPECT_EQ(meta(x, true).find("{\n    \"xyzset\": {\n"), 0u);
}

TEST(XyzsetMeta, EveryOptionalMemberAndTwoMechanisms)
{
    scanlib::header_device<void> hd{};
    // hd.f1, hd.f2 and the letters in f3 are the inputs behind the expected ident "2.5-ABC".
    hd.f1 = 5;
    hd.f2 = 2;
    hd.f3 = {'A', 'B', 'C'};
    scanlib::atmosphere_4<void> atm{};
    atm.f1 = 20.5f;
    atm.f2 = 1013.25f;
    atm.f3 = 40;
    atm.f4 = 1;
    atm.f5 = 1013.5f;
    atm.f7 = 299700000;
    atm.f8 = 0.5f;
    atm.f9 = 1550;
    scanlib::range_finder_settings<void> rf{};
    rf.f3 = 600000;
    // Raw nrange entries 0 and 512; the expected meta lists nrange as 0 and 128 with nrange_delta
    // 512.
    scanlib::nrange_table<void> nr{};
    for (short v : {0, 512}) {
        scanlib::nrange_table_record<void> e;
        e.r1 = v;
        nr.seq.push_back(e);
    }
    // f1 = 4096 and raw entries 100, 250, 0; the expected meta shows refltab_delta 1024 and
    // refltab -1 and -2.5, with the trailing zero not listed.
    scanlib::reftab_table<void> rt{};
    rt.f1 = 4096;
    for (short v : {100, 250, 0}) {
        scanlib::reftab_table_record<void> e;
        e.r1 = v;
        rt.seq.push_back(e);
    }
    auto wheel = testsupport::wheel_packet();
    // Only the first facet is kept, so the mirrorwheel's facets list in the meta has one entry.
    wheel.seq.resize(1);
    scanlib::device_geometry_5<void> gimbal{};
    gimbal.f2 = {0, 0, 1};
    gimbal.f4 = {1, 0, 0};
    gimbal.f6 = {0, 1, 0};
    gimbal.f7 = {0, 0, -1};
    gimbal.f8 = 0.25f;

    recorder r;
    scan_builder()
        .add(testsupport::header_packet("VX-4F", "b7", "S0001234567890ab"))
        .add(hd)
        .add(testsupport::units_packet(0.25f, 4096, 4096))
        .add(atm)
        .add(rf)
        .add(nr)
        .add(rt)
        .add(wheel)
        .add(gimbal)
        .add(parameters(R"({"xyzset":{"dyntrig":{"offset":1.5,"scale":2,"table":[)"
                        R"({"thra1":1,"del1":2,"dec1":3,"thra2":4,"del2":5,"dec2":6}]},"delta_rg":0.125}})"))
        .add<scanlib::meas_start>()
        .dispatch(r);
    // Set after dispatch; the meta text reads these members when written, so gate_low, gate_high,
    // the pulse modulation block and sampling_time appear.
    r.gate_active = true;
    r.gate_low = 10;
    r.gate_high = 600.5;
    r.ppm_intervals = {1e-6, 2.5e-6};
    r.pulse_num_mod_ampl = 2;
    r.sampling_time = 0.5;

    EXPECT_EQ(r.ident, "2.5-ABC");
    EXPECT_EQ(r.serial, "S0001234567890ab");
    EXPECT_TRUE(r.dyntrig_active);
    // The two mechanisms each add a "beamguide" key in the order their packets arrived, so the
    // object holds that key twice.
    EXPECT_EQ(meta(r),
              "{\"xyzset\":{\"type_id\":\"VX-4F\",\"ident\":\"2.5-ABC\",\"serial\":\"S0001234567890ab\","
              "\"build\":\"b7\",\"unambiguous_range\":\"10000\",\"gate_low\":\"10\",\"gate_high\":\"600.5\","
              "\"attenuation\":\"0.00050000000000000001\",\"pressure\":\"1013.25\",\"pressure_sl\":\"1013.5\","
              "\"rel_humidity\":\"40\",\"rng_scale\":\"1\",\"delta_rg\":\"0.125\",\"temperature\":\"20.5\","
              "\"group_velocity\":\"299700000\",\"wavelength\":\"1.5500000000000002e-06\",\"sampling_time\":\"0.5\","
              "\"pulse_repetition_rate\":\"600000\",\"ampl_unit\":\"0.01\",\"refl_unit\":\"0.01\","
              "\"systime_unit\":\"1.0000000116860974e-07\",\"systime_hr_unit\":\"1.9073486328124999e-13\","
              "\"systime_hr_bits\":\"49\",\"pulse_position_modulation\":{\"pulse_num_mod_ampl\":\"2\","
              "\"pulse_code_phase_mode\":\"0\",\"pulse_phase_step\":\"0\",\"intervals\":[\"9.9999999999999995e-07\","
              "\"2.5000000000000002e-06\"]},\"nrange_delta\":\"512\",\"nrange\":[\"0\",\"128\"],"
              "\"refltab_delta\":\"1024\",\"refltab\":[\"-1\",\"-2.5\"],"
              "\"beamguide\":{\"mirrorwheel\":{\"range_unit\":\"0.25\",\"line_circle_count\":\"4096\","
              "\"frame_circle_count\":\"4096\",\"laser_origin\":[\"0\",\"0\",\"-0.20000000298023224\"],"
              "\"laser_direction\":[\"0\",\"0\",\"1\"],\"mirror_axis_origin\":[\"0\",\"0\",\"0\"],"
              "\"mirror_axis_direction\":[\"0\",\"1\",\"0\"],\"line_angle_0\":\"2048\",\"facets\":[{\"normal\":"
              "[\"0\",\"0\",\"-1\"],\"dist\":\"0.05000000074505806\"}]}},"
              "\"beamguide\":{\"gimbalmountmirror\":{\"range_unit\":\"0.25\",\"line_circle_count\":\"4096\","
              "\"frame_circle_count\":\"4096\",\"laser_origin\":[\"0\",\"0\",\"0\"],\"laser_direction\":"
              "[\"0\",\"0\",\"1\"],\"line_mirror_axis_origin\":[\"0\",\"0\",\"0\"],"
              "\"line_mirror_axis_direction\":[\"1\",\"0\",\"0\"],\"frame_mirror_axis_origin\":"
              "[\"0\",\"0\",\"0\"],\"frame_mirror_axis_direction\":[\"0\",\"1\",\"0\"],"
              "\"facet_direction\":[\"0\",\"0\",\"-1\"],\"facet_distance\":\"0.25\"}},"
              "\"dyntrig\":{\"offset\":\"1.5\",\"scale\":\"2\",\"table\":[{\"thra1\":\"1\",\"del1\":\"2\","
              "\"dec1\":\"3\",\"thra2\":\"4\",\"del2\":\"5\",\"dec2\":\"6\"}]}}\n}");
}

TEST(XyzsetMeta, UnitsRevisionsAndIdentityTexts)
{
    // Circle counts 0 are given to check that the base mechanism turns them into 1.
    scanlib::units_4<void> u{};
    u.f1 = 0.5f;
    u.f2 = 0;
    u.f3 = 0;
    u.f4 = 2e-7f;
    u.f5 = 0.02f;
    u.f6 = 1e-12f;
    u.f7 = 40;
    u.f8 = 1e-6f;
    recorder r;
    scan_builder().add(u).dispatch(r);
    EXPECT_EQ(r.range_unit, 0.5);
    // Packet fields are floats, so the double members equal the float values widened, not the
    // decimal literals.
    EXPECT_EQ(r.systime_unit, double(2e-7f));
    EXPECT_EQ(r.ampl_unit, double(0.02f));
    // refl_unit comes out equal to ampl_unit, 0.02 here.
    EXPECT_EQ(r.refl_unit, double(0.02f));
    EXPECT_EQ(r.systime_hr_unit, double(1e-12f));
    EXPECT_EQ(r.systime_hr_bits, 40u);
    EXPECT_EQ(r.utc_time_unit, double(1e-6f));
    EXPECT_EQ(r.base_mechanism.line_circle_count, 1u);
    EXPECT_EQ(r.base_mechanism.frame_circle_count, 1u);
    EXPECT_EQ(r.base_mechanism.range_unit, 0.5);
    // Still pending after this packet alone.
    EXPECT_TRUE(r.units_pending);

    // Texts of 16 characters without a zero byte are taken whole; a text
    // starting with a zero byte is empty.
    auto h = testsupport::header_packet("0123456789abcdef", "", "x");
    scan_builder().add(h).dispatch(r);
    EXPECT_EQ(r.type_id, "0123456789abcdef");
    EXPECT_EQ(r.build, "");
    EXPECT_EQ(r.serial, "x");
}

TEST(XyzsetMeta, MeasurementStartsOnceAndAppliesTheParameters)
{
    start_counter x;
    scan_builder()
        .add(testsupport::units_packet(0.001f, 16384, 4096))
        .add(testsupport::wheel_packet())
        .add(parameters(R"({"other":1,"xyzset":{"beamguide":{"mirrorwheel":{"range_unit":"0.001",)"
                        R"("line_circle_count":"16384","frame_circle_count":"4096","laser_origin":[0,0,0],)"
                        R"("laser_direction":[0,0,1],"mirror_axis_origin":[0,0,0],"mirror_axis_direction":[0,1,0],)"
                        R"("line_angle_0":"7","facets":[{"normal":[0,0,-1],"dist":0}]}},)"
                        R"("refltab":[1,2],"refltab_delta":"5"}})"))
        .add<scanlib::meas_start>()
        .add(testsupport::shot_packet(1, 0, 0))
        .dispatch(x);
    // A second call after meas_start and a shot must not run the hooks again: both counters stay
    // at 1.
    x.start_measurement();
    EXPECT_EQ(x.checks, 1);
    EXPECT_EQ(x.starts, 1);
    auto* w = dynamic_cast<scanlib::mirrorwheel*>(x.mechanisms.at(0));
    ASSERT_NE(w, nullptr);
    // The parameters' line_angle_0 of 7 replaces the packet's 2048 and refltab comes from the
    // parameters, so they are applied when the measurement starts.
    EXPECT_EQ(w->line_angle_0, 7);
    EXPECT_EQ(w->facets.size(), 1u);
    EXPECT_EQ(x.refltab, (std::vector<float>{1, 2}));
    EXPECT_EQ(x.refltab_delta, 5.0f);
    // Meta written from the start hook shows the packet values.
    EXPECT_NE(x.meta_at_start.find("\"line_angle_0\":\"2048\""), std::string::npos);
    EXPECT_EQ(x.meta_at_start.find("refltab"), std::string::npos);
}

TEST(XyzsetMeta, ParameterFailures)
{
    // "nrange" without "nrange_delta": the missing-path error at the start.
    {
        recorder r;
        scan_builder().add(parameters(R"({"xyzset":{"nrange":[1,2],"delta_rg":3}})")).dispatch(r);
        // nrange without nrange_delta throws ptree_bad_path at the start, yet the measurement
        // counts as started and neither nrange nor delta_rg of 3 is applied.
        EXPECT_THROW(scan_builder().add<scanlib::meas_start>().dispatch(r), boost::property_tree::ptree_bad_path);
        EXPECT_TRUE(r.measurement_started);
        EXPECT_TRUE(r.nrange.empty());
        EXPECT_EQ(r.delta_rg, 0.0);
    }
    // Malformed JSON keeps the previous parameters; no "xyzset" empties them.
    {
        recorder r;
        scan_builder().add(parameters(R"({"xyzset":{"delta_rg":3}})")).dispatch(r);
        // A cut-off text throws at its own packet and the earlier delta_rg of 3 still applies at
        // the start.
        EXPECT_THROW(scan_builder().add(parameters(R"({"xyzset":{"delta_rg":)")).dispatch(r),
                     boost::property_tree::json_parser_error);
        scan_builder().add<scanlib::meas_start>().dispatch(r);
        EXPECT_EQ(r.delta_rg, 3.0);

        recorder empty;
        scan_builder()
            .add(parameters(R"({"xyzset":{"delta_rg":3}})"))
            .add(parameters(R"({"other":{"delta_rg":4}})"))
            .add<scanlib::meas_start>()
            .dispatch(empty);
        EXPECT_EQ(empty.delta_rg, 0.0);
    }
    // The character count bounds the text; a count beyond the packet stops
    // at its end.
    {
        recorder r;
        const std::string json = R"({"xyzset":{"delta_rg":3}})";
        // Only the first json.size() characters are parsed, so the appended "garbage" is never
        // read.
        scan_builder().add(parameters(json + "garbage", static_cast<std::uint32_t>(json.size()))).dispatch(r);
        scan_builder().add<scanlib::meas_start>().dispatch(r);
        EXPECT_EQ(r.delta_rg, 3.0);
        recorder over;
        // A count of 1000 beyond the 28 records stops at the last record, and trailing spaces
        // parse.
        scan_builder().add(parameters(R"({"xyzset":{"delta_rg":2}}   )", 1000)).dispatch(over);
        scan_builder().add<scanlib::meas_start>().dispatch(over);
        EXPECT_EQ(over.delta_rg, 2.0);
    }
    // Deep nesting is refused as malformed before the reader recurses.
    {
        recorder r;
        scan_builder().add(parameters(R"({"xyzset":{"delta_rg":3}})")).dispatch(r);
        const std::string deep = std::string(100000, '[') + std::string(100000, ']');
        // 100000 nested brackets throw json_parser_error at the packet instead of recursing.
        EXPECT_THROW(scan_builder().add(parameters(deep)).dispatch(r), boost::property_tree::json_parser_error);
        // 256 levels are accepted; brackets in strings do not count.
        std::string ok = "{\"xyzset\":{\"delta_rg\":5,\"x\":\"" + std::string(300, '[') + "\",\"y\":" +
                         std::string(254, '[') + std::string(254, ']') + "}}";
        scan_builder().add(parameters(ok)).add<scanlib::meas_start>().dispatch(r);
        EXPECT_EQ(r.delta_rg, 5.0);
    }
}

TEST(XyzsetMeta, IdentityTextsThatAreNotUtf8StayReadableJson)
{
    recorder r;
    // Type text holds a lone 0xFF byte and ends with a cut-off sequence; the build text is a
    // complete three-byte UTF-8 sequence.
    scan_builder()
        .add(testsupport::header_packet("\xFF" "A\xC3\xA9\xC3", "\xE2\x82\xAC", "ok"))
        .add<scanlib::meas_start>()
        .dispatch(r);
    EXPECT_EQ(r.type_id, "\xFF" "A\xC3\xA9\xC3"); // stored as it came
    const std::string compact = meta(r);
    // In the meta the two broken byte runs become the UTF-8 replacement character EF BF BD, while
    // the complete two-byte sequence and the build text pass through unchanged.
    EXPECT_NE(compact.find("\"type_id\":\"\xEF\xBF\xBD" "A\xC3\xA9\xEF\xBF\xBD\",\"serial\":\"ok\",\"build\":\"\xE2\x82\xAC\""),
              std::string::npos)
        << compact;
    std::istringstream in(meta(r, true));
    boost::property_tree::ptree t;
    // The indented form must also parse, and the valid build text reads back byte for byte.
    boost::property_tree::read_json(in, t);
    EXPECT_EQ(t.get<std::string>("xyzset.build"), "\xE2\x82\xAC");
}

// JSON description of the scan mechanism models: the tree that is written,
// write -> read -> write identity, and how descriptions from outside are read.
#include "scanlib/beamguide.hpp"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

using namespace scanlib;
namespace pt = boost::property_tree;

namespace {

// Zero-initialised arrays whose addresses are given to each model's constructor; after
// compute_beam_raw the round-trip test reads the beam direction from here.
struct beam {
    double origin[3] = {0, 0, 0};
    double direction[3] = {0, 0, 0};
};

// Serialises a model through its stream insertion operator, which produces the JSON description
// these tests inspect.
std::string text_of(beamguide const& m)
{
    std::ostringstream os;
    os << m;
    return os.str();
}

// Parses description text into a property tree so keys, order and values can be checked; broken
// JSON throws json_parser_error.
pt::ptree tree_of(std::string const& text)
{
    std::istringstream is(text);
    pt::ptree t;
    pt::read_json(is, t);
    return t;
}

// Reads a description into an existing model through the extraction operator; parse and precompute
// exceptions reach the caller, as several tests expect.
void read_into(beamguide& m, std::string const& text)
{
    std::istringstream is(text);
    is >> m;
}

// Fills a wheel with non-default values so a lost or misread field shows up as a text difference;
// a facet distance of one third has no short decimal form, so it also exercises 17-digit writing.
void set_wheel(mirrorwheel& w)
{
    w.range_unit = 0.00025;
    w.line_circle_count = 40000;
    w.frame_circle_count = 3600000;
    w.laser_origin = {0.1, -0.2, 0.3};
    w.laser_direction = {0, 0.6, 0.8};
    w.mirror_axis_origin = {0.01, 0.02, 0.03};
    w.mirror_axis_direction = {0, 1, 0};
    w.line_angle_0 = -17;
    w.facets = {{{1, 0, 0}, 0.05}, {{0, 0, -1}, 0.06}, {{-1, 0, 0}, 0.07},
                {{0, 0, 1}, 1.0 / 3.0}};
}

// Non-default wedge values, with each direction given as a unit vector.
void set_wedge(wedge& w)
{
    w.range_unit = 0.001;
    w.line_circle_count = 100000;
    w.frame_circle_count = 1;
    w.laser_origin = {0, 0, 0};
    w.laser_direction = {0, 0, 1};
    w.wedge_axis_origin = {0, 0, 1};
    w.wedge_axis_direction = {0, 0, -1};
    w.facet1_direction = {0, 0.1736481776669303, -0.984807753012208};
    w.facet2_direction = {0, 0, 1};
    w.facet_distance = 0.01;
    w.refraction_index = 1.51;
}

// Five two-value distortion nodes shared by the distortion kinds, enough for precompute to accept
// them in the round trip.
std::vector<distortion_node> some_nodes()
{
    return {{0.001, -0.002}, {0.0015, 0.0}, {-0.001, 0.0025}, {0.0, 0.1}, {2e-5, -3e-7}};
}

} // namespace

// Checks a default wheel's description: one top-level member named after the kind, fields in a
// fixed order, and the defaults as written.
TEST(Description, DefaultMirrorWheelTree)
{
    beam b;
    mirrorwheel w(b.origin, b.direction);
    w.range_unit = 0.5;
    pt::ptree const t = tree_of(text_of(w));
    // Exactly one top-level member: the kind key wraps all the fields.
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t.begin()->first, "mirrorwheel");
    pt::ptree const& p = t.get_child("mirrorwheel");
    std::vector<std::string> keys;
    for (auto const& c : p) keys.push_back(c.first);
    // The keys are compared as a list, and property_tree keeps insertion order, so this pins the
    // written order and not just the presence of each field.
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "range_unit", "line_circle_count", "frame_circle_count", "laser_origin",
                        "laser_direction", "mirror_axis_origin", "mirror_axis_direction",
                        "line_angle_0", "facets"}));
    EXPECT_EQ(p.get<std::string>("range_unit"), "0.5");
    // The default line circle count is written as 4294967295, the largest 32-bit unsigned value.
    EXPECT_EQ(p.get<std::string>("line_circle_count"), "4294967295");
    EXPECT_EQ(p.get<std::string>("line_angle_0"), "0");
    // A default wheel holds a single facet with normal (1, 0, 0) and distance zero.
    pt::ptree const& facets = p.get_child("facets");
    ASSERT_EQ(facets.size(), 1u);
    pt::ptree const& f = facets.begin()->second;
    std::vector<std::string> normal;
    // Vector elements are array entries with empty keys, so their values come from data().
    for (auto const& c : f.get_child("normal")) normal.push_back(c.second.data());
    EXPECT_EQ(normal, (std::vector<std::string>{"1", "0", "0"}));
    EXPECT_EQ(f.get<std::string>("dist"), "0");
    // Values are written as JSON strings, doubles with 17 digits.
    w.range_unit = 0.1;
    // 0.1 has no exact double; 17 significant digits show the stored value, so reading the text
    // gives back the same double.
    EXPECT_NE(text_of(w).find("\"range_unit\": \"0.10000000000000001\""), std::string::npos);
}

// Each kind's description read into a fresh model of the same kind and
// written again gives the same text.
TEST(Description, WriteReadWriteIdentity)
{
    using maker = std::function<std::unique_ptr<beamguide>(beam&)>;
    // Shared builder for the wheel-based kinds: each derived wheel is copy-constructed from this
    // configured base, so the base fields are checked in every derived round trip.
    auto wheel = [](beam& b) {
        auto w = std::make_unique<mirrorwheel>(b.origin, b.direction);
        set_wheel(*w);
        return w;
    };
    // Each case pairs the expected top-level key with a builder that gives the fields of its kind
    // non-default values.
    std::vector<std::pair<char const*, maker>> const cases{
        {"unknown",
         [](beam& b) {
             // A plain beamguide writes under the key unknown, with only the common fields.
             auto g = std::make_unique<beamguide>(b.origin, b.direction);
             g->range_unit = 0.25;
             g->line_circle_count = 1234;
             return std::unique_ptr<beamguide>(std::move(g));
         }},
        {"mirrorwheel", [&](beam& b) { return std::unique_ptr<beamguide>(wheel(b)); }},
        {"wedge",
         [](beam& b) {
             auto w = std::make_unique<wedge>(b.origin, b.direction);
             set_wedge(*w);
             return std::unique_ptr<beamguide>(std::move(w));
         }},
        {"mirrorwheel_exitpane",
         [&](beam& b) {
             // The derived model is copied from a temporary base wheel, which is destroyed at the
             // end of the full expression, after the copy.
             auto w = std::make_unique<mirrorwheel_exitpane>(*wheel(b));
             w->exit_pane_thickness = 0.012;
             w->exit_pane_index = 1.4585;
             w->exit_pane_direction = {0, 0.6, 0.8};
             return std::unique_ptr<beamguide>(std::move(w));
         }},
        {"mirrorwheel_deflection",
         [&](beam& b) {
             auto w = std::make_unique<mirrorwheel_deflection>(*wheel(b));
             w->deflection_mirror_origin = {0.3, 0.0, 0.2};
             w->deflection_mirror_direction = {0.6, 0, -0.8};
             return std::unique_ptr<beamguide>(std::move(w));
         }},
        {"mirrorwheel_nodding",
         [&](beam& b) {
             auto w = std::make_unique<mirrorwheel_nodding>(*wheel(b));
             w->nodding_axis_origin = {0.5, 0.25, 0.125};
             w->nodding_axis_direction = {1, 0, 0};
             w->nodding_facet = {{0, 0.8, -0.6}, 0.03};
             return std::unique_ptr<beamguide>(std::move(w));
         }},
        {"gimbalmountmirror",
         [](beam& b) {
             auto g = std::make_unique<gimbalmountmirror>(b.origin, b.direction);
             g->range_unit = 0.002;
             g->facet_direction = {0, 0, -1};
             g->frame_mirror_axis_direction = {1, 0, 0};
             g->frame_mirror_axis_origin = {0.1, 0.2, 0.3};
             g->facet_distance = 0.004;
             return std::unique_ptr<beamguide>(std::move(g));
         }},
        {"mirrorwheel_deflection_windowdistortion",
         [&](beam& b) {
             // Built from a configured deflection model, which is itself built from the base
             // wheel, so both layers of fields appear in the text.
             mirrorwheel_deflection d(*wheel(b));
             d.deflection_mirror_origin = {0.3, 0.0, 0.2};
             d.deflection_mirror_direction = {0.6, 0, -0.8};
             auto w = std::make_unique<mirrorwheel_deflection_windowdistortion>(d);
             w->angle_sin_min = -0.75;
             w->angle_sin_inc = 0.125;
             w->nodes = some_nodes();
             return std::unique_ptr<beamguide>(std::move(w));
         }},
        {"mirrorwheel_windowdistortion",
         [&](beam& b) {
             auto w = std::make_unique<mirrorwheel_windowdistortion>(*wheel(b));
             w->t_axis = {0, 0.6, 0.8};
             w->nodes = some_nodes();
             return std::unique_ptr<beamguide>(std::move(w));
         }},
        {"wedge_scanconedistortion",
         [](beam& b) {
             // The scan-cone wedge is copied from a configured wedge, so the wedge fields take
             // part in the round trip.
             wedge base(b.origin, b.direction);
             set_wedge(base);
             auto w = std::make_unique<wedge_scanconedistortion>(base);
             w->beam_direction_0 = {0.6, 0, 0.8};
             w->nodes = some_nodes();
             return std::unique_ptr<beamguide>(std::move(w));
         }},
        {"mirrorwheel_scanconedistortion",
         [&](beam& b) {
             auto w = std::make_unique<mirrorwheel_scanconedistortion>(*wheel(b));
             w->cone_axis_direction = {-0.8, 0, 0.6};
             w->nodes = some_nodes();
             return std::unique_ptr<beamguide>(std::move(w));
         }},
    };
    // Each case gets its own pair of beams, so the original and the fresh model write into
    // separate arrays.
    for (auto const& [key, make] : cases) {
        SCOPED_TRACE(key);
        beam b1;
        beam b2;
        auto const original = make(b1);
        std::string const first = text_of(*original);
        // The written tree's first member must be the case key.
        EXPECT_EQ(tree_of(first).begin()->first, key);
        // A fresh model of the same kind with its defaults.
        std::unique_ptr<beamguide> fresh;
        // Three kinds are built directly; every other kind comes from the create factory by its
        // kind value.
        if (original->kind() == beamguide::kind_unknown)
            fresh = std::make_unique<beamguide>(b2.origin, b2.direction);
        else if (original->kind() == beamguide::kind_wedge_scanconedistortion)
            fresh = std::make_unique<wedge_scanconedistortion>(b2.origin, b2.direction);
        else if (original->kind() == beamguide::kind_mirrorwheel_scanconedistortion)
            fresh = std::make_unique<mirrorwheel_scanconedistortion>(b2.origin, b2.direction);
        else
            fresh = beamguide::create(original->kind(), b2.origin, b2.direction);
        // Reading must overwrite every default of the fresh model; identical text shows no field
        // was skipped or altered.
        read_into(*fresh, first);
        EXPECT_EQ(text_of(*fresh), first);
        // Reading ran precompute: the model computes a finite beam.
        fresh->compute_beam_raw(100, 100, 0);
        // The sum is finite only if all three components written into b2 by the fresh model are
        // finite.
        EXPECT_TRUE(std::isfinite(b2.direction[0] + b2.direction[1] + b2.direction[2]));
    }
}

// Checks that plain JSON numbers are accepted wherever the writer puts strings, and that a vector
// with extra elements uses its first three.
TEST(Description, BareNumbersReadLikeStrings)
{
    beam b1;
    beam b2;
    mirrorwheel_exitpane a(b1.origin, b1.direction);
    mirrorwheel_exitpane s(b2.origin, b2.direction);
    // Uses raw JSON numbers, exponent notation and a four-element direction.
    std::string const bare = R"({"mirrorwheel_exitpane": {
        "range_unit": 0.001, "line_circle_count": 3000, "frame_circle_count": 7,
        "laser_origin": [0, 0, 0.5], "laser_direction": [0, 0, 1],
        "mirror_axis_origin": [0, 0, 0], "mirror_axis_direction": [0, 1, 0],
        "line_angle_0": -3, "facets": [{"normal": [1, 0, 0], "dist": 0.02},
                                       {"normal": [0, 0, 1], "dist": 0.03},
                                       {"normal": [-1, 0, 0], "dist": 0.04}],
        "exit_pane_thickness": 1e-2, "exit_pane_index": 1.5,
        "exit_pane_direction": [0, 0, 1, 99]}})";
    // The same values, written as strings the way the writer writes them.
    std::string quoted = R"({"mirrorwheel_exitpane": {
        "range_unit": "0.001", "line_circle_count": "3000", "frame_circle_count": "7",
        "laser_origin": ["0", "0", "0.5"], "laser_direction": ["0", "0", "1"],
        "mirror_axis_origin": ["0", "0", "0"], "mirror_axis_direction": ["0", "1", "0"],
        "line_angle_0": "-3", "facets": [{"normal": ["1", "0", "0"], "dist": "0.02"},
                                         {"normal": ["0", "0", "1"], "dist": "0.03"},
                                         {"normal": ["-1", "0", "0"], "dist": "0.04"}],
        "exit_pane_thickness": "1e-2", "exit_pane_index": "1.5",
        "exit_pane_direction": ["0", "0", "1"]}})";
    read_into(a, bare);
    read_into(s, quoted);
    // Both models must end in the same state, compared through their written text.
    EXPECT_EQ(text_of(a), text_of(s));
    EXPECT_EQ(a.line_angle_0, -3);
    EXPECT_EQ(a.frame_circle_count, 7u);
    ASSERT_EQ(a.facets.size(), 3u);
    EXPECT_EQ(a.facets[1].dist, 0.03);
    EXPECT_EQ(a.facets[2].normal[0], -1.0);
    EXPECT_EQ(a.exit_pane_direction[2], 1.0); // fourth element ignored
    // Reading ran precompute, which produced one precomputed facet per facet read.
    EXPECT_EQ(a.precomputed_facets.size(), 3u);
    // With the read exit pane index 1.5 this is -0.5 × 2.5 = -1.25, which shows precompute used
    // the value read.
    EXPECT_EQ(a.k0, (1 - 1.5) * (1 + 1.5));
}

// Checks that a reader picks its own key from an object holding several kinds, throws when its key
// is absent, and that kinds without a key write and read nothing.
TEST(Description, SeveralKindsInOneTextAndUnknownKinds)
{
    beam b;
    mirrorwheel w(b.origin, b.direction);
    gimbalmountmirror g(b.origin, b.direction);
    g.facet_distance = 0.5;
    w.range_unit = g.range_unit = 1.0;
    // One object holding both members.
    pt::ptree t = tree_of(text_of(w));
    pt::ptree const tg = tree_of(text_of(g));
    // The gimbal member is appended after the wheel member, giving one object with two keys.
    t.push_back(*tg.begin());
    std::ostringstream os;
    pt::write_json(os, t);

    beam b2;
    mirrorwheel w2(b2.origin, b2.direction);
    gimbalmountmirror g2(b2.origin, b2.direction);
    // Each model finds its own member in the shared object and ignores the other.
    read_into(w2, os.str());
    read_into(g2, os.str());
    EXPECT_EQ(g2.facet_distance, 0.5);
    wedge wg(b2.origin, b2.direction);
    // The object has no wedge member, so the lookup throws ptree_bad_path.
    EXPECT_THROW(read_into(wg, os.str()), pt::ptree_bad_path);

    // Kinds without a key: the writer gives the empty object, the reader
    // consumes the text and changes nothing.
    struct odd : beamguide {
        using beamguide::beamguide;
        // Overriding kind() alone changes how the model is written and read.
        kind_e kind() const override { return static_cast<kind_e>(6); }
    };
    odd o(b2.origin, b2.direction);
    // An empty JSON object parses to a tree with no children.
    EXPECT_EQ(tree_of(text_of(o)).size(), 0u);
    std::istringstream is(os.str());
    is >> o;
    // The whole text was taken from the stream even though nothing was applied.
    EXPECT_TRUE(is.eof() || is.peek() == std::char_traits<char>::eof());
    // The fields keep their NaN defaults, so nothing was read into the model.
    EXPECT_TRUE(std::isnan(o.line_angle_step));
    EXPECT_TRUE(std::isnan(o.range_unit));
}

// Checks that a distortion description with no nodes member reads as an empty node list, which
// precompute then refuses.
TEST(Description, AbsentNodesAreAnEmptyList)
{
    beam b;
    mirrorwheel w(b.origin, b.direction);
    w.range_unit = 1.0;
    std::string const text = text_of(w);
    // Builds a description under the given key from the wheel's fields plus the extra vectors the
    // distortion kinds read, leaving out the nodes member.
    auto with_key = [&](char const* key) {
        pt::ptree t = tree_of(text);
        // Copies the member so it can be extended and placed under another key.
        pt::ptree p = t.begin()->second;
        p.push_back({"cone_axis_direction", t.begin()->second.get_child("mirror_axis_direction")});
        p.push_back({"rotation_axis_for_s_t_axes",
                     t.begin()->second.get_child("mirror_axis_direction")});
        p.push_back({"beam_direction_0", t.begin()->second.get_child("laser_direction")});
        pt::ptree top;
        top.push_back({key, p});
        std::ostringstream os;
        pt::write_json(os, top);
        return os.str();
    };
    mirrorwheel_scanconedistortion c(w);
    // Four held nodes; the read replaces them with the empty list rather than keeping them.
    c.nodes.assign(4, {0.0, 0.0});
    try {
        read_into(c, with_key("mirrorwheel_scanconedistortion"));
        ADD_FAILURE();
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "scanconedistortion table too small");
    }
    // The node list was cleared before precompute threw, so after the exception the model holds no
    // nodes.
    EXPECT_TRUE(c.nodes.empty());
    mirrorwheel_facetsurfacedistortion f(w);
    try {
        read_into(f, with_key("mirrorwheel_facetsurfacedistortion"));
        ADD_FAILURE();
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "facetsurfacedistortion table too small");
    }
}

// Checks that facet-surface nodes read into a model that already holds the same count keep the
// written positions, while another count is spread evenly over one turn.
TEST(Description, FacetSurfaceNodesKeepPositionsOfTheSameCount)
{
    beam b;
    mirrorwheel w(b.origin, b.direction);
    w.range_unit = 1.0;
    w.facets.assign(2, {{1, 0, 0}, 0});
    mirrorwheel_facetsurfacedistortion f(w);
    f.line_circle_count = 1000;
    f.nodes = {{-0.05, 0.01, 0}, {1.0, 0, 0}, {2.5, 0, 0.01}, {4.0, 0, 0}};
    std::string const text = text_of(f);
    // Changed after writing, so the read must restore it.
    f.nodes[0].t_rot_angle = 5;
    read_into(f, text);
    ASSERT_EQ(f.nodes.size(), 4u);
    EXPECT_EQ(f.nodes[0].node_position, -0.05);
    EXPECT_EQ(f.nodes[2].node_position, 2.5);
    // The third value of node 0 is its t_rot_angle, restored from the text.
    EXPECT_EQ(f.nodes[0].t_rot_angle, 0.01);
    EXPECT_EQ(text_of(f), text);

    // Another count: spread over the turn from 0, so precompute accepts it.
    mirrorwheel_facetsurfacedistortion g(w);
    // g still holds its default node list, whose count differs from the four in the text.
    read_into(g, text);
    ASSERT_EQ(g.nodes.size(), 4u);
    EXPECT_EQ(g.nodes[0].node_position, 0.0);
    // The four nodes sit at i × 2π / 4, so node 1 is at π/2.
    EXPECT_NEAR(g.nodes[1].node_position, 6.283185307179586 / 4, 1e-15);
    // Precompute ran on the read model and built its correction table.
    EXPECT_EQ(g.correction_table.size(), 1025u);
}

// Checks that biaxial shift entries from the text overwrite only the nodes the model already
// holds: the held count decides how many entries are read.
TEST(Description, BiaxialShiftOverwritesHeldNodesOnly)
{
    beam b;
    mirrorwheel_biaxial w(b.origin, b.direction);
    w.range_unit = 1.0;
    w.aperture_direction = {0, 1, 0};
    w.biaxial_shift = {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}};
    std::string const five = text_of(w);
    pt::ptree const t = tree_of(five);
    // All five pairs are written.
    EXPECT_EQ(t.get_child("mirrorwheel_biaxial.biaxial_shift").size(), 5u);

    mirrorwheel_biaxial three(b.origin, b.direction);
    three.biaxial_shift = {{0, 0}, {0, 0}, {0, 0}};
    // Only three nodes are held, so (3, 3) is the last entry read and the remaining two are
    // dropped.
    read_into(three, five);
    ASSERT_EQ(three.biaxial_shift.size(), 3u);
    EXPECT_EQ(three.biaxial_shift[2].first, 3.0f);
    EXPECT_EQ(three.biaxial_shift[2].second, 3.0f);
    // maximum_range is 3, the range of the last entry read; with no nodes it stays 0.
    EXPECT_EQ(three.maximum_range, 3.0);

    mirrorwheel_biaxial none(b.origin, b.direction);
    read_into(none, five);
    EXPECT_TRUE(none.biaxial_shift.empty());
    EXPECT_EQ(none.maximum_range, 0.0);

    // Fewer entries than nodes: the nodes after the last entry keep theirs.
    mirrorwheel_biaxial seven(b.origin, b.direction);
    // Seven held nodes against five entries in the text.
    seven.biaxial_shift.assign(7, {9.0f, 0.5f});
    read_into(seven, five);
    EXPECT_EQ(seven.biaxial_shift[4].first, 5.0f);
    EXPECT_EQ(seven.biaxial_shift[5].first, 9.0f);
    EXPECT_EQ(seven.biaxial_shift.size(), 7u);
}

// Checks the errors thrown for wrong vector lengths, unparsable numbers, missing members and
// broken JSON.
TEST(Description, MalformedDescriptionsAreRefused)
{
    beam b;
    mirrorwheel w(b.origin, b.direction);
    w.range_unit = 1.0;
    std::string const good = text_of(w);
    // Replaces the child at a dotted path in the good description and writes the result as text.
    auto edited = [&](std::string const& path, pt::ptree const& value) {
        pt::ptree t = tree_of(good);
        t.put_child(path, value);
        std::ostringstream os;
        pt::write_json(os, t);
        return os.str();
    };
    pt::ptree two;
    // A two-element array, one element short of a vector.
    two.push_back({"", pt::ptree("1")});
    two.push_back({"", pt::ptree("0")});
    // Reading the absent third element fails as a missing path.
    EXPECT_THROW(read_into(w, edited("mirrorwheel.laser_origin", two)), pt::ptree_bad_path);
    // Text that is not a number raises ptree_bad_data.
    EXPECT_THROW(read_into(w, edited("mirrorwheel.range_unit", pt::ptree("fast"))),
                 pt::ptree_bad_data);
    // Trailing characters after a number are refused too, so 1.5x is read neither as 1 nor as 1.5.
    EXPECT_THROW(read_into(w, edited("mirrorwheel.line_angle_0", pt::ptree("1.5x"))),
                 pt::ptree_bad_data);
    pt::ptree t = tree_of(good);
    t.get_child("mirrorwheel").erase("facets");
    std::ostringstream missing;
    pt::write_json(missing, t);
    // Without its facets member the wheel cannot be read.
    EXPECT_THROW(read_into(w, missing.str()), pt::ptree_bad_path);
    // An unterminated object fails in the JSON parser.
    EXPECT_THROW(read_into(w, "{\"mirrorwheel\": {"), pt::json_parser_error);

    // A biaxial entry with one value.
    mirrorwheel_biaxial bx(b.origin, b.direction);
    bx.range_unit = 1.0;
    bx.aperture_direction = {0, 1, 0};
    bx.biaxial_shift = {{1, 1}, {2, 2}};
    pt::ptree bt = tree_of(text_of(bx));
    pt::ptree one;
    one.push_back({"", pt::ptree("7")});
    // The first biaxial entry becomes a one-element array; its missing second value throws
    // ptree_bad_path.
    bt.get_child("mirrorwheel_biaxial.biaxial_shift").begin()->second = one;
    std::ostringstream os;
    pt::write_json(os, bt);
    EXPECT_THROW(read_into(bx, os.str()), pt::ptree_bad_path);
}

// Reads arbitrary text as a scan mechanism description into a model of every
// kind and, where the description is accepted, computes beams and vertices
// with the parameters it set.
#include "scanlib/beamguide.hpp"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace scanlib;

namespace {

// Builds one model of each kind, all sharing the caller's origin and direction arrays: the plain
// base model, the eight kinds made through create, and four subclasses constructed directly.
std::vector<std::unique_ptr<beamguide>> all_kinds(double (&o)[3], double (&d)[3])
{
    std::vector<std::unique_ptr<beamguide>> m;
    m.push_back(std::make_unique<beamguide>(o, d));
    for (auto k : {beamguide::kind_mirrorwheel, beamguide::kind_wedge,
                   beamguide::kind_mirrorwheel_exitpane, beamguide::kind_mirrorwheel_deflection,
                   beamguide::kind_mirrorwheel_nodding, beamguide::kind_gimbalmountmirror,
                   beamguide::kind_mirrorwheel_deflection_windowdistortion,
                   beamguide::kind_mirrorwheel_windowdistortion})
        m.push_back(beamguide::create(k, o, d));
    auto biaxial = std::make_unique<mirrorwheel_biaxial>(o, d);
    // Seeds the biaxial model with three equal shift entries before any input is parsed.
    biaxial->biaxial_shift.assign(3, {1.0f, 0.01f});
    m.push_back(std::move(biaxial));
    m.push_back(std::make_unique<wedge_scanconedistortion>(o, d));
    m.push_back(std::make_unique<mirrorwheel_scanconedistortion>(o, d));
    auto facet = std::make_unique<mirrorwheel_facetsurfacedistortion>(o, d);
    // Presets four facet nodes spaced 1.5 apart along the first coordinate.
    facet->nodes = {{0.0, 0, 0}, {1.5, 0, 0}, {3.0, 0, 0}, {4.5, 0, 0}};
    m.push_back(std::move(facet));
    return m;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string const text(reinterpret_cast<char const*>(data), size);
    double origin[3];
    double direction[3];
    double vertex[3];
    for (auto& model : all_kinds(origin, direction)) {
        // Each model reads from a fresh stream over the whole text, so how far one model's parse
        // got has no effect on the next.
        std::istringstream is(text);
        try {
            is >> *model;
        } catch (std::exception const&) {
            // A refused description skips all computation for that model.
            continue;
        }
        // The counts cover zero, small values and the 32-bit extremes. The other arguments are
        // derived from each count: for c = 777, the raw beam gets 259 and 2, and the vertex
        // parameter is 777 % 1000 * 0.1 = 77.7.
        for (std::uint32_t c : {0u, 1u, 777u, 65535u, 2147483648u, 4294967295u}) {
            model->compute_beam_raw(c, c / 3, c % 5);
            model->compute_vertex(vertex, static_cast<double>(c % 1000) * 0.1);
        }
        model->compute_beam(1, -0.001, 7.0);
        std::ostringstream os;
        // Writing the model back out runs the output operator on the state the input left behind.
        os << *model;
    }
    return 0;
}

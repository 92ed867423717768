// Arbitrary framed packet streams through the frame decoder into a waveform
// layer whose on_wave reads every wavelet, sample and statistic; once the
// measurement has started the meta description is written. The first byte
// picks sync_to_pps, the legacy expansion, the length checks and (bit 7)
// whether each packet is first copied out of the decoder's ring into an
// allocation of exactly its size.
#include "scanlib/faultbase.hpp"
#include "scanlib/tvkframe.hpp"
#include "scanlib/wave.hpp"

#include "../../tests/support/byte_source.hpp"
#include "../../tests/support/exact_copy.hpp"

#include <boost/property_tree/exceptions.hpp>

#include <cstdint>
#include <sstream>
#include <stdexcept>

namespace {

class reader : public scanlib::wave {
public:
    reader(bool sync, bool expand) : scanlib::wave(sync, expand) {}
    double sum = 0;
    void on_wave(waveform& w) override
    {
        sum += w.time_stamp + w.time + w.origin[0] + w.direction[2] + w.facet + w.line_angle + w.frame_angle +
               w.pps_locked;
        for (const auto& l : w.wavelets) {
            sum += l.time_offset + static_cast<double>(l.channel) + l.compressed;
            for (const auto s : l.samples) sum += s;
        }
        for (const auto& s : w.statistics) sum += s.first + s.second;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1) return 0;
    const std::uint8_t mode = data[0];
    ++data;
    --size;
    reader r(mode & 1, mode & 2);
    r.check_lengths = mode & 4;
    scanlib::decoder_tvkframe dec(std::make_shared<testsupport::byte_source>(data, size), 0x400, 0x154, false);
    scanlib::basic_buffer<unsigned int*> b;
    testsupport::exact_copy copy;
    try {
        for (int i = 0; i < 100000 && !dec.ended(); ++i) {
            dec.get(b);
            if (b.empty()) continue;
            const unsigned int* begin = b.begin;
            const unsigned int* end = b.end;
            if (mode & 0x80) copy.take(begin, end);
            try {
                r.dispatch(begin, end);
            } catch (const boost::property_tree::ptree_error&) {
            } catch (const scanlib::scanlib_exception&) {
            } catch (const std::runtime_error&) {
                // short views, mechanism set-up, illegal channel 3
            } catch (const std::out_of_range&) {
            }
        }
    } catch (const scanlib::scanlib_exception&) {
        // framing faults
    }
    if (r.measurement_started) {
        std::ostringstream os;
        try {
            r.write_meta(os, false);
        } catch (const boost::property_tree::ptree_error&) {
        }
    }
    [[maybe_unused]] static volatile double sink;
    sink = r.sum;
    return 0;
}

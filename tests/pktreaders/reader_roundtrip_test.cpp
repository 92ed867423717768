// Round trip over every packet type with a text reader, in both variants,
// with no record, one and several: random payload words (non-finite floats
// and quote bytes replaced), printed by the writer and read into a fresh
// buffer of the working size, give back the bits of every member and print
// the same line again.
#include "../support/text_readers.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

TEST(PacketTextReaders, EveryTypeReadsBackWhatItsWriterPrints)
{
    std::mt19937 gen(20261217);
    unsigned types = 0;
    for (unsigned type = 1; type < scanlib::packet_layouts.size(); ++type) {
        if (!testsupport::has_reader(type)) continue;
        ++types;
        const auto& l = scanlib::packet_layouts[type];
        const bool seq = testsupport::has_sequence(type);
        for (const unsigned records : {0u, 1u, 3u}) {
            if (!seq && records != 0) continue;
            const std::size_t n =
                seq ? scanlib::detail::words_for(l.var_start + std::uint64_t{l.record_bits} * records) : l.min_words;
            std::vector<unsigned> src(std::max<std::size_t>(n, l.min_words));
            for (auto& w : src) w = static_cast<unsigned>(gen());
            for (const bool braceless : {false, true}) {
                SCOPED_TRACE(scanlib::package_id::name_from_type[type].first + (braceless ? " braceless, " : ", ") +
                             std::to_string(records) + " records");
                EXPECT_EQ(testsupport::round_trip(type, src, braceless), "");
            }
        }
    }
    EXPECT_EQ(types, 249u);
}

} // namespace

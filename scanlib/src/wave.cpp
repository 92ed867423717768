// The waveform layer: per-shot waveforms from the digitiser's packets, their
// sample decoding, the digitiser channels and the calibration tables.
#include "scanlib/wave.hpp"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace pt = boost::property_tree;

namespace scanlib {

// ------------------------------------------------------------ sample decoders

namespace {

// Quiet NaN fills statistics slots 2 and 3, which the two single-header packet kinds carry no
// values for.
constexpr float nanf = std::numeric_limits<float>::quiet_NaN();
// 2 to the 64th, the first double that no longer fits a std::uint64_t; to_u64 maps it and anything
// larger to 0.
constexpr double two_64 = 18446744073709551616.0;

// The words of a stream from a cursor on: bit q of the stream is bit
// (q + first bit) of the words. Reads are bounded by the words; bits past
// the last word read as 0.
class bit_source {
public:
    // words_ counts the words from the cursor's word up to end, so an end at or before the start
    // gives 0 words and every decoder then returns no samples.
    bit_source(const sample_cursor& from, const unsigned* end) noexcept
        : base_(from.word), first_(from.bit),
          words_(end > from.word ? static_cast<std::uint64_t>(end - from.word) : 0)
    {
    }

    // Bits of the stream there are at most.
    std::uint64_t available() const noexcept { return words_ * 32 > first_ ? words_ * 32 - first_ : 0; }

    // Up to 32 bits from stream bit q, least significant first; q lies
    // before available().
    std::uint32_t peek(std::uint64_t q) const noexcept
    {
        // peek finds the word i that holds the bit and the offset b inside it. When a next word
        // exists, the two are joined into 64 bits so a value that straddles a word boundary reads
        // whole. For example, q = 30 with first_ 0 gives bits 30 to 61. On the last word, only its
        // upper bits move down and the missing high bits read as 0.
        q += first_;
        const std::uint64_t i = q >> 5;
        const unsigned b = static_cast<unsigned>(q & 31u);
        if (i + 1 < words_)
            return static_cast<std::uint32_t>((std::uint64_t{base_[i]} | std::uint64_t{base_[i + 1]} << 32) >> b);
        return base_[i] >> b;
    }
    // As peek, for a q whose next word exists (q + 63 below available()).
    std::uint32_t peek_inside(std::uint64_t q) const noexcept
    {
        // No bound check here: the caller guarantees word i + 1 exists, which saves the branch in
        // the decoders' main loops.
        q += first_;
        const std::uint64_t i = q >> 5;
        return static_cast<std::uint32_t>((std::uint64_t{base_[i]} | std::uint64_t{base_[i + 1]} << 32) >> (q & 31u));
    }

private:
    // Start of the words; the stream begins at bit first_ of base_[0].
    const unsigned* base_;
    std::uint64_t first_;
    // Number of readable words from base_ on, so available() is words_ * 32 - first_; for example,
    // 3 words from bit 5 give 91 bits.
    std::uint64_t words_;
};

// A value as an unsigned 64-bit integer, 0 when it is NaN, negative,
// infinite or too large.
inline std::uint64_t to_u64(double v) noexcept
{
    // Written as a negated range test so that NaN, for which both comparisons are false, also
    // lands on 0.
    if (!(v >= 0.0 && v < two_64)) return 0;
    return static_cast<std::uint64_t>(v);
}

} // namespace

// Appends samples of `width` bits, each read least significant bit first at stream bits 0, width,
// 2·width and so on, to `out`, and returns how many were appended; `out` keeps what it already
// held.
std::size_t decode_packed_samples(sample_cursor from, const unsigned* words_end, std::uint64_t bits,
                                  unsigned width, std::vector<std::uint16_t>& out)
{
    // Width 0 would divide by zero in the count, and widths over 16 don't fit the 16-bit samples;
    // both append nothing.
    if (width == 0 || width > 16) return 0;
    const bit_source src(from, words_end);
    bits = std::min(bits, src.available());
    if (bits == 0) return 0;
    // The count rounds up: 100 bits at width 12 give 9 samples, the ninth starting at bit 96.
    const std::uint64_t count = (bits + width - 1) / width;
    const std::size_t base = out.size();
    // Grown once, then written through a raw pointer so the loops need no push_back.
    out.resize(base + static_cast<std::size_t>(count));
    std::uint16_t* dst = out.data() + base;
    // Keeps the low `width` bits of each 32-bit read: width 12 gives 0xFFF, and width 16 gives
    // 0xFFFF without overflowing the shift.
    const std::uint32_t mask = (1u << width) - 1u;
    // Samples whose 64-bit window lies inside the words, then the rest.
    const std::uint64_t inside = src.available() >= 64 ? std::min(count, (src.available() - 63) / width) : 0;
    std::uint64_t i = 0;
    std::uint64_t q = 0;
    for (; i < inside; ++i, q += width) dst[i] = static_cast<std::uint16_t>(src.peek_inside(q) & mask);
    for (; i < count; ++i, q += width) dst[i] = static_cast<std::uint16_t>(src.peek(q) & mask);
    return static_cast<std::size_t>(count);
}

// Decodes groups, each a 4-bit width code w followed by eight w-bit signed deltas. Each delta adds
// to a running 16-bit value that starts at 0, and the value after each delta is appended to `out`.
// A code of 0 or the end of the bits stops the decoding. Returns the number of samples appended.
std::size_t decode_compressed_samples(sample_cursor from, const unsigned* words_end, std::uint64_t bits,
                                      std::vector<std::uint16_t>& out)
{
    const bit_source src(from, words_end);
    bits = std::min(bits, src.available());
    // Fewer than 4 bits cannot even hold a group's code.
    if (bits < 4) return 0;
    // Every delta takes at least one bit and every group a 4-bit code first.
    const std::uint64_t bound = std::min<std::uint64_t>(bits, 8 * (bits / 12 + 1));
    const std::size_t base = out.size();
    // Over-allocated to the bound and shrunk to the true count at the end.
    out.resize(base + static_cast<std::size_t>(bound));
    std::uint16_t* dst = out.data() + base;
    std::size_t n = 0;
    // The running value wraps modulo 2^16 through the uint16_t casts, so a delta of -1 on 0 gives
    // 65535.
    std::uint16_t value = 0;
    std::uint64_t pos = 0;
    // Whole groups whose reads stay inside the words and the stream need no
    // checks.
    const std::uint64_t safe = src.available() >= 64 ? std::min(bits, src.available() - 63) : 0;
    while (pos < bits) {
        // The code is read with the checked peek, because pos can lie near the end of the words.
        const unsigned w = src.peek(pos) & 0xFu;
        pos += 4;
        // Code 0 ends the stream; the slots not filled are dropped by the final resize.
        if (w == 0) break;
        // Shifting the w-bit delta up to bit 31 and arithmetically back down sign-extends it. With
        // w = 3, the bits 111 give -1 and 011 give 3.
        const unsigned shift = 32 - w;
        // Fast path only when all eight deltas end by `safe`.
        if (pos + 8 * w <= safe) {
            for (int k = 0; k < 8; ++k, pos += w) {
                const std::int32_t d = static_cast<std::int32_t>(src.peek_inside(pos) << shift) >> shift;
                value = static_cast<std::uint16_t>(value + static_cast<std::uint16_t>(d));
                dst[n++] = value;
            }
            continue;
        }
        // A group cut by the end of the stream yields only the deltas that start before `bits`.
        for (int k = 0; k < 8 && pos < bits; ++k, pos += w) {
            const std::int32_t d = static_cast<std::int32_t>(src.peek(pos) << shift) >> shift;
            value = static_cast<std::uint16_t>(value + static_cast<std::uint16_t>(d));
            dst[n++] = value;
        }
    }
    out.resize(base + n);
    return n;
}

// Each record counts as 16 stream bits, so 5 records allow at most 80 bits of groups.
std::size_t decode_legacy_samples(sample_cursor from, const unsigned* words_end, std::size_t records,
                                  std::vector<std::uint16_t>& out)
{
    return decode_compressed_samples(from, words_end, 16u * static_cast<std::uint64_t>(records), out);
}

// ------------------------------------------------------------ the layer

struct wave::parameter_store {
    // owner is stored for the layer that holds this store.
    explicit parameter_store(wave* o) : owner(o) {}
    wave* owner;
    pt::ptree node;                 // the "wave" node of the last parameter text
    // While set, channel and parameter packets no longer overwrite t_null_pdae; only the
    // "t_null_pdae" key of the parameter text still does.
    bool t_null_from_calib = false; // a kind-13 table has set t_null_pdae
};

// Channel mask 0xFFFF admits channels 0 to 15 in channel-data packets. The high-resolution unit
// and bit count are defaults until the units_2 and units_3 packets replace them.
wave::wave(bool sync, bool expand)
    : xyzset(sync),
      channel_mask(0xFFFF),
      reference_channel_index(3),
      t_null_pdae(0.0),
      parameters(std::make_unique<parameter_store>(this)),
      header_time{0.0, 0.0},
      hr_counter_unit(1.9073486328125e-13),
      hr_counter_bits(49),
      counter_unit(1e-7),
      wave_data_seen(false),
      expand_compressed(expand),
      channels_from_parameters(false)
{
    // The reference-only waveform keeps exactly one wavelet, which hand_over_waveform refills for
    // each shot that has no waveform of its own.
    reference_only_.wavelets.resize(1);
}

wave::~wave() = default;

// ------------------------------------------------ units, PPS and parameters

void wave::on_units(const units<unsigned int const*>& p)
{
    xyzset::on_units(p);
    // clock.init takes hr_counter_unit and hr_counter_bits as they stand at this call; later
    // on_units_2 and on_units_3 packets change the members but do not re-initialise the clock.
    counter_unit = p.f4.get();
    clock.init(counter_unit, 0.001, hr_counter_unit, 1e-6, hr_counter_bits, 0);
}

void wave::on_units_2(const units_2<unsigned int const*>& p)
{
    xyzset::on_units_2(p);
    // Also the unit of phase() and of each channel's sampling_ticks.
    hr_counter_unit = p.f6.get();
}

void wave::on_units_3(const units_3<unsigned int const*>& p)
{
    xyzset::on_units_3(p);
    hr_counter_bits = p.f7;
}

void wave::on_pps_sync(const pps_sync<unsigned int const*>& p)
{
    xyzset::on_pps_sync(p);
    // Gives the clock its PPS pairing; until the clock is valid, open_waveform drops headers when
    // syncing to PPS.
    clock.sync(p.f1, p.f2);
}

void wave::on_pps_sync_hr(const pps_sync_hr<unsigned int const*>& p)
{
    xyzset::on_pps_sync_hr(p);
    clock.sync_hr(p.f1, p.f2);
}

void wave::on_tvk_parameters(const tvk_parameters<unsigned int const*>& p)
{
    xyzset::on_tvk_parameters(p);
    // The text length is capped at the records actually present, so an overstated f1 cannot read
    // past the sequence.
    const std::uint64_t n = std::min<std::uint64_t>(p.f1.get(), p.seq.size());
    std::string text(static_cast<std::size_t>(n), '\0');
    for (std::uint64_t k = 0; k < n; ++k) text[k] = p.seq[k].r1;
    std::istringstream in(text);
    pt::ptree tree;
    // A malformed text makes read_json throw, and the earlier parameters then stay in place.
    pt::read_json(in, tree);
    const auto node = tree.get_child_optional("wave");
    // Only the "wave" subtree is kept; a text without it clears what an earlier text had set.
    parameters->node = node ? *node : pt::ptree();
}

void wave::on_check_parameters_before_measurement_starting()
{
    xyzset::on_check_parameters_before_measurement_starting();
    // Each sampling time becomes a whole count of high-resolution ticks, rounded to nearest: 1e-9
    // s with a unit of 1e-12 s gives 1000. NaN or negative times give 0, which phase() treats as
    // having no phase.
    for (channel_t& c : channels) c.sampling_ticks = to_u64(c.sampling_time / hr_counter_unit + 0.5);
    if (channels.empty()) return;
    for (const channel_t& c : channels)
        if (c.name == "reference") return;
    // With no channel named "reference", channel 0 is copied into slot 3 under that name. For
    // example, [a, b] becomes [a, b, "", reference], and an already named slot 3 throws instead.
    channel_t copy = channels[0];
    copy.name = "reference";
    copy.adc_resolution_bits = 0;
    if (channels.size() < 4) channels.resize(4);
    if (!channels[3].name.empty())
        throw std::runtime_error("wave: illegal name for channel 3 found: " + channels[3].name);
    channels[3] = std::move(copy);
    reference_channel_index = 3;
    // The reference copy's delta_st positions the reference, unless a kind-13 table already did.
    if (!parameters->t_null_from_calib) t_null_pdae = channels[3].delta_st;
}

void wave::on_measurement_starting()
{
    xyzset::on_measurement_starting();
    const pt::ptree& node = parameters->node;
    const bool from_calib = parameters->t_null_from_calib;
    // Each entry is matched by name against every channel; only the keys present override, and an
    // entry without "name" makes get throw.
    if (const auto props = node.get_child_optional("channel_properties")) {
        for (const auto& entry : *props) {
            const pt::ptree& e = entry.second;
            for (channel_t& c : channels) {
                if (c.name != e.get<std::string>("name")) continue;
                if (const auto v = e.get_optional<double>("delta_st")) c.delta_st = *v;
                // The low_power channel's delay sets t_null_pdae here too, unless a kind-13 table
                // set it.
                if (c.name == "low_power" && !from_calib) t_null_pdae = c.delta_st;
                if (const auto v = e.get_optional<double>("sampling_time")) c.sampling_time = *v;
                if (const auto v = e.get_optional<std::uint32_t>("adc_resolution_bits"))
                    c.adc_resolution_bits = *v;
                if (const auto v = e.get_optional<double>("wavelength")) c.wavelength = *v;
                if (const auto terms = e.get_child_optional("expsum")) {
                    // A present "expsum" replaces all terms; each term needs all four keys or get
                    // throws.
                    c.expsum_ab.clear();
                    c.expsum_gamma_omega.clear();
                    for (const auto& x : *terms) {
                        const pt::ptree& t = x.second;
                        c.expsum_ab.emplace_back(t.get<double>("A"), t.get<double>("B"));
                        c.expsum_gamma_omega.emplace_back(t.get<double>("gamma"), t.get<double>("omega"));
                    }
                }
                if (const auto v = e.get_optional<double>("a_lin")) c.a_lin = *v;
                if (const auto v = e.get_optional<double>("delay")) c.delay = *v;
                if (const auto v = e.get_optional<double>("scale")) c.scale = *v;
            }
        }
    }
    if (const auto v = node.get_optional<std::uint64_t>("reference_channel_index")) reference_channel_index = *v;
    // Applied last and without the calibration check, so this key wins over channel data and
    // kind-13 tables.
    if (const auto v = node.get_optional<double>("t_null_pdae")) t_null_pdae = *v;
}

namespace {

// push_back appends the key as given, without the '.' path splitting that put would apply, and
// keeps the order in which keys are added.
template <class T>
void put_value(pt::ptree& tree, const char* key, const T& value)
{
    pt::ptree e;
    e.put_value(value);
    tree.push_back(pt::ptree::value_type(key, e));
}

} // namespace

// Writes the base metadata, then, when channels exist, appends ,"wave": and a compact JSON object.
// The object uses the same keys that on_measurement_starting reads.
void wave::write_meta_component(std::ostream& os)
{
    pt::ptree w;
    if (!channels.empty()) {
        pt::ptree list;
        for (const channel_t& c : channels) {
            pt::ptree ch;
            put_value(ch, "name", c.name);
            put_value(ch, "sampling_time", c.sampling_time);
            put_value(ch, "adc_resolution_bits", c.adc_resolution_bits);
            put_value(ch, "wavelength", c.wavelength);
            put_value(ch, "delta_st", c.delta_st);
            // Terms and their a_lin, delay and scale are written only when both term lists are
            // non-empty and equal in length.
            if (!c.expsum_ab.empty() && c.expsum_ab.size() == c.expsum_gamma_omega.size()) {
                pt::ptree terms;
                for (std::size_t i = 0; i < c.expsum_ab.size(); ++i) {
                    pt::ptree t;
                    put_value(t, "A", c.expsum_ab[i].real());
                    put_value(t, "B", c.expsum_ab[i].imag());
                    put_value(t, "gamma", c.expsum_gamma_omega[i].real());
                    put_value(t, "omega", c.expsum_gamma_omega[i].imag());
                    terms.push_back(pt::ptree::value_type("", t));
                }
                ch.push_back(pt::ptree::value_type("expsum", terms));
                put_value(ch, "a_lin", c.a_lin);
                put_value(ch, "delay", c.delay);
                put_value(ch, "scale", c.scale);
            }
            list.push_back(pt::ptree::value_type("", ch));
        }
        w.push_back(pt::ptree::value_type("channel_properties", list));
        put_value(w, "reference_channel_index", reference_channel_index);
        put_value(w, "t_null_pdae", t_null_pdae);
    }
    xyzset::write_meta_component(os);
    if (!channels.empty()) {
        os << "," << "\"wave\":";
        pt::write_json(os, w, false);
    }
}

// ------------------------------------------------------ channels, calibration

void wave::on_sbl_dg_parameters(const sbl_dg_parameters<unsigned int const*>& p)
{
    // Marks these four channels as defaults, which the first on_sbl_dg_channel packet discards.
    channels_from_parameters = true;
    const double g = p.f1.get();
    const double s = p.f2.get();
    const double d = p.f3.get();
    group_velocity = g;
    sampling_time = s;
    channel_t t;
    t.sampling_time = s;
    t.adc_resolution_bits = 12;
    t.wavelength = wavelength;
    t.delta_st = d;
    t.a_lin = 0.4;
    // All four share one sampling time and delay and are appended after any existing channels. The
    // reference is the last one: index 3 when the list was empty.
    for (const char* name : {"high_power", "low_power", "super_high_power", "reference"}) {
        t.name = name;
        channels.push_back(t);
    }
    reference_channel_index = channels.size() - 1;
    if (!parameters->t_null_from_calib) t_null_pdae = d;
    wave_data_seen = true;
}

// Defines channel f1 from one packet, growing the list as needed. Indices skipped over stay
// default channels with empty names.
void wave::on_sbl_dg_channel(const sbl_dg_channel<unsigned int const*>& p)
{
    if (channels_from_parameters) {
        channels.clear();
        channels_from_parameters = false;
    }
    const std::size_t i = p.f1.get();
    if (i >= channels.size()) channels.resize(i + 1);
    std::string name;
    // The name is at most 32 characters, ending at the first NUL.
    for (unsigned k = 0; k < 32; ++k) {
        const char ch = static_cast<char>(p.f2[k].get());
        if (ch == '\0') break;
        name += ch;
    }
    const double rate = p.f4.get();
    const double delta = p.f5.get();
    if (name == "reference") reference_channel_index = i;
    // low_power also becomes the reference index, so when both names occur, the later packet
    // decides.
    if (name == "low_power") {
        reference_channel_index = i;
        if (!parameters->t_null_from_calib) t_null_pdae = delta;
    }
    channel_t c;
    c.name = std::move(name);
    c.sampling_time = 1.0 / rate;
    c.adc_resolution_bits = p.f3.get();
    // For example, 1064 becomes 1.064e-6.
    c.wavelength = static_cast<double>(p.f6.get()) * 1e-9;
    c.delta_st = delta;
    // A placeholder; on_check_parameters_before_measurement_starting recomputes it from
    // sampling_time.
    c.sampling_ticks = 1;
    c.a_lin = 0.4;
    sampling_time = 1.0 / rate;
    channels[i] = std::move(c);
    wave_data_seen = true;
}

namespace {

// Replaces all terms of a channel. r1 and r2 become the real and imaginary parts of an A/B pair,
// and r3 and r4 those of a gamma/omega pair, the layout that write_meta_component splits back into
// keys.
template <class Seq>
void set_expsum(wave::channel_t& c, double a_lin, double delay, double scale, const Seq& seq)
{
    c.a_lin = a_lin;
    c.delay = delay;
    c.scale = scale;
    c.expsum_ab.clear();
    c.expsum_gamma_omega.clear();
    const std::uint64_t n = seq.size();
    c.expsum_ab.reserve(static_cast<std::size_t>(n));
    c.expsum_gamma_omega.reserve(static_cast<std::size_t>(n));
    for (std::uint64_t k = 0; k < n; ++k) {
        const auto r = seq[k];
        c.expsum_ab.emplace_back(r.r1.get(), r.r2.get());
        c.expsum_gamma_omega.emplace_back(r.r3.get(), r.r4.get());
    }
}

} // namespace

void wave::on_sbl_dg_channel_expsum(const sbl_dg_channel_expsum<unsigned int const*>& p)
{
    basic_packets::on_sbl_dg_channel_expsum(p);
    const std::size_t i = p.f1.get();
    // A packet for a channel not yet in the list is ignored.
    if (i >= channels.size()) return;
    // This kind carries no a_lin, so 0.4 is used; the _1 kind below carries it in f4.
    set_expsum(channels[i], 0.4, p.f2.get(), p.f3.get(), p.seq);
}

void wave::on_sbl_dg_channel_expsum_1(const sbl_dg_channel_expsum_1<unsigned int const*>& p)
{
    basic_packets::on_sbl_dg_channel_expsum_1(p);
    const std::size_t i = p.f1.get();
    if (i >= channels.size()) return;
    set_expsum(channels[i], p.f4.get(), p.f2.get(), p.f3.get(), p.seq);
}

void wave::on_pulse_model_expsum(const pulse_model_expsum<unsigned int const*>& p)
{
    basic_packets::on_pulse_model_expsum(p);
    // Applies to channel 1 only and is ignored while fewer than two channels exist.
    if (channels.size() < 2) return;
    set_expsum(channels[1], 0.4, p.f1.get(), p.f2.get(), p.seq);
}

void wave::fill_lookup_table(lookup_table& table, const calib_table<unsigned int const*>& p)
{
    // The four coefficients are stored in packet order f2 to f5; the pairs follow one per record.
    table.coefficients[0] = p.f2.get();
    table.coefficients[1] = p.f3.get();
    table.coefficients[2] = p.f4.get();
    table.coefficients[3] = p.f5.get();
    table.first_values.clear();
    table.second_values.clear();
    const std::uint64_t n = p.seq.size();
    table.first_values.reserve(static_cast<std::size_t>(n));
    table.second_values.reserve(static_cast<std::size_t>(n));
    for (std::uint64_t k = 0; k < n; ++k) {
        const auto r = p.seq[k];
        table.first_values.push_back(r.r1.get());
        table.second_values.push_back(r.r2.get());
    }
}

void wave::on_calib_table(const calib_table<unsigned int const*>& p)
{
    const unsigned kind = p.f1.get();
    lookup_table* table = nullptr;
    // Kinds k and k + 10 share a table; any other kind goes to the base class.
    switch (kind) {
    case 1:
    case 11:
        table = &table_1_11;
        break;
    case 0:
    case 10:
        table = &table_0_10;
        break;
    case 3:
    case 13:
        table = &table_3_13;
        break;
    case 2:
    case 12:
        table = &table_2_12;
        break;
    default:
        xyzset::on_calib_table(p);
        return;
    }
    fill_lookup_table(*table, p);
    // Kind 13 places the reference pulse: its offset follows from the median
    // of the first eight second values.
    if (kind != 13 || table->second_values.empty()) return;
    // With fewer than eight values, the first value stands in for the median.
    std::int16_t m = table->second_values[0];
    if (table->second_values.size() > 7) {
        std::int16_t first8[8];
        std::copy_n(table->second_values.begin(), 8, first8);
        // nth_element at position 4 of 8 gives the fifth smallest value: for 1 to 8 in any order,
        // m = 5.
        std::nth_element(first8, first8 + 4, first8 + 8);
        m = first8[4];
    }
    // For example, coefficients[3] = 2, coefficients[2] = 0.5 and m = 4 give t_null_pdae = -2 - 2
    // = -4.
    t_null_pdae = -table->coefficients[3] - m * table->coefficients[2];
    parameters->t_null_from_calib = true;
}

// ------------------------------------------------------------ waveforms

wave::waveform* wave::open_waveform(std::pair<double, double> times)
{
    // header_time is recorded even when the header is then dropped.
    header_time[0] = times.first;
    header_time[1] = times.second;
    // When syncing to PPS without a valid clock, no waveform is opened.
    if (sync_to_pps && !clock.valid()) return nullptr;
    wave_data_seen = true;
    // Each waveform lives on the heap under a unique_ptr, so the pointer returned stays valid
    // while the queue grows.
    pending_waveforms.push_back(std::make_unique<waveform>());
    waveform* w = pending_waveforms.back().get();
    // time_stamp is always the internal time, the key on which hand_over_waveform matches shots;
    // `time` is the PPS time when syncing.
    w->time_stamp = times.first;
    w->time = sync_to_pps ? times.second : times.first;
    w->pps_locked = clock.locked;
    return w;
}

namespace {

// A wavelet with no samples that marks the reference channel and its time offset. Made first, it
// becomes wavelets.front(), which data_target fills with reference-channel data.
wave::wavelet& add_reference(wave::waveform& w, std::uint64_t channel, double offset)
{
    w.wavelets.emplace_back();
    wave::wavelet& r = w.wavelets.back();
    r.channel = channel;
    r.time_offset = offset;
    return r;
}

// Channel 2 gets the single sample that the header carries.
void add_channel_2_sample(wave::waveform& w, std::uint16_t sample)
{
    w.wavelets.emplace_back();
    wave::wavelet& s = w.wavelets.back();
    s.channel = 2;
    s.samples.push_back(sample);
}

} // namespace

void wave::on_sbl_dg_header(const sbl_dg_header<unsigned int const*>& p)
{
    start_measurement();
    waveform* w = open_waveform(clock.unwrap(p.f1));
    if (!w) return;
    w->statistics.resize(4);
    // Slots 0 and 1 take their two values scaled by 1/16 and 1/4: raw 32 gives 2.0 and 8.0.
    w->statistics[0] = {static_cast<float>(p.f3.get() * 0x1p-4), static_cast<float>(p.f5.get() * 0x1p-2)};
    w->statistics[1] = {static_cast<float>(p.f2.get() * 0x1p-4), static_cast<float>(p.f4.get() * 0x1p-2)};
    w->statistics[2] = w->statistics[3] = {nanf, nanf};
    double offset = t_null_pdae;
    // A reference channel outside the list has no sampling time: the offset
    // is then t_null_pdae alone.
    if (reference_channel_index < channels.size()) {
        const double coarse = p.f8.get();
        const double fine = p.f7.get();
        // Coarse minus fine/4096 sampling intervals, plus t_null_pdae. Coarse 10, fine 2048 and a
        // sampling time of 1e-9 give 9.5e-9 + t_null_pdae.
        offset = (coarse - fine * 0x1p-12) * channels[reference_channel_index].sampling_time + t_null_pdae;
    }
    w->wavelets.reserve(3);
    add_reference(*w, reference_channel_index, offset);
    add_channel_2_sample(*w, p.f6.get());
}

void wave::on_sbl_dg_header_hr(const sbl_dg_header_hr<unsigned int const*>& p)
{
    start_measurement();
    waveform* w = open_waveform(clock.unwrap_hr(p.f1));
    if (!w) return;
    w->statistics.resize(4);
    w->statistics[0] = {static_cast<float>(p.f3.get() * 0x1p-4), static_cast<float>(p.f5.get() * 0x1p-2)};
    w->statistics[1] = {static_cast<float>(p.f2.get() * 0x1p-4), static_cast<float>(p.f4.get() * 0x1p-2)};
    w->statistics[2] = w->statistics[3] = {nanf, nanf};
    w->wavelets.reserve(3);
    // The high-resolution header carries no sub-sample timing, so the offset is t_null_pdae alone.
    add_reference(*w, reference_channel_index, t_null_pdae);
    add_channel_2_sample(*w, p.f6.get());
}

void wave::on_sbl_dg_channel_header(const sbl_dg_channel_header<unsigned int const*>& p)
{
    start_measurement();
    waveform* w = open_waveform(clock.unwrap_hr(p.f1));
    if (!w) return;
    const std::uint64_t n = p.seq.size();
    w->statistics.reserve(static_cast<std::size_t>(n));
    for (std::uint64_t k = 0; k < n; ++k) {
        const auto r = p.seq[k];
        // One slot per record, both values scaled by 1/16, with no channel-2 wavelet.
        w->statistics.push_back({static_cast<float>(r.r1.get() * 0x1p-4), static_cast<float>(r.r2.get() * 0x1p-4)});
    }
    add_reference(*w, reference_channel_index, t_null_pdae);
}

void wave::on_sbl_dg_channel_header_1(const sbl_dg_channel_header_1<unsigned int const*>& p)
{
    start_measurement();
    waveform* w = open_waveform(clock.unwrap_hr(p.f1));
    if (!w) return;
    // Sixteen slots indexed by the low 4 bits of r1. A repeated index keeps the last record, and
    // slots no record names stay as resize left them.
    w->statistics.resize(16);
    const std::uint64_t n = p.seq.size();
    for (std::uint64_t k = 0; k < n; ++k) {
        const auto r = p.seq[k];
        w->statistics[r.r1.get() & 0xFu] = {static_cast<float>(r.r2.get() * 0x1p-4),
                                            static_cast<float>(r.r3.get() * 0x1p-2)};
    }
    add_reference(*w, reference_channel_index, t_null_pdae);
}

wave::wavelet* wave::data_target(std::uint64_t channel, bool reference)
{
    // Data before any header, or for a channel outside the list, has nowhere to go and is dropped.
    if (pending_waveforms.empty() || channel >= channels.size()) return nullptr;
    waveform& w = *pending_waveforms.back();
    // Reference-path data for the reference channel fills the header's reference wavelet instead
    // of adding one; any other data appends a new wavelet to the newest waveform.
    if (reference && channel == reference_channel_index && !w.wavelets.empty()) return &w.wavelets.front();
    w.wavelets.emplace_back();
    return &w.wavelets.back();
}

double wave::phase(const channel_t& c, double time_stamp, bool to_nearest) const
{
    if (c.sampling_ticks == 0) return 0.0;
    // Position of the time stamp within one sampling period. With a unit of 1, sampling_ticks 4
    // and a stamp of 10.6, rounding gives 11 % 4 = 3 and truncating gives 10 % 4 = 2, each times
    // the unit.
    const double ticks = time_stamp / hr_counter_unit + (to_nearest ? 0.5 : 0.0);
    return static_cast<double>(to_u64(ticks) % c.sampling_ticks) * hr_counter_unit;
}

namespace {

// The first sample word of a data packet and the end of its words.
template <class P>
std::pair<const unsigned*, const unsigned*> sample_words(const P& p)
{
    // The samples start one word after seq.words(), and capacity() words follow.
    const unsigned* first = p.seq.words() + 1;
    return {first, first + static_cast<std::size_t>(p.seq.capacity())};
}

// End of the bit stream of n words whose last holds `valid` bits (0: 32).
inline std::uint64_t stream_end(std::uint64_t n, unsigned valid) noexcept
{
    if (n == 0) return 0;
    // For example, 3 words with valid 5 give 69 bits, and with valid 0 give 96.
    return (n - 1) * 32 + (valid == 0 ? 32 : valid);
}

} // namespace

void wave::on_sbl_dg_data(const sbl_dg_data<unsigned int const*>& p)
{
    const std::uint64_t channel = p.f2.get();
    wavelet* t = data_target(channel, false);
    if (!t) return;
    const std::uint64_t c = p.seq.size();
    const std::uint64_t f = p.f3.get();
    t->channel = channel;
    t->compressed = false;
    t->time_offset = static_cast<double>(p.f1.get()) * channels[channel].sampling_time;
    // The last f records are left out; with f above the record count, the wavelet keeps no new
    // samples but its channel and offset are still set.
    if (f > c) return;
    t->samples.reserve(t->samples.size() + static_cast<std::size_t>(c - f));
    for (std::uint64_t k = 0; k < c - f; ++k) t->samples.push_back(p.seq[k].r1.get());
}

void wave::on_sbl_dg_data_compressed(const sbl_dg_data_compressed<unsigned int const*>& p)
{
    const std::uint64_t channel = p.f2.get();
    wavelet* t = data_target(channel, false);
    if (!t) return;
    const std::uint64_t c = p.seq.size();
    const std::uint64_t f = p.f3.get();
    t->channel = channel;
    t->time_offset = static_cast<double>(p.f1.get()) * channels[channel].sampling_time;
    t->compressed = !expand_compressed;
    if (f > c) return;
    if (expand_compressed) {
        const unsigned* first = p.seq.words() + 1;
        // Two 16-bit records share a word, so c records span (c + 1) / 2 words: 5 records take 3
        // words.
        const unsigned* end = first + static_cast<std::size_t>((c + 1) / 2);
        decode_legacy_samples(sample_cursor(first), end, static_cast<std::size_t>(c - f), t->samples);
    } else {
        // Unexpanded records are stored raw, and the `compressed` flag tells the consumer to
        // decode them.
        t->samples.reserve(t->samples.size() + static_cast<std::size_t>(c - f));
        for (std::uint64_t k = 0; k < c - f; ++k) t->samples.push_back(p.seq[k].r1.get());
    }
}

// The wavelet that a data packet of `channel` fills, made ready for the
// samples that start `ticks` sampling intervals after the reference (null
// when the packet has no waveform to go to).
wave::wavelet* wave::open_samples(std::uint64_t channel, double ticks, bool reference)
{
    wavelet* t = data_target(channel, reference);
    if (!t) return nullptr;
    const channel_t& ch = channels[channel];
    t->channel = channel;
    t->compressed = false;
    // The phase of the waveform's stamp within a sampling period is subtracted; it is rounded to
    // nearest for channel-data packets and truncated for the others. pending_waveforms is
    // non-empty here because data_target returned a wavelet.
    t->time_offset = ticks * ch.sampling_time - phase(ch, pending_waveforms.back()->time_stamp, reference);
    return t;
}

void wave::on_sbl_dg_data_hr(const sbl_dg_data_hr<unsigned int const*>& p)
{
    const std::uint64_t channel = p.f2.get();
    const unsigned width = p.f4.get();
    // Without a usable width the packet carries no samples it could give.
    if (width == 0 || width > 16) return;
    wavelet* t = open_samples(channel, p.f1.get(), false);
    if (!t) return;
    const auto [first, end] = sample_words(p);
    decode_packed_samples(sample_cursor(first), end, stream_end(p.seq.size(), p.f3.get()), width, t->samples);
}

void wave::on_sbl_dg_data_compressed_hr(const sbl_dg_data_compressed_hr<unsigned int const*>& p)
{
    const std::uint64_t channel = p.f2.get();
    wavelet* t = open_samples(channel, p.f1.get(), false);
    if (!t) return;
    const auto [first, end] = sample_words(p);
    decode_compressed_samples(sample_cursor(first), end, stream_end(p.seq.size(), p.f3.get()), t->samples);
}

void wave::on_sbl_dg_channel_data(const sbl_dg_channel_data<unsigned int const*>& p)
{
    const std::uint64_t channel = p.f2.get();
    // Channels whose bit is clear in channel_mask are skipped before any wavelet is made.
    if (!((channel_mask >> channel) & 1u)) return;
    const unsigned width = p.f4.get();
    if (width == 0 || width > 16) return;
    wavelet* t = open_samples(channel, p.f1.get(), true);
    if (!t) return;
    const auto [first, end] = sample_words(p);
    decode_packed_samples(sample_cursor(first), end, stream_end(p.seq.size(), p.f3.get()), width, t->samples);
}

void wave::on_sbl_dg_channel_data_compressed(const sbl_dg_channel_data_compressed<unsigned int const*>& p)
{
    const std::uint64_t channel = p.f2.get();
    if (!((channel_mask >> channel) & 1u)) return;
    wavelet* t = open_samples(channel, p.f1.get(), true);
    if (!t) return;
    const auto [first, end] = sample_words(p);
    decode_compressed_samples(sample_cursor(first), end, stream_end(p.seq.size(), p.f3.get()), t->samples);
}

void wave::on_shot_end()
{
    // No waveform waiting and no channel to make a reference-only one for:
    // nothing to hand over (the common case of a scan without waveforms).
    if (pending_waveforms.empty() && channels.empty()) return;
    hand_over_waveform();
}

void wave::hand_over_waveform()
{
    // t, the internal shot time, is matched against the stamps; T is the time given to the
    // delivered waveform.
    const double t = shot_time_internal;
    const double T = shot_time;
    // Copies the shot's beam origin, direction and angles into the waveform before delivery.
    auto deliver_fill = [this, T](waveform& w) {
        w.time = T;
        for (int i = 0; i < 3; ++i) {
            w.origin[i] = beam_origin[i];
            w.direction[i] = beam_direction[i];
        }
        w.facet = facet;
        w.line_angle = line_angle;
        w.frame_angle = frame_angle;
    };
    // If the head is newer than the next waveform, the head is dropped: stamps [5, 3] leave [3].
    if (pending_waveforms.size() > 1 && pending_waveforms[0]->time_stamp > pending_waveforms[1]->time_stamp)
        pending_waveforms.pop_front();
    while (!pending_waveforms.empty()) {
        waveform& f = *pending_waveforms.front();
        // Waveforms older than the shot are stale and are dropped without delivery.
        if (t > f.time_stamp) {
            pending_waveforms.pop_front();
            continue;
        }
        if (t == f.time_stamp) {
            // Out of the queue before the call: should on_wave throw, the
            // point cloud ends this same shot again at its next packet, and
            // the waveform must not be handed over twice.
            const std::unique_ptr<waveform> own = std::move(pending_waveforms.front());
            pending_waveforms.pop_front();
            deliver_fill(*own);
            on_wave(*own);
            return;
        }
        // A waveform newer than the shot waits for a later shot.
        break;
    }
    // Without a matching waveform, a reference-only one is delivered, unless the shot time is NaN
    // or no channels exist.
    if (std::isnan(T) || channels.empty()) return;
    // The same object is refilled for every such shot, so its contents change at the next call.
    waveform& w = reference_only_;
    w.time_stamp = t;
    deliver_fill(w);
    w.pps_locked = clock.locked;
    w.statistics.clear();
    w.wavelets.resize(1);
    wavelet& r = w.wavelets.front();
    r.time_offset = t_null_pdae;
    r.channel = reference_channel_index;
    r.compressed = false;
    r.samples.clear();
    on_wave(w);
}

} // namespace scanlib

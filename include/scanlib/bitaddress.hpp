// A bit cursor over little-endian 32-bit words.
//
// Bit k of a word has the value 2^k; a field that runs past bit 31 goes on at
// bit 0 of the next word, its less significant part in the earlier word.
#pragma once

#include "scanlib/bitfield.hpp"

#include <cstdint>

namespace bpl {

// Least significant bit first within and across words.
struct little_endian {};

template <class Iter, class Endian, class Diff>
class bit_address;

template <class Diff>
class bit_address<const unsigned*, little_endian, Diff> {
public:
    bit_address() noexcept = default;
    explicit bit_address(const unsigned* w, std::uint8_t b = 0) noexcept : word(w), bit(b) {}

    // Moves by n bits, n of either sign: the word moves by floor((bit + n) / 32)
    // and bit becomes (bit + n) mod 32.
    void add(Diff n) noexcept
    {
        const Diff t = static_cast<Diff>(bit) + n;
        Diff words = t / 32;
        Diff rest = t % 32;
        if (rest < 0) {
            rest += 32;
            --words;
        }
        word += words;
        bit = static_cast<std::uint8_t>(rest);
    }

    // The BITS-bit field at the cursor, sign-extended when V is signed; reads
    // only the words the field covers.
    template <class V, unsigned BITS>
    V get() const noexcept
    {
        return binary::read_little_end<V, BITS>(word, bit);
    }

    const unsigned* word = nullptr;  // the word that holds the current bit
    std::uint8_t bit = 0;            // 0 to 31

    friend bool operator==(const bit_address&, const bit_address&) = default;
};

} // namespace bpl

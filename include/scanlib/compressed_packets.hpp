// The compressed packet layer: a packet decoder that takes the packed shot,
// echo and sub-package packets out of the dispatch and hands the plain packets
// they stand for to the ordinary handlers (on_laser_shot_2angles, on_echo,
// on_sbl_dg_channel_header_1, ...), as an uncompressed stream would reach them.
#pragma once

#include "scanlib/pktdecoder.hpp"

#include <cstdint>
#include <memory>

namespace scanlib {

// Derive from it (virtually inheriting basic_packets, which the most derived
// class constructs) and override the plain handlers. Rebuilt packets reach
// them through basic_packets' virtual handlers with a read view into one
// scratch buffer, valid only during the call. They skip the selector and
// on_id and keep the packed packet's current_id and dispatch counter; a
// rebuilt lr shot reaches on_laser_shot_2angles, on_laser_shot_1angle and
// on_laser_shot whatever `pending` says. Deselecting the packed types (with
// select_packed) keeps both the packed and the rebuilt packets away.
class compressed_packets : public virtual basic_packets {
public:
    // skip_waveforms: the waveform sub-packages of packed_shot_echos_sbl_hr
    // are passed over and no waveform packets are rebuilt.
    explicit compressed_packets(bool skip_waveforms);
    ~compressed_packets() override;
    compressed_packets(const compressed_packets&) = delete;
    compressed_packets& operator=(const compressed_packets&) = delete;

    // Packets as the layers above see them: one per dispatched packet that
    // yields no rebuilt packet or one, k for a packed packet that yields k.
    std::uint32_t packet_count() const noexcept { return packet_count_; }

    void on_packed_shot_echos_hr(const packed_shot_echos_hr<unsigned int const*>& packet) override;
    void on_packed_shot_echos_sbl_hr(const packed_shot_echos_sbl_hr<unsigned int const*>& packet) override;
    void on_packed_key_laser_shot_2angles(const packed_key_laser_shot_2angles<unsigned int const*>& packet) override;
    void on_packed_key_laser_shot_2angles_rad(
        const packed_key_laser_shot_2angles_rad<unsigned int const*>& packet) override;
    void on_packed_key_laser_shot_2angles_hr(
        const packed_key_laser_shot_2angles_hr<unsigned int const*>& packet) override;
    void on_packed_frame_laser_shot_2angles(
        const packed_frame_laser_shot_2angles<unsigned int const*>& packet) override;
    void on_packed_frame_laser_shot_2angles_rad(
        const packed_frame_laser_shot_2angles_rad<unsigned int const*>& packet) override;
    void on_packed_frame_laser_shot_2angles_hr(
        const packed_frame_laser_shot_2angles_hr<unsigned int const*>& packet) override;
    void on_packed_key_echo(const packed_key_echo<unsigned int const*>& packet) override;
    void on_packed_key_echo_hr(const packed_key_echo_hr<unsigned int const*>& packet) override;
    void on_packed_key_echo_hr_1(const packed_key_echo_hr_1<unsigned int const*>& packet) override;
    void on_packed_frame_echo(const packed_frame_echo<unsigned int const*>& packet) override;
    void on_packed_frame_echo_hr(const packed_frame_echo_hr<unsigned int const*>& packet) override;
    void on_packed_frame_echo_hr_1(const packed_frame_echo_hr_1<unsigned int const*>& packet) override;
    std::uint8_t on_dispatch(unsigned int const* const& begin, unsigned int const* const& end) override;

    struct impl;

protected:
    // What on_dispatch notes of every packet before the handlers see it;
    // for a final layer that offers plain shots and echoes itself.
    void note_packet() noexcept;

    // The packets on_dispatch hands to their handlers straight, most of the
    // packets of a scan: plain echoes and high-resolution shots, each
    // revision 0 of its kind, so the general path would make exactly this
    // one offer too.
    enum class straight { none, echo, shot };
    // Which of them [begin, end) is, by its table code or written-out id,
    // with its id and first payload word; none while lengths are checked
    // (that takes the general path).
    straight straight_packet(const unsigned int* begin, const unsigned int* end, package_id& id,
                             const unsigned int*& payload) const noexcept
    {
        if (begin == nullptr || end <= begin || check_lengths) return straight::none;
        const unsigned int code = begin[0] & 0xFFu;
        if (code - 1u < 252u) {
            if (code > lookup.ids.size()) return straight::none;
            id = lookup.ids[code - 1u];
            payload = begin + 1;
        } else if (code == 0xFF && end - begin >= 2) {
            id = package_id(begin[1] >> 16, begin[1] & 0xFFFFu);
            payload = begin + 2;
        } else {
            return straight::none;
        }
        if (id == package_id(echo<void>::main_id, echo<void>::sub_id)) return straight::echo;
        if (id == package_id(laser_shot_2angles_hr<void>::main_id, laser_shot_2angles_hr<void>::sub_id))
            return straight::shot;
        return straight::none;
    }

private:
    std::uint32_t packet_count_ = 0;
    std::unique_ptr<impl> pimpl;
};

} // namespace scanlib

/* C interface of the scan data library (libmesapi-mt).
 *
 * A point stream handle reads the points of one measurement (or of one job
 * of a multi-job measurement stream) from a URI; a multi-job handle reads the
 * points of several jobs of one measurement stream, each read tagged with its
 * job. Every function that can fail returns 0 on success and -1 on failure and
 * lets no exception out; the text of the latest failure is kept process-wide
 * (mesapi_get_last_error). The two cancel functions return -1 in every case,
 * also when the request was accepted, and leave the last error alone.
 *
 * The last-error text is one unguarded object: use the library from one
 * thread at a time, plus a second thread that cancels a blocked read.
 */
#ifndef MESAPI_H
#define MESAPI_H

#include <stdint.h>

#ifdef __cplusplus
#include <string>

/* The text of the latest failure of any mesapi_ call; empty at load time. */
extern std::string error_message;

extern "C" {
#endif

/* Handles. C programs treat the records as opaque. */
typedef struct point3dstream point3dstream;
typedef struct kqsstream kqsstream;

/* A point's coordinates in metres, in the scanner's own frame (no position or
 * attitude applied): the beam origin plus the echo range along the beam. NaN
 * for an echo that the dynamic trigger marked invalid (a weak echo close to a
 * strong one of the same shot); the point is delivered all the same. */
typedef struct mesapi_xyz32_t {
    float x;
    float y;
    float z;
} mesapi_xyz32_t;

/* A point's attributes.
 *
 * amplitude    dB: the echo's amplitude count times the stream's amplitude
 *              unit. Two exceptions: an echo from a software echo packet
 *              (flag 0x0020) carries its raw count, no unit applied; a
 *              pseudo point (0x0010) carries one amplitude unit.
 * reflectance  dB: the echo's reflectance, corrected for range (the stream's
 *              reflectance table, when it has one) and for the atmosphere's
 *              attenuation. NaN when the echo has none: echoes of the older
 *              laser echo packets and pseudo points; 0 for software echoes.
 * deviation    the deviation of the echo pulse's shape, as the echo packet
 *              carries it (no unit applied). The value is the low 16 bits of
 *              the signed deviation: read it as int16_t to get a negative one
 *              back (65535 is -1). 0 where the echo carries none (software
 *              echoes, pseudo points, older laser echoes without quality
 *              data).
 * flags        the bits below; every bit not listed is 0.
 * rad          the shot's rad value: the 16-bit value that the two-angle
 *              shot packet with rad value (laser_shot_2angles_rad, id 20.0)
 *              carries after its angles, as a float, unchanged (no unit
 *              applied); the same for every point of the shot. Shots of other
 *              types keep the last value seen; NaN before the first such
 *              shot and after a six-angle shot (laser_shot_6angles).
 *
 * flags:
 *   0x0003 echo kind: 0 the only echo of its shot (or a pseudo point, or
 *          any other kind), 1 the first, 2 an interior, 3 the last echo of a
 *          shot with several echoes
 *   0x0004 multi-job reader only: the first echo-quality bit of the echo
 *          packet (bit 0 of its flag field)
 *   0x0008 point stream: the shot's digitised waveform holds more than one
 *          wavelet; multi-job reader: the second echo-quality bit (bit 2 of
 *          the echo packet's flag field)
 *   0x0010 point stream only: pseudo point, made up 0.35 m along the beam
 *          of a shot without echoes once the stream has given a rad value
 *          (echo kind 0)
 *   0x0020 the echo came from a software echo packet (laser_echo_sw)
 *   0x0040 the shot's time was PPS-synchronised when the point was made
 *          (only together with 0x0080)
 *   0x0080 the reader was opened with sync non-zero; set on every point then
 *   0x0300 the scan mechanism's facet number for the shot, modulo 4
 *          (bits 8 and 9)
 *   0x0C00 point stream only: the scan segment of the shot, modulo 4 (bits
 *          10 and 11: 0 after a line start of segment 1, 1 of segment 2,
 *          2 of segment 3)
 *   0x2000 point stream only: the point belongs to the last shot of a scan
 *          line
 * The point stream sets 0x0008 and 0x2000 once the shot has ended, on the
 * shot's points still waiting in the reader: a shot whose first points an
 * earlier read already delivered gets neither bit. */
typedef struct mesapi_attributes_t {
    float amplitude;   /* dB */
    float reflectance; /* dB */
    uint16_t deviation;
    uint16_t flags;
    float rad;
} mesapi_attributes_t;

/* Geometry overrides of the point stream's scan mechanism (C++ callers of
 * point3dstream::set_device_geometry and set_device_geometry_2). */
typedef struct device_geometry_t {
    float v1[3];
    float v2[3];
    float v3[3];
    float v4[3];
    int32_t i5;
    uint8_t facet_count; /* at most 4 */
    struct {
        float f[4];
    } facets[4];
} device_geometry_t;

typedef struct device_geometry_2_t {
    float v1[3];
    float v2[3];
    float v3[3];
    float v4[3];
    float v5[3];
    float v6[3];
    float f7;
    float f8;
} device_geometry_2_t;

/* 7, 1 and the build number. */
int mesapi_get_library_version(uint16_t* major, uint16_t* minor, uint16_t* build);
/* The build's version-control identification and the platform tag. */
int mesapi_get_library_info(const char** version, const char** tag);
/* Copies the last-error text into buffer (always zero-terminated within size,
 * cut to size - 1 characters); length receives the full length. With size 0
 * the buffer is not touched and may be null. */
int mesapi_get_last_error(char* buffer, uint32_t size, uint32_t* length);

/* Point streams. sync non-zero asks for PPS-synchronised point times. */
int mesapi_point3dstream_open(const char* uri, int sync, point3dstream** handle);
/* Copies every byte read into the log file. */
int mesapi_point3dstream_open_with_logging(const char* uri, int sync, const char* logfile,
                                           point3dstream** handle);
/* log file and job name may be null (none); a job name selects that job of a
 * multi-job measurement stream. */
int mesapi_point3dstream_open_kqs(const char* uri, int sync, const char* logfile,
                                  const char* jobname, point3dstream** handle);
/* arg is a header-override text. */
int mesapi_point3dstream_open_with_arg(const char* uri, int sync, const char* arg,
                                       point3dstream** handle);
/* Copies the packets chosen by blank-separated packet and class names, as
 * text lines, into the file; null texts count as empty. */
int mesapi_point3dstream_add_demultiplexer(point3dstream* handle, const char* filename,
                                           const char* packets, const char* classes);
int mesapi_point3dstream_set_rangegate(point3dstream* handle, uint16_t zone, float near_limit,
                                       float far_limit);
int mesapi_point3dstream_set_notch_filter(point3dstream* handle, float range_min,
                                          float range_max, float amplitude);
/* The measurement's meta description (JSON); reads ahead until it exists.
 * The text stays valid until the handle is closed (an empty one only until
 * the next read or meta request). */
int mesapi_point3dstream_get_meta(point3dstream* handle, const char** meta);
/* Reads up to wanted points into the caller's arrays, element i of each
 * belonging to point i; each array may be null (those values are not wanted;
 * the points are consumed all the same). time receives each point's shot
 * time in nanoseconds: on the instrument's internal clock, or with sync
 * non-zero on the PPS-synchronised clock (then no point comes before the
 * first synchronisation). A read ends early with end of frame 1 when a scan
 * frame ends (got may then be below wanted, even 0). got = 0 with end of
 * frame 0 (for wanted > 0) means the end of the input; a shot still open
 * there is closed first, so its last echo is delivered too. A read that
 * fails on a damaged packet (one that a cut recording left short, say)
 * returns -1, and mesapi_get_last_error gives the reason ending in
 * " at <byte position>". Points that come before it are handed out first
 * (the failure then comes with the next read), and a read after the failure
 * goes on with the points after that packet. */
int mesapi_point3dstream_read(point3dstream* handle, uint32_t wanted, mesapi_xyz32_t* xyz,
                              mesapi_attributes_t* attributes, uint64_t* time, int* got,
                              int* end_of_frame);
int mesapi_point3dstream_tellg(point3dstream* handle, uint64_t* position);
/* First call: orderly shutdown of the source; later calls: abort. -1 always. */
int mesapi_point3dstream_cancel(point3dstream* handle);
int mesapi_point3dstream_close(point3dstream* handle);

/* Multi-job streams: count job names (none: every job). */
int mesapi_kqsstream_open(const char* uri, int sync, uint16_t count, const char** jobnames,
                          kqsstream** handle);
/* As the point stream read; job receives the job of the points. */
int mesapi_kqsstream_read(kqsstream* handle, uint32_t wanted, mesapi_xyz32_t* xyz,
                          mesapi_attributes_t* attributes, uint64_t* time, int* got,
                          int* end_of_frame, uint16_t* job);
int mesapi_kqsstream_tellg(kqsstream* handle, uint64_t* position);
/* The name is valid until the next call of this function on the handle. */
int mesapi_kqsstream_get_jobname(kqsstream* handle, uint16_t job, const char** name);
int mesapi_kqsstream_cancel(kqsstream* handle);
int mesapi_kqsstream_close(kqsstream* handle);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* MESAPI_H */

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

/* A point's coordinates in metres, as the point cloud computes them. */
typedef struct mesapi_xyz32_t {
    float x;
    float y;
    float z;
} mesapi_xyz32_t;

/* A point's attributes. flags:
 *   0x0003 echo kind (0 single or other, 1 first, 2 interior, 3 last)
 *   0x0004 first echo-quality bit (multi-job reader only)
 *   0x0008 point stream: the shot's waveform holds more than one wavelet;
 *          multi-job reader: second echo-quality bit
 *   0x0010 pseudo point (point stream only)
 *   0x0020 echo from a software echo packet
 *   0x0040 the shot time was PPS-synchronised (only with 0x0080)
 *   0x0080 the reader runs with PPS synchronisation
 *   0x0300 facet number modulo 4
 *   0x0C00 scan segment modulo 4 (point stream only)
 *   0x2000 last shot of a scan line (point stream only) */
typedef struct mesapi_attributes_t {
    float amplitude;
    float reflectance;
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
/* Reads up to wanted points; each array may be null. got = 0 with end of
 * frame 0 (for wanted > 0) means the end of the input. */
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

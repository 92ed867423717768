/* First program with the C interface: read the 3D points of a recording.
 *
 *   points <file.tvk or URI> [points to print, default 10]
 *
 * mesapi_point3dstream_open opens a stream by URI; each
 * mesapi_point3dstream_read fills caller arrays with up to `wanted` points:
 * coordinates in metres in the scanner's frame, attributes, and times in
 * nanoseconds. A read that returns no point and no end of frame means the end
 * of the input. Every call returns 0 on success; on failure,
 * mesapi_get_last_error gives the reason and the stream position. A read that
 * failed on a damaged packet (a recording cut short, a flipped bit) can be
 * followed by more reads: they go on with the points after that packet.
 *
 * Prints the first points, then a summary: the number of points, their
 * bounding box and their time span. Exits 1 if a read failed. */
#include "mesapi.h"

#include <float.h>
#include <stdio.h>
#include <stdlib.h>

#define BLOCK 1024

static int fail(const char* what)
{
    char text[512];
    uint32_t length = 0;
    mesapi_get_last_error(text, sizeof text, &length);
    fprintf(stderr, "points: %s: %s\n", what, text);
    return 1;
}

/* The reader's position in bytes, to tell whether reading makes progress. */
static uint64_t position(point3dstream* stream)
{
    uint64_t at = 0;
    mesapi_point3dstream_tellg(stream, &at);
    return at;
}

int main(int argc, char** argv)
{
    static mesapi_xyz32_t xyz[BLOCK];
    static mesapi_attributes_t attributes[BLOCK];
    static uint64_t times[BLOCK];
    point3dstream* stream = NULL;
    unsigned long to_print = 10, total = 0;
    float lo[3] = {FLT_MAX, FLT_MAX, FLT_MAX};
    float hi[3] = {-FLT_MAX, -FLT_MAX, -FLT_MAX};
    uint64_t first_time = UINT64_MAX, last_time = 0;
    uint64_t failed_at = UINT64_MAX;
    int i, rc = 0;

    if (argc != 2 && argc != 3) {
        fprintf(stderr, "usage: points <file.tvk or URI> [points to print]\n");
        return 2;
    }
    if (argc == 3) to_print = strtoul(argv[2], NULL, 10);

    /* sync 0: times on the scanner's internal clock; 1 asks for times
     * synchronised to the PPS pulses once they have settled. */
    if (mesapi_point3dstream_open(argv[1], 0, &stream) != 0) return fail("open");

    for (;;) {
        int got = 0, end_of_frame = 0;
        if (mesapi_point3dstream_read(stream, BLOCK, xyz, attributes, times, &got, &end_of_frame) != 0) {
            /* Report the damaged packet and read on after it; stop if the
             * reader fails again without having moved. */
            const uint64_t at = position(stream);
            rc = fail("read");
            if (at == failed_at) break;
            failed_at = at;
            continue;
        }
        if (got == 0 && !end_of_frame) break; /* the end of the input */
        for (i = 0; i < got; ++i, ++total) {
            const float p[3] = {xyz[i].x, xyz[i].y, xyz[i].z};
            int k;
            if (total < to_print) {
                printf("point %lu: x %.3f y %.3f z %.3f m, amplitude %.1f, reflectance %.1f, time %.6f s\n",
                       total + 1, p[0], p[1], p[2], attributes[i].amplitude, attributes[i].reflectance,
                       (double)times[i] / 1e9);
            }
            for (k = 0; k < 3; ++k) {
                if (p[k] < lo[k]) lo[k] = p[k];
                if (p[k] > hi[k]) hi[k] = p[k];
            }
            if (times[i] < first_time) first_time = times[i];
            if (times[i] > last_time) last_time = times[i];
        }
    }
    mesapi_point3dstream_close(stream);

    printf("points: %lu\n", total);
    if (total > 0) {
        printf("bounding box: x %.3f to %.3f, y %.3f to %.3f, z %.3f to %.3f m\n", lo[0], hi[0], lo[1], hi[1],
               lo[2], hi[2]);
        printf("time span: %.6f to %.6f s\n", (double)first_time / 1e9, (double)last_time / 1e9);
    }
    return rc;
}

/* Calls of the scan data C interface from a C translation unit. Each
 * scenario returns 0, or the line of its first failed check. */
#include "mesapi.h"

#include <stddef.h>
#include <string.h>

#define CHECK(cond)              \
    do {                         \
        if (!(cond)) {           \
            failed = __LINE__;   \
            goto done;           \
        }                        \
    } while (0)

static const char null_text[] = "basic_string::_M_construct null not valid";

/* Sizes and offsets of the records the callers' arrays are made of. */
int capi_records(void)
{
    int failed = 0;
    CHECK(sizeof(mesapi_xyz32_t) == 12);
    CHECK(offsetof(mesapi_xyz32_t, x) == 0 && offsetof(mesapi_xyz32_t, y) == 4 && offsetof(mesapi_xyz32_t, z) == 8);
    CHECK(sizeof(mesapi_attributes_t) == 16);
    CHECK(offsetof(mesapi_attributes_t, amplitude) == 0);
    CHECK(offsetof(mesapi_attributes_t, reflectance) == 4);
    CHECK(offsetof(mesapi_attributes_t, deviation) == 8);
    CHECK(offsetof(mesapi_attributes_t, flags) == 10);
    CHECK(offsetof(mesapi_attributes_t, rad) == 12);
    CHECK(sizeof(device_geometry_2_t) == 80);
    CHECK(offsetof(device_geometry_t, i5) == 48);
    CHECK(offsetof(device_geometry_t, facet_count) == 52);
done:
    return failed;
}

/* Version, info, and the last-error copy rules after a failing open with a
 * null URI. `version` is the expected build version text. */
int capi_handle_free(const char* version)
{
    int failed = 0;
    uint16_t major = 0, minor = 0, build = 9;
    const char* v = NULL;
    const char* tag = NULL;
    char buf[64];
    uint32_t length = 77;
    point3dstream* p = (point3dstream*)&failed;
    const size_t n = sizeof null_text - 1;

    CHECK(mesapi_get_library_version(&major, &minor, &build) == 0);
    CHECK(major == 7 && minor == 1 && build == 0);
    CHECK(mesapi_get_library_info(&v, &tag) == 0);
    CHECK(v && strcmp(v, version) == 0);
    CHECK(tag && strcmp(tag, "x86_64_linux_gcc11") == 0);

    CHECK(mesapi_get_last_error(NULL, 0, &length) == 0);
    CHECK(length == 0);

    CHECK(mesapi_point3dstream_open(NULL, 0, &p) == -1);
    CHECK(p == NULL);
    CHECK(mesapi_get_last_error(NULL, 0, &length) == 0);
    CHECK(length == n);

    /* Exactly the length: the last character gives way to the terminator. */
    memset(buf, 'x', sizeof buf);
    CHECK(mesapi_get_last_error(buf, (uint32_t)n, &length) == 0);
    CHECK(length == n);
    CHECK(strlen(buf) == n - 1 && strncmp(buf, null_text, n - 1) == 0);
    CHECK(buf[n] == 'x');
    /* Length + 1: the whole text. */
    memset(buf, 'x', sizeof buf);
    CHECK(mesapi_get_last_error(buf, (uint32_t)n + 1, &length) == 0);
    CHECK(strcmp(buf, null_text) == 0);
    CHECK(buf[n + 1] == 'x');
    /* A larger buffer is zeroed to its end. */
    memset(buf, 'x', sizeof buf);
    CHECK(mesapi_get_last_error(buf, sizeof buf, &length) == 0);
    CHECK(strcmp(buf, null_text) == 0 && buf[sizeof buf - 1] == 0 && buf[n + 3] == 0);

    /* Null texts where a text is required. */
    CHECK(mesapi_point3dstream_open_with_logging("x", 0, NULL, &p) == -1 && p == NULL);
    CHECK(mesapi_point3dstream_open_with_arg("x", 0, NULL, &p) == -1 && p == NULL);
    {
        kqsstream* k = (kqsstream*)&failed;
        const char* names[2] = {"a", NULL};
        CHECK(mesapi_kqsstream_open(NULL, 0, 0, NULL, &k) == -1 && k == NULL);
        CHECK(mesapi_kqsstream_open("x", 0, 2, names, &k) == -1 && k == NULL);
        CHECK(mesapi_kqsstream_open("x", 0, 1, NULL, &k) == -1 && k == NULL);
    }
    CHECK(mesapi_get_last_error(buf, sizeof buf, &length) == 0 && strcmp(buf, null_text) == 0);

    /* Close of null. */
    CHECK(mesapi_point3dstream_close(NULL) == 0);
    CHECK(mesapi_kqsstream_close(NULL) == 0);
done:
    return failed;
}

/* Opens `uri` with open_kqs and null texts, reads every point in blocks of
 * `block`, cancels once (-1, last error untouched) and closes. *points
 * receives the number of points read, *frames the number of frame ends. */
int capi_read_all(const char* uri, unsigned block, long* points, long* frames)
{
    int failed = 0;
    point3dstream* p = NULL;
    mesapi_xyz32_t xyz[64];
    mesapi_attributes_t attr[64];
    uint64_t time[64];
    int got = 0, eof = 0;
    char before[128], after[128];
    uint32_t length = 0;
    const char* meta = NULL;
    uint64_t pos = 0;

    *points = 0;
    *frames = 0;
    CHECK(block <= 64);
    CHECK(mesapi_point3dstream_open_kqs(uri, 0, NULL, NULL, &p) == 0 && p != NULL);
    CHECK(mesapi_point3dstream_get_meta(p, &meta) == 0 && meta != NULL);
    for (;;) {
        CHECK(mesapi_point3dstream_read(p, block, xyz, attr, time, &got, &eof) == 0);
        *points += got;
        *frames += eof;
        if (got == 0 && eof == 0) break;
    }
    CHECK(mesapi_point3dstream_read(p, block, NULL, NULL, NULL, &got, &eof) == 0 && got == 0 && eof == 0);
    CHECK(mesapi_point3dstream_tellg(p, &pos) == 0 && pos > 16);
    mesapi_get_last_error(before, sizeof before, &length);
    CHECK(mesapi_point3dstream_cancel(p) == -1);
    CHECK(mesapi_point3dstream_cancel(p) == -1);
    mesapi_get_last_error(after, sizeof after, &length);
    CHECK(strcmp(before, after) == 0);
done:
    mesapi_point3dstream_close(p);
    return failed;
}

/* C interface of the instrument control library (libcmdapi-mt).
 *
 * One handle per control session. Every function returns 0 on success and -1
 * on failure and lets no exception out; the text of a handle's latest failure
 * is kept in the handle until its next failure (cmdapi_get_last_error).
 * Texts and arrays handed out point into the handle: the value, result,
 * prompt and remarks stay valid until the next successful set, get or execute
 * on the same handle, the last error until the next failing call, and both
 * until the handle is destroyed. The version and tag texts are static.
 *
 * Addresses have the form [tcp:][//]host[:port]; the default port is 20002.
 */
#ifndef CMDAPI_H
#define CMDAPI_H

#include <stdint.h>

#ifdef __cplusplus
#include <string>

namespace cmdcore {
/* Version texts of this library: its version ("UNKNOWN"), the version-control
 * identification of the build, the platform tag and the version of the packet
 * data definition it was made for. Not read by the library itself. */
extern const std::string version;
extern const std::string build_version;
extern const std::string build_tag;
extern const std::string pktschema;
} /* namespace cmdcore */

extern "C" {
#endif

/* A session handle. C programs treat the record as opaque. */
typedef struct cmdapi_session_impl* cmdapi_session_t;

/* Text copied into the last error when a call fails with something that is
 * not a standard exception: "Unknown exception caught!". */
extern const char* unknown_exception;

/* 1, 0 and the build number. */
int cmdapi_get_library_version(uint16_t* major, uint16_t* minor, uint16_t* build);
/* The build's version-control identification and the platform tag. */
int cmdapi_get_library_info(const char** version, const char** tag);

/* A new closed session with logging off; *session is written only on success. */
int cmdapi_construct_session(cmdapi_session_t* session);
/* Closes and destroys a session; a null handle is accepted. If closing fails
 * the handle stays alive (and closed): call again to destroy it. */
int cmdapi_destruct_session(cmdapi_session_t session);
/* The text of the handle's latest failure; empty before the first one. */
int cmdapi_get_last_error(cmdapi_session_t session, const char** text);

int cmdapi_connect(cmdapi_session_t session, const char* address);
int cmdapi_disconnect(cmdapi_session_t session);
int cmdapi_start_logging(cmdapi_session_t session, const char* file_name);
int cmdapi_stop_logging(cmdapi_session_t session);

/* The exchanges. Each out-pointer may be null. remarks and count are written
 * only when both are given: count receives the number of remarks and, when it
 * is not 0, remarks an array of that many texts. */
int cmdapi_set_property(cmdapi_session_t session, const char* name, const char* value,
                        const char*** remarks, int* count, const char** prompt);
int cmdapi_get_property(cmdapi_session_t session, const char* name, const char** value,
                        const char*** remarks, int* count, const char** prompt);
int cmdapi_execute_command(cmdapi_session_t session, const char* command,
                           const char* arguments, const char** result, const char*** remarks,
                           int* count, const char** prompt);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* CMDAPI_H */

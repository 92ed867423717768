/* Calls of the control C interface from a C translation unit. Each scenario
 * returns 0, or the line of its first failed check. */
#include "cmdapi.h"

#include <stddef.h>
#include <string.h>

/* Records the failing line and jumps to the function's done label, where the session is released.
   Each function using it needs a local failed and a done label. */
#define CHECK(cond)              \
    do {                         \
        if (!(cond)) {           \
            failed = __LINE__;   \
            goto done;           \
        }                        \
    } while (0)

/* A null on either side counts as unequal, so checking an output that was never written fails
   instead of crashing. */
static int same(const char* a, const char* b) { return a && b && strcmp(a, b) == 0; }

/* The fake instrument answers the first command with the remarks "first" and
 * "second" and the result "done=yes", the next two commands without remarks. */
int capi_out_values(const char* address)
{
    int failed = 0;
    cmdapi_session_t s = NULL;
    const char* caller_array[1] = {"caller"};
    /* Starts out pointing at a caller-owned array, so the check after the call can tell whether
       the library replaced the pointer. */
    const char** remarks = caller_array;
    const char* result = NULL;
    const char* prompt = NULL;
    const char* value = NULL;
    int count = -1;

    CHECK(cmdapi_construct_session(&s) == 0 && s != NULL);
    CHECK(cmdapi_connect(s, address) == 0);

    /* The fake answers status=yes, and the result handed out is only the part after the equals
       sign. */
    CHECK(cmdapi_execute_command(s, "status", "all", &result, &remarks, &count, &prompt) == 0);
    CHECK(count == 2);
    CHECK(remarks != caller_array);
    CHECK(same(remarks[0], "first") && same(remarks[1], "second"));
    CHECK(same(result, "yes"));
    CHECK(same(prompt, "fake>"));

    /* No remarks: count 0, the caller's array pointer stays. */
    remarks = caller_array;
    CHECK(cmdapi_execute_command(s, "quiet", "", &result, &remarks, &count, NULL) == 0);
    CHECK(count == 0 && remarks == caller_array);
    CHECK(same(result, ""));

    /* Only one of remarks and count given: neither is written. */
    count = 7;
    CHECK(cmdapi_execute_command(s, "quiet", "", NULL, NULL, &count, NULL) == 0);
    CHECK(count == 7);

    CHECK(cmdapi_set_property(s, "speed", "5", &remarks, &count, &prompt) == 0);
    CHECK(count == 0 && same(prompt, "fake>"));
    CHECK(cmdapi_get_property(s, "speed", &value, NULL, NULL, NULL) == 0);
    CHECK(same(value, "5"));
    CHECK(cmdapi_disconnect(s) == 0);
    /* The texts of the latest exchange outlive the connection. */
    CHECK(same(value, "5"));

done:
    if (s) cmdapi_destruct_session(s);
    return failed;
}

/* The fake instrument knows no property "missing". */
int capi_last_error(const char* address)
{
    int failed = 0;
    cmdapi_session_t s = NULL;
    const char* text = NULL;
    const char* value = "caller value";
    const char* prompt = "caller prompt";

    CHECK(cmdapi_construct_session(&s) == 0);
    CHECK(cmdapi_get_last_error(s, &text) == 0 && same(text, ""));

    /* Without a connection, a command returns -1 and sets the text Not connected. */
    CHECK(cmdapi_execute_command(s, "status", "", NULL, NULL, NULL, NULL) == -1);
    CHECK(cmdapi_get_last_error(s, &text) == 0 && same(text, "Not connected"));
    /* Disconnecting and stopping logging on an idle session both succeed and leave the last error
       as it was. */
    CHECK(cmdapi_disconnect(s) == 0); /* never connected */
    CHECK(cmdapi_stop_logging(s) == 0);
    CHECK(cmdapi_get_last_error(s, &text) == 0 && same(text, "Not connected"));

    CHECK(cmdapi_connect(s, address) == 0);
    /* A failed get leaves the caller's value and prompt pointers untouched. */
    CHECK(cmdapi_get_property(s, "missing", &value, NULL, NULL, &prompt) == -1);
    CHECK(cmdapi_get_last_error(s, &text) == 0 && same(text, "unknown property missing"));
    CHECK(same(value, "caller value") && same(prompt, "caller prompt"));

    /* The failing path is repeated in the error text. */
    CHECK(cmdapi_start_logging(s, "/nonexistent-dir/control.log") == -1);
    CHECK(cmdapi_get_last_error(s, &text) == 0 &&
          same(text, "Cannot open log file: /nonexistent-dir/control.log"));

done:
    if (s) cmdapi_destruct_session(s);
    return failed;
}

int capi_null_texts(void)
{
    /* The text is what libstdc++ throws when a std::string is built from a null pointer. */
    static const char null_text[] = "basic_string::_M_construct null not valid";
    int failed = 0;
    cmdapi_session_t s = NULL;
    const char* text = NULL;
    const char* value = NULL;

    CHECK(cmdapi_construct_session(&s) == 0);
    CHECK(cmdapi_execute_command(s, NULL, "x", NULL, NULL, NULL, NULL) == -1);
    CHECK(cmdapi_get_last_error(s, &text) == 0 && same(text, null_text));
    CHECK(cmdapi_execute_command(s, "x", NULL, NULL, NULL, NULL, NULL) == -1);
    CHECK(cmdapi_execute_command(s, NULL, NULL, NULL, NULL, NULL, NULL) == -1);
    CHECK(cmdapi_get_last_error(s, &text) == 0 && same(text, null_text));
    CHECK(cmdapi_set_property(s, NULL, "v", NULL, NULL, NULL) == -1);
    CHECK(cmdapi_set_property(s, "n", NULL, NULL, NULL, NULL) == -1);
    CHECK(cmdapi_get_property(s, NULL, &value, NULL, NULL, NULL) == -1);
    CHECK(cmdapi_connect(s, NULL) == -1);
    CHECK(cmdapi_start_logging(s, NULL) == -1);
    CHECK(cmdapi_get_last_error(s, &text) == 0 && same(text, null_text));
    /* A null text is found before the session is asked. */
    CHECK(cmdapi_execute_command(s, "x", "", NULL, NULL, NULL, NULL) == -1);
    /* The last error is replaced by each call that fails. */
    CHECK(cmdapi_get_last_error(s, &text) == 0 && same(text, "Not connected"));

done:
    if (s) cmdapi_destruct_session(s);
    return failed;
}

int capi_library(const char* build_version)
{
    int failed = 0;
    /* Preset to 9 so the check only passes on values the call wrote. */
    uint16_t major = 9, minor = 9, build = 9;
    const char* version = NULL;
    const char* tag = NULL;

    CHECK(cmdapi_get_library_version(&major, &minor, &build) == 0);
    CHECK(major == 1 && minor == 0 && build == 0);
    CHECK(cmdapi_get_library_info(&version, &tag) == 0);
    CHECK(same(version, build_version));
    CHECK(same(tag, "x86_64_linux_gcc11"));
    CHECK(same(unknown_exception, "Unknown exception caught!"));
    /* Destroying a null handle is accepted and returns 0. */
    CHECK(cmdapi_destruct_session(NULL) == 0);

done:
    return failed;
}

/* Logs into `log_file`, connects and destroys the connected handle. */
int capi_destruct_connected(const char* address, const char* log_file)
{
    int failed = 0;
    cmdapi_session_t s = NULL;

    CHECK(cmdapi_construct_session(&s) == 0);
    CHECK(cmdapi_start_logging(s, log_file) == 0);
    CHECK(cmdapi_connect(s, address) == 0);
    /* The session is destroyed while still connected and logging. s is cleared so done does not
       destroy it a second time. */
    CHECK(cmdapi_destruct_session(s) == 0);
    s = NULL;

done:
    if (s) cmdapi_destruct_session(s);
    return failed;
}

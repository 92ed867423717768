/* First program with the control interface: one session with an instrument.
 *
 *   control <address> <property> <command> [arguments]
 *
 * Constructs a session, connects it to the instrument's control service at
 * address ([tcp:][//]host[:port], default port 20002), reads one property,
 * executes one command, then disconnects and destroys the session. The
 * library gives the names no meaning of its own: the property and the command
 * are the instrument's words, passed through as text.
 *
 * Every call returns 0 on success and -1 on failure; after a failure
 * cmdapi_get_last_error gives the reason, kept in the session until its next
 * failure. The texts a call hands out stay valid until the next successful
 * exchange on the same session. */
#include "cmdapi.h"

#include <stdio.h>

static int fail(cmdapi_session_t session, const char* what)
{
    const char* text = NULL;
    if (cmdapi_get_last_error(session, &text) != 0 || text == NULL) text = "unknown failure";
    fprintf(stderr, "control: %s: %s\n", what, text);
    return 1;
}

int main(int argc, char** argv)
{
    cmdapi_session_t session = NULL;
    const char* value = NULL;
    const char* result = NULL;
    const char** remarks = NULL;
    int count = 0, i, rc = 0;

    if (argc != 4 && argc != 5) {
        fprintf(stderr, "usage: control <address> <property> <command> [arguments]\n");
        return 2;
    }

    /* A new session is closed; nothing has been sent yet. */
    if (cmdapi_construct_session(&session) != 0) {
        fprintf(stderr, "control: cannot construct a session\n");
        return 1;
    }

    if (cmdapi_connect(session, argv[1]) != 0) {
        rc = fail(session, "connect");
    } else if (cmdapi_get_property(session, argv[2], &value, NULL, NULL, NULL) != 0) {
        rc = fail(session, "get property");
    } else {
        printf("%s = %s\n", argv[2], value);
        /* Remarks are the lines the instrument sends before the result. */
        if (cmdapi_execute_command(session, argv[3], argc == 5 ? argv[4] : "", &result, &remarks,
                                   &count, NULL) != 0) {
            rc = fail(session, "execute command");
        } else {
            for (i = 0; i < count; ++i) printf("remark: %s\n", remarks[i]);
            printf("%s: %s\n", argv[3], result);
        }
    }

    if (cmdapi_disconnect(session) != 0 && rc == 0) rc = fail(session, "disconnect");
    /* A session whose closing failed stays alive (closed): destroy it again. */
    if (cmdapi_destruct_session(session) != 0) {
        if (rc == 0) rc = fail(session, "destruct session");
        cmdapi_destruct_session(session);
    }
    return rc;
}

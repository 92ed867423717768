/* Calls into both shared libraries from C: the versions of their interfaces. */
#include <cmdapi.h>
#include <mesapi.h>

#include <stdio.h>

int main(void)
{
    uint16_t major = 0, minor = 0, build = 0;
    if (mesapi_get_library_version(&major, &minor, &build) != 0)
        return 1;
    printf("mesapi %u.%u.%u\n", (unsigned)major, (unsigned)minor, (unsigned)build);
    if (major != 7)
        return 1;
    if (cmdapi_get_library_version(&major, &minor, &build) != 0)
        return 1;
    printf("cmdapi %u.%u.%u\n", (unsigned)major, (unsigned)minor, (unsigned)build);
    return major == 1 ? 0 : 1;
}

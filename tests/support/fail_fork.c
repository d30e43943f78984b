// SPDX-License-Identifier: MIT
/* Preloaded into the demo to run it as on a system that has no room for one more process. */
#include <errno.h>
#include <sys/types.h>

pid_t fork(void) {
    errno = EAGAIN;
    return -1;
}

// SPDX-License-Identifier: MIT
#include "main.h"

// Hands the arguments to plovika_main unchanged and exits with its result.
int main(int argc, char **argv) {
    return plovika_main(argc, argv);
}

// SPDX-License-Identifier: MIT
// Prints the demo's timeline and picture tables, as the program itself holds them, for scripts:
//   section KEY LABEL AFTER UNTIL    (milliseconds; UNTIL -1: for as long as the demo runs)
//   picture PATH SLOT
// With `at MS`, prints the section row that a frame at MS draws, or nothing (status 1) for none.
#include "main.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

static void print_section(const TimelineSection &row) {
    printf("section %s %s %d %d\n", row.key, row.label, row.after, row.until);
}

int main(int argc, char **argv) {
    if (argc == 3 && strcmp(argv[1], "at") == 0) {
        int row = timeline_section((float)atof(argv[2]));
        if (row < 0)
            return 1;
        print_section(timeline[row]);
        return 0;
    }
    if (argc != 1) {
        fprintf(stderr, "usage: timeline_table [at MS]\n");
        return 2;
    }
    for (int i = 0; i < timeline_length; i++)
        print_section(timeline[i]);
    for (int i = 0; i < picture_count; i++)
        printf("picture %s %d\n", pictures[i].path, pictures[i].slot);
    return 0;
}

// SPDX-License-Identifier: MIT
// The offline capture as a program of its own, linked with the capture's part and what it links
// and nothing of the window's: it links only while nothing the capture runs reaches X.
#include "capture.h"
#include "datadir.h"
#include "options.h"

int main(int argc, char **argv) {
    Options options;
    int status = parse_options(argc, argv, options);
    if (status >= 0)
        return status;
    if (!options.capture)
        return 2;
    std::string data = find_data_dir(options.data_dir);
    if (data.empty() || !enter_data_dir(data))
        return 1;
    return capture_demo(options);
}

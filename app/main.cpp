// Process entry: `kelvo` opens the window, `kelvo bridge` serves the headless face.
#include <cstring>
#include <iostream>

#include "app/bridge.h"
#include "app/shell.h"

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "bridge") == 0) {
        std::ios::sync_with_stdio(false);
        return run_bridge(std::cin, stdout);
    }
    return run_window(argc, argv);
}

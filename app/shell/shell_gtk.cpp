// FIXME: the GTK window is being built; until then the window face cannot start.
#include <cstdio>

#include "app/shell.h"

int run_window(int, char**) {
    std::fprintf(stderr, "Kelvo启动失败: 窗口尚未构建\n");
    return 1;
}

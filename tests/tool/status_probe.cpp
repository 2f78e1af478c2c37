// Calls the exported status functions with a null record, as another
// program on the unit might, and prints their results.
#include <cstdio>

#include "zarn_tool.h"

int main()
{
    std::fprintf(stderr, "get=%d\n", get_zarn_tool_status(nullptr));
    std::fprintf(stderr, "print=%d\n", print_status(nullptr));
    std::fprintf(stderr, "json=%d\n", print_status_json(nullptr));
    return 0;
}

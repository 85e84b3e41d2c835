#include "dispatch.h"

#include <cstring>

char* derive_test_name(const char* argv0, char (&buf)[test_name_size])
{
    // The last '/': a link started by its full path (/usr/bin/GPS) names
    // its test by its file name, as one started as ./GPS or GPS does.
    const char* slash = std::strrchr(argv0, '/');
    const char* src = slash ? slash + 1 : argv0;
    std::strncpy(buf, src, test_name_size);
    return buf;
}

bool test_name_matches(const char* name, const char* table_name)
{
    return std::strncmp(name, table_name, std::strlen(table_name) + 1) == 0;
}

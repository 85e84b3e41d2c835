// The station's byte strings (Str: what a board printed, ids as scanned)
// and the server's std::string, each into the other byte for byte.
#ifndef BOARDRUN_SERVE_STR_H
#define BOARDRUN_SERVE_STR_H

#include <string>

#include "text.h"

namespace boardrun {

inline std::string str(const Str& s)
{
    return std::string(s.c_str(), s.size());
}

inline Str bytes(const std::string& s)
{
    return Str(s.data(), s.size());
}

} // namespace boardrun

#endif

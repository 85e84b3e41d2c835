// boardrun serve: the station as a page in a browser and a JSON API (host
// build only).
#ifndef BOARDRUN_SERVE_SERVE_H
#define BOARDRUN_SERVE_SERVE_H

#include <string>

namespace boardrun {

// argv: the words after "serve".  The exit status.
int serve_main(int argc, const char* const* argv);

// argv: the words after "line" (serve/line.cpp).  The exit status.
int line_main(int argc, const char* const* argv);

// ADDR:PORT (an IPv6 address in brackets) split; false with `error` set.
bool split_listen(const std::string& listen, std::string& host, int& port, std::string& error);
// 32 hex digits from /dev/urandom (exits with status 2 when it cannot be read).
std::string new_token();

} // namespace boardrun

#endif

// boardrun serve: the station as a page in a browser and a JSON API (host
// build only).
#ifndef BOARDRUN_SERVE_SERVE_H
#define BOARDRUN_SERVE_SERVE_H

namespace boardrun {

// argv: the words after "serve".  The exit status.
int serve_main(int argc, const char* const* argv);

} // namespace boardrun

#endif

// The pages' files, compiled in from src/boardrun/serve/page.*, texts.js
// and line.* (embed.cmake).
#ifndef BOARDRUN_SERVE_ASSETS_H
#define BOARDRUN_SERVE_ASSETS_H

#include <cstddef>

namespace boardrun::assets {

extern const char page_html[];
extern const size_t page_html_size;
extern const char page_css[];
extern const size_t page_css_size;
extern const char page_js[];
extern const size_t page_js_size;
// boardrun line's page.
extern const char line_html[];
extern const size_t line_html_size;
extern const char line_css[];
extern const size_t line_css_size;
extern const char line_js[];
extern const size_t line_js_size;
extern const char texts_js[];  // the page's words, by language
extern const size_t texts_js_size;

} // namespace boardrun::assets

#endif

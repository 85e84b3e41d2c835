# Writes OUTPUT, a C++ source holding each of the page's files (in
# SOURCE_DIR) as bytes:
#   cmake -DOUTPUT=assets.cpp -DSOURCE_DIR=src/boardrun/serve -P embed.cmake
set(text "// Made by embed.cmake from the page's files; do not edit.\n#include \"assets.h\"\n\nnamespace boardrun::assets {\n")
foreach(input IN ITEMS ${SOURCE_DIR}/page.html ${SOURCE_DIR}/page.css ${SOURCE_DIR}/page.js ${SOURCE_DIR}/texts.js
                      ${SOURCE_DIR}/line.html ${SOURCE_DIR}/line.css ${SOURCE_DIR}/line.js)
  get_filename_component(name "${input}" NAME)
  string(MAKE_C_IDENTIFIER "${name}" id)
  file(READ "${input}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND text "\nextern const char ${id}[] = {${bytes} 0};\nextern const size_t ${id}_size = ${size};\n")
endforeach()
string(APPEND text "\n} // namespace boardrun::assets\n")
file(WRITE "${OUTPUT}.new" "${text}")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")

# Writes the page the program serves: ui/index.html with each library it loads from
# ui/node_modules put inline, so the window needs no file beside the program.
# Run as: cmake -DPAGE=<index.html> -DOUT=<served page> -P inline_page.cmake
file(READ ${PAGE} page)
get_filename_component(ui_dir ${PAGE} DIRECTORY)
string(REGEX MATCHALL "<script src=\"node_modules/[^\"]+\"></script>" tags "${page}")
foreach(tag IN LISTS tags)
  string(REGEX REPLACE "^<script src=\"([^\"]+)\"></script>$" "\\1" rel "${tag}")
  if(NOT EXISTS ${ui_dir}/${rel})
    message(FATAL_ERROR "ui/${rel} is missing: run scripts/setup.sh (it runs npm install --prefix ui)")
  endif()
  file(READ ${ui_dir}/${rel} lib)
  # The source map is not shipped, and a closing tag inside the library would end the script early.
  string(REGEX REPLACE "\n//# sourceMappingURL=[^\n]*\n?$" "\n" lib "${lib}")
  string(TOLOWER "${lib}" lower)
  string(FIND "${lower}" "</script" closing)
  string(FIND "${lower}" "<script" opening)
  if(NOT closing EQUAL -1 OR NOT opening EQUAL -1)
    message(FATAL_ERROR "ui/${rel} holds a script tag and cannot be put inline")
  endif()
  string(REPLACE "${tag}" "<script>${lib}</script>" page "${page}")
endforeach()
file(WRITE ${OUT} "${page}")

# Writes OUTPUT, a C++ file defining the assets of the pages from the files
# in ASSETS_DIR, each as a raw string literal.
set(assets
  "SitePage|site.html|text/html"
  "DevicePage|device.html|text/html"
  "StyleSheet|style.css|text/css"
  "SiteScript|site.js|text/javascript"
  "DeviceScript|device.js|text/javascript")
set(code "// Generated from outputs/http/assets/ by embed_assets.cmake.\n#include \"outputs/http/assets.h\"\n\nnamespace korvane::http {\n")
foreach(entry IN LISTS assets)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 function)
  list(GET parts 1 file)
  list(GET parts 2 type)
  file(READ "${ASSETS_DIR}/${file}" text)
  string(FIND "${text}" ")KVASSET\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${file} contains the raw-string delimiter )KVASSET\"")
  endif()
  string(APPEND code "\nconst Asset& ${function}() {\n  static const Asset asset{R\"KVASSET(${text})KVASSET\", \"${type}; charset=utf-8\"};\n  return asset;\n}\n")
endforeach()
string(APPEND code "\n}  // namespace korvane::http\n")
file(WRITE "${OUTPUT}.tmp" "${code}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)

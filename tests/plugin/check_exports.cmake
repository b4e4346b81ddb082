# korvane.so exports get_providers unmangled and defines no JsonCpp or
# yaml-cpp code of its own: the process has one copy of each, the host's.
execute_process(COMMAND ${NM} -D --defined-only ${PLUGIN}
                OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${PLUGIN}")
endif()
if(NOT symbols MATCHES "[0-9a-f]+ T get_providers\n")
  message(FATAL_ERROR "get_providers is not exported unmangled:\n${symbols}")
endif()
execute_process(COMMAND ${NM} -D --defined-only -C ${PLUGIN} OUTPUT_VARIABLE demangled)
string(REGEX MATCHALL "[^\n]* T (Json::|YAML::)[^\n]*" bundled "${demangled}")
if(bundled)
  message(FATAL_ERROR "korvane.so defines JSON/YAML library code:\n${bundled}")
endif()

# What the controller's process provides, the plug-in must not name: no
# DT_NEEDED on the framework, JsonCpp or yaml-cpp, and no search path, which
# would point into the build tree or steer the controller's loader.
execute_process(COMMAND ${READELF} -d ${PLUGIN} OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf failed on ${PLUGIN}")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[(libkorvane_host|libjsoncpp|libyaml-cpp)[^\n]*" named "${dynamic}")
if(named)
  message(FATAL_ERROR "korvane.so names libraries the host process provides:\n${named}")
endif()
string(REGEX MATCHALL "\\((RPATH|RUNPATH)\\)[^\n]*" paths "${dynamic}")
if(paths)
  message(FATAL_ERROR "korvane.so carries a library search path:\n${paths}")
endif()

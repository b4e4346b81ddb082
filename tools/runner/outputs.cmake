# The runner's outputs hub (MQTT and the live page). Included after outputs/
# because it needs both modules; a build without one of them (a cross build
# without the target's libmosquitto or cpp-httplib) leaves it out.
if(TARGET korvane_mqtt AND TARGET korvane_http)
  add_library(korvane_runner_outputs STATIC
    ${CMAKE_CURRENT_LIST_DIR}/outputs.cpp
    ${CMAKE_CURRENT_LIST_DIR}/output_options.cpp
  )
  target_include_directories(korvane_runner_outputs PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(korvane_runner_outputs PUBLIC korvane_mqtt korvane_http korvane_sim)
endif()

# The runner builds its outputs in when they exist: the live bridge, else
# the stub that refuses a site's mqtt: and http:. The option table
# (runner_options) tests KORVANE_RUNNER_OUTPUTS for the rows of --mqtt/--http.
if(TARGET korvane_runner_outputs)
  target_sources(korvane_runner PRIVATE ${CMAKE_CURRENT_LIST_DIR}/outputs_bridge.cpp)
  target_link_libraries(korvane_runner PUBLIC korvane_runner_outputs)
  target_compile_definitions(korvane_runner PUBLIC KORVANE_RUNNER_OUTPUTS=1)
else()
  target_sources(korvane_runner PRIVATE ${CMAKE_CURRENT_LIST_DIR}/outputs_bridge_off.cpp)
endif()

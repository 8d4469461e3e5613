# The network-lab library for tests (see netlab.hpp). Safe to include from several folders.
if(NOT TARGET quornale_netlab)
  add_library(quornale_netlab STATIC "${CMAKE_CURRENT_LIST_DIR}/netlab.cpp")
  add_library(quornale::netlab ALIAS quornale_netlab)
  target_include_directories(quornale_netlab PUBLIC "${PROJECT_SOURCE_DIR}/tests" "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(quornale_netlab PUBLIC quornale::common Threads::Threads PRIVATE quornale_warnings)
endif()

# folder_library(NAME [DEPENDENCIES...]): the library of one folder, made of every .cpp file in
# it (main.cpp, a program's entry point, excepted), built as libgridspline_NAME with the alias
# gridspline::NAME. Its headers are installed under include/gridspline/NAME/ and included as
# "NAME/header.h" both in the tree and from an installed copy. A folder with no sources yet
# gives an interface target, so the rest of the tree still configures.
function(folder_library name)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  if(sources)
    add_library(${name} STATIC ${sources})
    set(scope PUBLIC)
    gridspline_use_build_options(${name})
  else()
    add_library(${name} INTERFACE)
    set(scope INTERFACE)
  endif()
  add_library(gridspline::${name} ALIAS ${name})
  set_target_properties(${name} PROPERTIES OUTPUT_NAME gridspline_${name} EXPORT_NAME ${name})
  if(headers)
    target_sources(${name} ${scope} FILE_SET HEADERS BASE_DIRS ${PROJECT_SOURCE_DIR}
                   FILES ${headers})
  endif()
  target_link_libraries(${name} ${scope} gridspline::exact_fp ${ARGN})
  set_property(GLOBAL APPEND PROPERTY GRIDSPLINE_LIBRARIES ${name})
endfunction()

# gridspline_program(NAME SOURCES... LINK DEPENDENCIES...): one of the installed programs.
function(gridspline_program name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "LINK")
  add_executable(${name} ${arg_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${arg_LINK})
  gridspline_use_build_options(${name})
  set_property(GLOBAL APPEND PROPERTY GRIDSPLINE_PROGRAMS ${name})
endfunction()

# folder_library(NAME [DEPENDENCIES...]): the library of one folder gridspline/NAME, made of every
# .cpp file in it, built as libgridspline_NAME with the alias gridspline::NAME. The headers at the
# top of the folder are its public contract: installed under include/gridspline/NAME/ and
# included as <gridspline/NAME/header.h> both in the tree and from an installed copy. Headers in
# its detail/ folder are the implementation's: reachable inside the tree, never installed. A
# folder with no sources yet gives an interface target, so the rest of the tree still configures.
function(folder_library name)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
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

# Compile and link options, carried by targets rather than set for the whole directory tree.
#
# exact_fp (exported as gridspline::exact_fp, public on every library): results depend on exact
# IEEE double and single rounding, so no fast-math and no contraction of a*b+c into a fused
# multiply-add (which rounds once instead of twice). It is public because a program compiling
# our inline code must round it the same way.
add_library(exact_fp INTERFACE)
add_library(gridspline::exact_fp ALIAS exact_fp)
target_compile_options(exact_fp INTERFACE
  $<$<COMPILE_LANG_AND_ID:CXX,GNU,Clang,AppleClang>:-ffp-contract=off -fno-fast-math>)
target_compile_features(exact_fp INTERFACE cxx_std_20)

# gridspline_build_options (this build only, never installed): the project's warnings, -Werror
# on request, the sanitizers, and -fno-semantic-interposition for the position-independent code.
# Every target of the tree links it privately through $<BUILD_INTERFACE:...>.
add_library(gridspline_build_options INTERFACE)
target_compile_options(gridspline_build_options INTERFACE
  -Wall -Wextra -Wpedantic -Wconversion -Wshadow
  # Clang's -Wconversion also takes in signedness changes, which GCC's leaves out for C++.
  $<$<CXX_COMPILER_ID:Clang,AppleClang>:-Wno-sign-conversion>
  $<$<BOOL:${GRID_WERROR}>:-Werror>
  $<$<CXX_COMPILER_ID:GNU>:-fno-semantic-interposition>)
target_link_libraries(gridspline_build_options INTERFACE exact_fp)

if(GRID_SANITIZE)
  # Line tables are all a sanitizer report needs; full debug information (variable locations)
  # costs the vectorised kernels a third of their compile time under the sanitizers.
  target_compile_options(gridspline_build_options INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined -g1)
  target_link_options(gridspline_build_options INTERFACE -fsanitize=address,undefined)
endif()
if(GRID_FUZZ)
  target_compile_options(gridspline_build_options INTERFACE
    -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  target_link_options(gridspline_build_options INTERFACE -fsanitize=address,undefined)
endif()

# Links the build options to each named target.
function(gridspline_use_build_options)
  foreach(target IN LISTS ARGN)
    target_link_libraries(${target} PRIVATE $<BUILD_INTERFACE:gridspline_build_options>)
  endforeach()
endfunction()

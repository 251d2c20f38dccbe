# cmake --install: the programs, the libraries and their headers, and the CMake package, so
# another project says
#   find_package(gridspline 1.0 REQUIRED)
#   target_link_libraries(app PRIVATE gridspline::grid)
# with CMAKE_PREFIX_PATH naming the install prefix when it is not a standard one.
include(CMakePackageConfigHelpers)

set(GRIDSPLINE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/gridspline)
get_property(libraries GLOBAL PROPERTY GRIDSPLINE_LIBRARIES)
get_property(programs GLOBAL PROPERTY GRIDSPLINE_PROGRAMS)

install(TARGETS exact_fp reference_lapack ${libraries} ${programs}
        EXPORT gridspline-targets
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT gridspline-targets NAMESPACE gridspline:: DESTINATION ${GRIDSPLINE_CMAKE_DIR})

configure_package_config_file(cmake/gridspline-config.cmake.in
                              ${PROJECT_BINARY_DIR}/gridspline-config.cmake
                              INSTALL_DESTINATION ${GRIDSPLINE_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/gridspline-config-version.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/gridspline-config.cmake
              ${PROJECT_BINARY_DIR}/gridspline-config-version.cmake
        DESTINATION ${GRIDSPLINE_CMAKE_DIR})

# A man page for each program, written in the project.
install(FILES man/grideval.1 man/gridscreen.1 man/matrix2grid.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

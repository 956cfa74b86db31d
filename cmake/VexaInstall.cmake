include(CMakePackageConfigHelpers)

set(VEXAAPI_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/VexaAPI)

install(TARGETS VexaAPI EXPORT VexaAPITargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY include/VexaAPI DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h")
install(EXPORT VexaAPITargets NAMESPACE VexaAPI:: DESTINATION ${VEXAAPI_CMAKE_DIR})

configure_package_config_file(packaging/VexaAPIConfig.cmake.in
  ${PROJECT_BINARY_DIR}/VexaAPIConfig.cmake INSTALL_DESTINATION ${VEXAAPI_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/VexaAPIConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/VexaAPIConfig.cmake ${PROJECT_BINARY_DIR}/VexaAPIConfigVersion.cmake
  DESTINATION ${VEXAAPI_CMAKE_DIR})

configure_file(cmake/VexaPkgConfig.cmake.in ${PROJECT_BINARY_DIR}/VexaPkgConfig.cmake @ONLY)
install(SCRIPT ${PROJECT_BINARY_DIR}/VexaPkgConfig.cmake)

# udev reads rules from <prefix>/lib/udev/rules.d (not the multiarch library directory).
set(VEXAAPI_UDEV_RULES_DIR "lib/udev/rules.d" CACHE STRING
    "Where the udev rule is installed (relative paths are below the install prefix)")
install(FILES packaging/70-vexaapi.rules DESTINATION ${VEXAAPI_UDEV_RULES_DIR})

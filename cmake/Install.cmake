# Installs the library, the public header, a CMake package and a pkg-config file.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS VeyrClient EXPORT VeyrClientTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/VeyrClient.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT VeyrClientTargets NAMESPACE Veyr:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/VeyrClient)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/VeyrClientConfig.cmake.in
  ${PROJECT_BINARY_DIR}/VeyrClientConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/VeyrClient)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/VeyrClientConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/VeyrClientConfig.cmake ${PROJECT_BINARY_DIR}/VeyrClientConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/VeyrClient)
# The prefix is found from the .pc file's own place, so that a copy installed with
# `cmake --install --prefix` elsewhere than CMAKE_INSTALL_PREFIX still points at itself.
file(RELATIVE_PATH VEYR_PC_TO_PREFIX /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root)
string(REGEX REPLACE "/$" "" VEYR_PC_TO_PREFIX "${VEYR_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/veyrclient.pc.in ${PROJECT_BINARY_DIR}/veyrclient.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/veyrclient.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

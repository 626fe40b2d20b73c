# Installs the library, the public header, the C++ headers of the runtime's other programs, a CMake
# package and a pkg-config file.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS VeyrClient EXPORT VeyrClientTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/VeyrClient.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# For the runtime's other programs: the declarations of the Vulkan backend factories and of the
# lifecycle manager they take, with the headers these include, under include/VeyrClient/ in the
# tree's own folders. They are not on Veyr::VeyrClient's include path (an application's own
# "common/" must not meet ours); VeyrClient_RUNTIME_INCLUDE_DIR names the folder.
set(VEYR_RUNTIME_HEADERS
  common/AppLifecycleManager.h common/EnumText.h common/Enums.h common/Exported.h common/LogLevel.h
  common/TextBuilder.h common/ThrowStream.h render/AdapterId.h render/vulkan/VulkanBackendFactories.h)
set(VEYR_RUNTIME_INCLUDE_DIR ${CMAKE_INSTALL_INCLUDEDIR}/VeyrClient)
foreach(header IN LISTS VEYR_RUNTIME_HEADERS)
  get_filename_component(folder ${header} DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/src/${header} DESTINATION ${VEYR_RUNTIME_INCLUDE_DIR}/${folder})
endforeach()
install(EXPORT VeyrClientTargets NAMESPACE Veyr:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/VeyrClient)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/VeyrClientConfig.cmake.in
  ${PROJECT_BINARY_DIR}/VeyrClientConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/VeyrClient
  PATH_VARS VEYR_RUNTIME_INCLUDE_DIR)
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

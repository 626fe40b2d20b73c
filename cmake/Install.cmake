# Installs the library, the public header, the C++ headers of the runtime's other programs, a CMake
# package and a pkg-config file.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS VeyrClient EXPORT VeyrClientTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/VeyrClient.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# For the runtime's other programs: the declarations of the C++ names exported for them (the
# backend factories and the selecting ones, the backend interface and what it hands out, the
# headset and compositor clients, the launchers, the render-texture import, the headset
# display's lookup, the Vulkan pass's wait and recording operations, the log, trace hooks, ZeroMQ
# sockets, desktop conveniences, the configuration file's editor, the GL wrappers, the analytics
# directory) with the
# declarations of their parameter and result types and every header these include, under
# include/VeyrClient/ in the tree's own folders. No generated protocol header is among them, and
# each compiles on its own (the install test checks both). They are not on Veyr::VeyrClient's
# include path (an application's own "common/" must not meet ours);
# VeyrClient_RUNTIME_INCLUDE_DIR names the folder. pkg-config's flags name both folders.
set(VEYR_RUNTIME_HEADERS
  ServerClientCommon/MessageFraming.h ServerClientCommon/RemoteRequester.h
  ServerClientCommon/RemoteResponder.h
  client/capi/AnalyticsDir.h client/compositor/VeyrCompositorClient.h
  client/headset/ClientHeadset.h client/headset/HeadsetTypes.h client/headset/PublicResult.h
  common/AppLauncher.h common/AppLifecycleManager.h common/Config.h common/ConfigKeys.h
  common/EnumText.h common/Enums.h common/Errors.h common/Exclusive.h common/Exported.h
  common/FileDescriptor.h common/FlagSet.h common/KillSignal.h common/Localization.h
  common/Log.h common/LogLevel.h common/LogPrinters.h common/MemBuf.h common/NotNull.h
  common/Optional.h common/ServiceLauncher.h common/Stereo.h common/SysErr.h common/TextBuilder.h
  common/ThrowStream.h common/TimeUtils.h common/Trace.h common/ZmqSocket.h
  common/DesktopDialog.h common/linux/ConfigFile.h common/linux/ConfigFileText.h
  platform/linux/XDisplay.h
  render/AdapterId.h render/Camera.h render/Entity.h render/GlmLayout.h render/HmdDisplayInfo.h
  render/MeshTypes.h
  render/RenderEnums.h render/RenderPass.h render/RenderTarget.h render/RenderTextureId.h
  render/RenderTextureIdSharedMem.h render/RenderingBackend.h render/Texture.h render/TextureRef.h
  render/Transform.h render/Window.h render/WindowCreateParams.h render/WindowEvents.h
  render/image/Image.h
  render/opengl/BackendOGL.h render/opengl/GlContext.h render/opengl/GlEnums.h
  render/opengl/GlFunctionTable.h
  render/vulkan/VulkanBackend.h render/vulkan/VulkanBackendFactories.h
  render/vulkan/VulkanCommandBuffer.h render/vulkan/VulkanCommandRecording.h
  render/vulkan/VulkanDeviceMapped.h render/vulkan/VulkanDirectModeExports.h
  render/vulkan/VulkanDisplayLookup.h render/vulkan/VulkanExts.h render/vulkan/VulkanPipelines.h
  render/vulkan/VulkanRenderPass.h render/vulkan/VulkanRenderTarget.h
  render/vulkan/VulkanRenderTexture.h render/vulkan/VulkanTransitions.h)
set(VEYR_RUNTIME_INCLUDE_DIR ${CMAKE_INSTALL_INCLUDEDIR}/VeyrClient)
foreach(header IN LISTS VEYR_RUNTIME_HEADERS)
  get_filename_component(folder ${header} DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/src/${header} DESTINATION ${VEYR_RUNTIME_INCLUDE_DIR}/${folder})
endforeach()
# Every class these headers declare is exported whole, and every function they declare outside a
# class (VEYR_EXPORT on its declaration): tests/package/install-link-proof.sh links a program
# taking the address of each against the installed library.

# The macOS flavour, built here on its stand-ins, has a package part of its own, installed only when
# asked for (`cmake --install . --component MacFlavour`): its library and the headers that declare
# the Metal and Apple OpenGL backend factories, beside the headers above.
set(VEYR_MAC_FLAVOUR_HEADERS render/metal/MetalFactories.h render/opengl/macos/AppleGLFactories.h)
if(TARGET VeyrClientMacFlavour)
  install(TARGETS VeyrClientMacFlavour COMPONENT MacFlavour EXCLUDE_FROM_ALL
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  foreach(header IN LISTS VEYR_MAC_FLAVOUR_HEADERS)
    get_filename_component(folder ${header} DIRECTORY)
    install(FILES ${PROJECT_SOURCE_DIR}/src/${header} DESTINATION ${VEYR_RUNTIME_INCLUDE_DIR}/${folder}
            COMPONENT MacFlavour EXCLUDE_FROM_ALL)
  endforeach()
endif()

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

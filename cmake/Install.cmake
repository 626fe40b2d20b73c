# Installs the library, the public header, the C++ headers of the runtime's other programs, a CMake
# package and two pkg-config modules. As distributions ship C and C++ bindings apart, the package
# has two modules: the C interface (veyrclient, Veyr::VeyrClient: include/ alone, no dependency),
# and the C++ module of the runtime's other programs (veyrclient-runtime, Veyr::VeyrClientRuntime:
# include/VeyrClient/ too, C++17, and the packages its headers include or call inline).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS VeyrClient EXPORT VeyrClientTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS VeyrClientRuntime EXPORT VeyrClientRuntimeTargets)
install(FILES ${PROJECT_SOURCE_DIR}/include/VeyrClient.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# For the runtime's other programs: the declarations of the C++ names exported for them (the
# backend factories and the selecting ones, the backend interface and what it hands out, the
# headset and compositor clients, the launchers, the render-texture import, the headset
# display's lookup, the Vulkan pass's wait and recording operations, the log, trace hooks, ZeroMQ
# sockets, desktop conveniences, the configuration file's editor, the GL wrappers, the analytics
# directory) with the
# declarations of their parameter and result types and every header these include, under
# include/VeyrClient/ in the tree's own folders. No generated protocol header is among them, and
# each compiles on its own with the C++ module's flags (the install test checks both). They are
# on the C++ module's include path only: an application's own "common/" must not meet ours.
# VeyrClient_RUNTIME_INCLUDE_DIR names the folder.
set(VEYR_RUNTIME_HEADERS
  ServerClientCommon/MessageFraming.h ServerClientCommon/RemoteRequester.h
  ServerClientCommon/RemoteResponder.h
  client/capi/AnalyticsDir.h client/compositor/VeyrCompositorClient.h
  client/headset/ClientHeadset.h client/headset/HeadsetTypes.h client/headset/PublicResult.h
  common/AppLauncher.h common/AppLifecycleManager.h common/Config.h common/ConfigKeys.h
  common/CxxStandard.h common/EnumText.h common/Enums.h common/Errors.h common/Exclusive.h common/Exported.h
  common/FileDescriptor.h common/FlagSet.h common/KillSignal.h common/Localization.h
  common/Log.h common/LogLevel.h common/LogPrinters.h common/MadeOnce.h common/MemBuf.h common/NotNull.h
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
# Every class these headers declare is exported whole, and every function and variable they
# declare outside a class (VEYR_EXPORT on its declaration): tests/package/install-link-proof.sh
# links a program taking each declaration they make whose definition is not in a header, and the
# type information of each polymorphic class, against the installed library.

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
install(EXPORT VeyrClientRuntimeTargets NAMESPACE Veyr:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/VeyrClient)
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
foreach(module IN ITEMS veyrclient veyrclient-runtime)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/${module}.pc.in ${PROJECT_BINARY_DIR}/${module}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${module}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()

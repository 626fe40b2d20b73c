# The layers of the library, written once: src/CMakeLists.txt builds one object library per
# entry from it, and the layout tests (tests/layout/) check every `#include` under src/ and every
# symbol each layer's objects use against it, and the order of its lists. Plain set() calls only,
# so that `cmake -P` can read it.
#
# A layer's files for one OS lie in its linux/ and macos/ subfolders (common/linux/...): they
# belong to the layer, and src/CMakeLists.txt compiles each only into its own OS's library. The
# functions a layer declares have their OS bodies there, so each layer links only downward.
#
# For each layer (a folder under src/):
#   VEYR_LAYER_<folder>_USES  the layers its files may include (the public header is open to all)
#   VEYR_LAYER_<folder>_LIBS  the third-party libraries it links and whose headers it includes
#   VEYR_LAYER_<folder>_PRIVATE_LIBS  the same for libraries no header of the layer exposes: they
#                             are linked privately, so the layers above do not see them
#   VEYR_LAYER_<folder>_HEADERS  third-party libraries whose types the layer names but never calls:
#                             their headers may be included, nothing is linked for them
#   VEYR_LAYER_<folder>_SUPPLIES  lower layers whose declared hooks or system interfaces this
#                             layer defines: the link check lets them (and the layers that reach
#                             them) use its definitions of those
#   VEYR_LAYER_<folder>_GENERATED  the variables of src/CMakeLists.txt that hold generated sources
#                             the layer compiles besides its own files
# A folder name's '/' is written '_' in the variable names.

# Bottom first: a layer names only layers that stand before it in this list.
set(VEYR_LAYERS
  common
  ServerClientCommon
  client/gaze
  client/headset
  render/image
  render
  platform/linux
  render/vulkan
  render/opengl
  backends
  client/compositor
  client/analytics
  client/capi)

set(VEYR_LAYER_common_USES)
set(VEYR_LAYER_common_LIBS threads zmq boost)

set(VEYR_LAYER_ServerClientCommon_USES common)
set(VEYR_LAYER_ServerClientCommon_LIBS threads protobuf boost)
set(VEYR_LAYER_ServerClientCommon_GENERATED VEYR_PROTO_SOURCES)

set(VEYR_LAYER_client_gaze_USES common)
set(VEYR_LAYER_client_gaze_LIBS glm)

set(VEYR_LAYER_client_headset_USES common ServerClientCommon client/gaze)
set(VEYR_LAYER_client_headset_LIBS threads protobuf glm boost)

set(VEYR_LAYER_render_image_USES common)
set(VEYR_LAYER_render_image_PRIVATE_LIBS png)

set(VEYR_LAYER_render_USES common ServerClientCommon render/image)
set(VEYR_LAYER_render_LIBS glm)
set(VEYR_LAYER_render_PRIVATE_LIBS freetype)

# The X windows, the display connection, DRM/KMS and the window factories. Below the backends:
# their window-system variants build on it.
set(VEYR_LAYER_platform_linux_USES common render)
set(VEYR_LAYER_platform_linux_LIBS threads x11 drm boost)

# The Vulkan backend on X (VulkanBackendOnX and its two units, XCB and Xlib) names X types in its
# surface and display-acquisition structures; every X call it needs goes through platform/linux.
set(VEYR_LAYER_render_vulkan_USES common ServerClientCommon render platform/linux)
set(VEYR_LAYER_render_vulkan_LIBS vulkan glm)
set(VEYR_LAYER_render_vulkan_GENERATED VEYR_SHADER_SOURCES)
set(VEYR_LAYER_render_vulkan_HEADERS x11)

# The OpenGL core both builds share, with its variants on the platform layer of each OS: EGL,
# EGL/DRM and GLX over platform/linux in linux/, the Apple GL backend over the macOS windows in
# macos/ (its GL views are installed in them). Each build has the one platform layer it compiles.
set(VEYR_LAYER_render_opengl_USES common ServerClientCommon render/image render platform/linux platform/macos)
set(VEYR_LAYER_render_opengl_LIBS gl glm)
set(VEYR_LAYER_render_opengl_GENERATED VEYR_GLSL_SOURCES)

# The backend choice on top of the backends and the platform layers: the searches and their
# candidate tables, one per OS (linux/ in the Linux library, macos/ in the flavour), which name
# the backends' own factories. Of the layers named here each build has those it compiles.
set(VEYR_LAYER_backends_USES
  common ServerClientCommon render render/vulkan render/opengl render/metal platform/linux platform/macos)
set(VEYR_LAYER_backends_LIBS)

# The compositor client asks the backend choice (through render/RenderingBackend.h) for its
# backends.
set(VEYR_LAYER_client_compositor_USES common ServerClientCommon client/headset render backends)
set(VEYR_LAYER_client_compositor_LIBS boost)

set(VEYR_LAYER_client_analytics_USES common)
set(VEYR_LAYER_client_analytics_LIBS)

set(VEYR_LAYER_client_capi_USES common ServerClientCommon client/headset client/compositor client/analytics)
set(VEYR_LAYER_client_capi_LIBS)

# The macOS flavour (VEYR_PLATFORM_MACOS), built on Linux beside the Linux library: the shared
# layers' neutral objects with their macos/ files in place of their linux/ ones, the macOS layer
# and its stand-ins in place of platform/linux, and the Metal backend in place of the Vulkan one.
# The OpenGL backend is the same layer as in the Linux library, with its macos/ files (the Apple
# GL backend, which supplies the core's platform hooks) in place of its linux/ ones (the EGL and
# GLX variants); so is the backend choice. The stand-ins stand for the frameworks every macOS
# layer reaches, the backends' GPU and GL contexts among them, so they come after the backends.
set(VEYR_MAC_LAYERS
  common
  ServerClientCommon
  client/gaze
  client/headset
  render/image
  render
  platform/macos
  render/metal
  render/opengl
  platform/macos/standin
  backends
  client/compositor
  client/analytics
  client/capi)
# The flavour's own layers: every file of these is compiled for the flavour alone, with the
# macOS switch. The macOS layer, the Metal backend and the stand-ins exist only there. Every
# shared layer's own files are neutral: both flavours link the same objects of them, and what
# differs lies in the layer's linux/ and macos/ files (the compositor client's layer block and
# submit clock in client/compositor/<os>/, the Apple GL backend in render/opengl/macos/).
set(VEYR_MAC_OWN_LAYERS platform/macos render/metal platform/macos/standin)

# The macOS logic: plain C++ that reaches the platform only through interfaces of its own,
# implemented by standin/ (or, on a Mac, by adapters to the frameworks). Each interface is
# declared beside its user, so that no layer needs anything above it: the window system in
# platform/macos/; the GPU and the Metal view's host in render/metal/; the system's GL contexts in
# render/opengl/macos/; the process services, the defaults suite, the text bridge, the main loop
# and GUI thread and the handle base they share in common/macos/; the surface store in
# render/macos/. standin/ implements them all.
#
# The macOS layer: the windows, their delegate and the key table, the window factories. It
# stands below the backends, whose window-based variants build on it, as platform/linux stands
# below the Linux ones.
set(VEYR_LAYER_platform_macos_USES common ServerClientCommon render)
set(VEYR_LAYER_platform_macos_LIBS threads glm)

# The Metal backend, flavour only: the GPU as it reaches it (GpuObjects.h, implemented by the
# stand-ins), and the view that hosts a window's Metal layer.
set(VEYR_LAYER_render_metal_USES common ServerClientCommon render/image render platform/macos)
set(VEYR_LAYER_render_metal_LIBS threads glm)

# The stand-ins for the macOS frameworks, in the flavour only: they implement the macOS
# layers' interfaces on Linux (files under HOME, shared memory, a main loop on a thread of ours).
# The GL contexts stand in as EGL contexts on the surfaceless platform.
set(VEYR_LAYER_platform_macos_standin_USES
  common ServerClientCommon render platform/macos render/metal render/opengl)
set(VEYR_LAYER_platform_macos_standin_LIBS threads boost gl glm)
# It stands for the frameworks, so it defines the system interfaces of every layer that has them.
set(VEYR_LAYER_platform_macos_standin_SUPPLIES common render platform/macos render/metal render/opengl)

# The headers each third-party library brings, as `#include <...>` prefixes. A layer may include
# a library's headers only when the library is in its _LIBS.
set(VEYR_THIRD_PARTY_threads)
set(VEYR_THIRD_PARTY_zmq zmq.h zmq_utils.h)
set(VEYR_THIRD_PARTY_boost boost/)
set(VEYR_THIRD_PARTY_protobuf google/protobuf/)
set(VEYR_THIRD_PARTY_glm glm/)
set(VEYR_THIRD_PARTY_vulkan vulkan/ vk_)
set(VEYR_THIRD_PARTY_gl GL/ GLES EGL/ KHR/)
set(VEYR_THIRD_PARTY_x11 X11/ xcb/)
set(VEYR_THIRD_PARTY_drm xf86drm drm.h drm/ drm_ libdrm/)
set(VEYR_THIRD_PARTY_png png.h pngconf.h)
set(VEYR_THIRD_PARTY_freetype ft2build.h freetype/)
set(VEYR_THIRD_PARTY_zlib zlib.h)
set(VEYR_THIRD_PARTY_KEYS threads zmq boost protobuf glm vulkan gl x11 drm png freetype zlib)

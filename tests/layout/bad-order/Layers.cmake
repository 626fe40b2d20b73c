# A table whose render layer uses the platform layer that stands after it, and whose macOS list
# supplies a layer no list holds.
set(VEYR_LAYERS common render platform/linux)
set(VEYR_LAYER_common_USES)
set(VEYR_LAYER_render_USES common platform/linux)
set(VEYR_LAYER_platform_linux_USES common render)
set(VEYR_MAC_LAYERS common render platform/macos)
set(VEYR_LAYER_platform_macos_USES common render)
set(VEYR_LAYER_platform_macos_SUPPLIES render/metal)

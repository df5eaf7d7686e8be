#include "shell/rasteriser.hpp"

// Before the windowing headers, whose X11 macros (None, Bool, Status) would rename its members.
#include "kernel/log/log.hpp"
#include "components/unicode/ascii.hpp"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <array>
#include <string>
#include <string_view>
#include <cstdlib>

namespace tovel::shell {
namespace {

constexpr std::string_view kTarget = "tovel::shell";
constexpr const char* kCpuRenderingVariable = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";

EGLDisplay egl_display_of(GdkDisplay* display) {
#ifdef GDK_WINDOWING_X11
  if (GDK_IS_X11_DISPLAY(display)) {
    return eglGetPlatformDisplay(EGL_PLATFORM_X11_KHR, gdk_x11_display_get_xdisplay(display), nullptr);
  }
#endif
#ifdef GDK_WINDOWING_WAYLAND
  if (GDK_IS_WAYLAND_DISPLAY(display)) {
    return eglGetPlatformDisplay(EGL_PLATFORM_WAYLAND_KHR, gdk_wayland_display_get_wl_display(display), nullptr);
  }
#endif
  return EGL_NO_DISPLAY;
}

// Whether an EGL driver name is one of Mesa's software rasterisers.
bool is_software_gl_driver(std::string_view driver) {
  constexpr std::array<std::string_view, 4> kSoftware{"swrast", "kms_swrast", "llvmpipe", "softpipe"};
  for (const auto name : kSoftware) {
    if (driver == name) return true;
  }
  return false;
}

// The EGL driver behind the default GDK display, when the EGL in use names it (Mesa's does); empty
// otherwise. Needs GTK initialised.
std::string default_display_egl_driver() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return {};
  EGLDisplay egl = egl_display_of(display);
  if (egl == EGL_NO_DISPLAY) return {};
  if (eglInitialize(egl, nullptr, nullptr) != EGL_TRUE) return {};
  std::string driver;
  const char* extensions = eglQueryString(egl, EGL_EXTENSIONS);
  if (extensions != nullptr && holds_word(extensions, "EGL_MESA_query_driver")) {
    auto name_of = reinterpret_cast<PFNEGLGETDISPLAYDRIVERNAMEPROC>(eglGetProcAddress("eglGetDisplayDriverName"));
    if (name_of != nullptr) {
      if (const char* name = name_of(egl)) driver = name;
    }
  }
  // The web engine makes its own display when it needs one; initialising it again is allowed.
  eglTerminate(egl);
  return driver;
}

}  // namespace

void choose_page_rasteriser() {
  // A choice made in the environment (a person's, or a measurement's) stands.
  if (std::getenv(kCpuRenderingVariable) != nullptr) return;
  const std::string driver = default_display_egl_driver();
  if (!is_software_gl_driver(driver)) return;
  log::info(kTarget, "the GL here is a software one; the page is painted with the CPU", {{"driver", driver}});
  // Before the first web process starts, which takes its environment from this one.
  setenv(kCpuRenderingVariable, "1", 0);
}

}  // namespace tovel::shell

// Which rasteriser paints the page's tiles. WebKit paints them through GL when it can; when that GL
// is a software one (no GPU: a virtual machine, a remote desktop, a virtual frame buffer), painting a
// typed key's tiles that way costs it a frame or more, while WebKit's CPU rasteriser paints the same
// tiles within the frame.
#pragma once

namespace tovel::shell {

// Before the first web view: the page is painted with the CPU when the GL is a software one, unless
// the environment already says which (WEBKIT_SKIA_ENABLE_CPU_RENDERING). The web processes started
// afterwards inherit the choice.
void choose_page_rasteriser();

}  // namespace tovel::shell

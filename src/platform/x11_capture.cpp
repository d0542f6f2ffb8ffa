#include "platform/x11_capture.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/Xrender.h>
#include <X11/extensions/shape.h>
#include <fmt/format.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <map>
#include <unordered_map>

#include "core/log.hpp"
#include "core/parallel_rows.hpp"
#include "platform/x11_error_trap.hpp"

namespace quorvane::platform {

namespace {

// Why a request failed: the X error, the lost connection, or a plain failure.
std::string failure_text(Display* d) {
  std::string error = take_error(d);
  if (!error.empty()) return error;
  if (connection_lost(d)) return "lost the connection to the display";
  return "screen capture failed";
}

std::string display_label(const std::string& name) {
  if (!name.empty()) return name;
  const char* env = std::getenv("DISPLAY");
  return env ? env : "";
}

bool has_composite(Display* d) {
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XCompositeQueryExtension(d, &event_base, &error_base)) return false;
  if (!XCompositeQueryVersion(d, &major, &minor)) return false;
  return major > 0 || minor >= 2;
}

std::optional<unsigned long> cardinal_property(Display* d, Window w, Atom property) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, property, 0, 1, False, AnyPropertyType, &type, &format, &count, &after, &data) !=
      Success) {
    return std::nullopt;
  }
  std::optional<unsigned long> value;
  if (data && count == 1 && format == 32) value = *reinterpret_cast<unsigned long*>(data);
  if (data) XFree(data);
  return value;
}

struct OwnWindowFinder {
  Display* d;
  pid_t pid;
  Atom net_wm_pid;
  Atom client_leader;

  bool has_own_pid(Window w) const {
    auto value = cardinal_property(d, w, net_wm_pid);
    return value && static_cast<pid_t>(*value) == pid;
  }

  // A toplevel is ours when it, its client leader, or a client window inside a window manager's
  // frame carries our process id.
  bool belongs(Window w, int depth) const {
    if (has_own_pid(w)) return true;
    if (auto leader = cardinal_property(d, w, client_leader); leader && *leader != w && has_own_pid(*leader)) {
      return true;
    }
    if (depth >= 3) return false;
    Window root_return = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(d, w, &root_return, &parent, &children, &count)) return false;
    bool found = false;
    for (unsigned int i = 0; i < count && !found; ++i) found = belongs(children[i], depth + 1);
    if (children) XFree(children);
    return found;
  }
};

bool intersects(const Rect& a, const Rect& b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

// A viewable child of the root that crosses the captured area, bottom to top as the server stacks them.
struct TopLevel {
  Window window = 0;
  XWindowAttributes attrs{};
  bool own = false;

  // Outer box, border included, in root coordinates.
  Rect box() const {
    return {attrs.x, attrs.y, attrs.width + 2 * attrs.border_width, attrs.height + 2 * attrs.border_width};
  }
};

std::vector<TopLevel> top_levels(Display* d, Window root, pid_t pid, const Rect& area) {
  OwnWindowFinder finder{d, pid, XInternAtom(d, "_NET_WM_PID", False), XInternAtom(d, "WM_CLIENT_LEADER", False)};
  std::vector<TopLevel> found;
  Window root_return = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(d, root, &root_return, &parent, &children, &count)) return found;
  for (unsigned int i = 0; i < count; ++i) {
    TopLevel t;
    t.window = children[i];
    if (!XGetWindowAttributes(d, t.window, &t.attrs) || t.attrs.map_state != IsViewable) continue;
    if (t.attrs.c_class == InputOnly || !intersects(t.box(), area)) continue;
    t.own = finder.belongs(t.window, 0);
    found.push_back(t);
  }
  if (children) XFree(children);
  take_error(d);  // windows that vanished during the walk are no concern
  return found;
}

// The selection a compositing manager holds while it runs on the screen.
bool compositor_present(Display* d) {
  const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(d));
  return XGetSelectionOwner(d, XInternAtom(d, name.c_str(), False)) != None;
}

// Makes the program's own windows vanish from the screen's contents for one grab and brings them
// back afterwards. X11 has no per-window capture exclusion; this stands in for it.
class OwnWindowsHidden {
 public:
  OwnWindowsHidden(Display* d, const std::vector<TopLevel>& windows, bool composite) : d_(d) {
    for (const TopLevel& t : windows) {
      if (!t.own) continue;
      if (composite) {
        // Manual redirection stops the server drawing the window without the toolkit or the
        // window manager noticing; what lies beneath is drawn in its place.
        XCompositeRedirectWindow(d_, t.window, CompositeRedirectManual);
        XSync(d_, False);
        if (take_error(d_).empty()) {
          redirected_.push_back(t.window);
        } else {
          // Another client (a compositing manager) already draws it, so the screen shows the
          // window whatever is done to it here.
          complete_ = false;
        }
        continue;
      }
      hide_by_shape(t.window);
    }
    XSync(d_, False);
  }

  ~OwnWindowsHidden() {
    for (Window w : redirected_) XCompositeUnredirectWindow(d_, w, CompositeRedirectManual);
    for (auto& s : shaped_) {
      if (s.was_shaped) {
        XShapeCombineRectangles(d_, s.window, ShapeBounding, 0, 0, s.rects.data(), static_cast<int>(s.rects.size()),
                                ShapeSet, s.ordering);
      } else {
        XShapeCombineMask(d_, s.window, ShapeBounding, 0, 0, None, ShapeSet);
      }
    }
    XSync(d_, False);
    take_error(d_);
  }

  // False when some window of ours could not be taken off the screen.
  bool complete() const { return complete_; }

 private:
  struct Shaped {
    Window window;
    bool was_shaped;
    int ordering;
    std::vector<XRectangle> rects;
  };

  // Without Composite an empty bounding shape hides the window while it stays mapped, so neither
  // the window manager nor the toolkit sees it go away.
  void hide_by_shape(Window w) {
    int event_base = 0, error_base = 0;
    if (!XShapeQueryExtension(d_, &event_base, &error_base)) return;
    Shaped s{w, false, Unsorted, {}};
    Bool bounding = False, clip = False;
    int bx, by, cx, cy;
    unsigned int bw, bh, cw, ch;
    if (!XShapeQueryExtents(d_, w, &bounding, &bx, &by, &bw, &bh, &clip, &cx, &cy, &cw, &ch)) return;
    s.was_shaped = bounding;
    if (bounding) {
      int count = 0;
      XRectangle* rects = XShapeGetRectangles(d_, w, ShapeBounding, &count, &s.ordering);
      if (rects) {
        s.rects.assign(rects, rects + count);
        XFree(rects);
      }
    }
    XShapeCombineRectangles(d_, w, ShapeBounding, 0, 0, nullptr, 0, ShapeSet, Unsorted);
    shaped_.push_back(std::move(s));
  }

  Display* d_;
  std::vector<Window> redirected_;
  std::vector<Shaped> shaped_;
  bool complete_ = true;
};

int mask_shift(unsigned long mask) {
  int shift = 0;
  while (mask && !(mask & 1)) {
    mask >>= 1;
    ++shift;
  }
  return shift;
}

int mask_bits(unsigned long mask) {
  int bits = 0;
  for (; mask; mask &= mask - 1) ++bits;
  return bits;
}

// Whole pixels as 32-bit words (0xXXRRGGBB in memory order B, G, R, X) so the loop vectorises.
__attribute__((target_clones("avx2", "default")))
void bgrx_row_to_rgba(const char* src, uint8_t* dst, uint32_t count) {
  for (uint32_t x = 0; x < count; ++x) {
    uint32_t v;
    std::memcpy(&v, src + 4 * static_cast<size_t>(x), 4);
    uint32_t rgba = 0xFF000000u | (v & 0x0000FF00u) | ((v >> 16) & 0xFFu) | ((v & 0xFFu) << 16);
    std::memcpy(dst + 4 * static_cast<size_t>(x), &rgba, 4);
  }
}

// XImage (any TrueColor layout) to tightly packed RGBA with opaque alpha.
void to_rgba(const XImage* img, uint8_t* out) {
  const uint32_t w = static_cast<uint32_t>(img->width), h = static_cast<uint32_t>(img->height);
  const bool common = img->bits_per_pixel == 32 && img->byte_order == LSBFirst && img->red_mask == 0xff0000 &&
                      img->green_mask == 0xff00 && img->blue_mask == 0xff;
  if (common) {
    auto rows = [&](uint32_t from, uint32_t to) {
      for (uint32_t y = from; y < to; ++y) {
        bgrx_row_to_rgba(img->data + static_cast<size_t>(y) * img->bytes_per_line, out + static_cast<size_t>(y) * w * 4,
                         w);
      }
    };
    // The copy out of the shared segment is bound by memory traffic, which a few threads share
    // out better than one.
    for_each_row_range(h, uint64_t{w} * h, 1'000'000, rows);
    return;
  }
  const unsigned long masks[3] = {img->red_mask, img->green_mask, img->blue_mask};
  int shifts[3], maxes[3];
  for (int c = 0; c < 3; ++c) {
    shifts[c] = mask_shift(masks[c]);
    maxes[c] = (1 << mask_bits(masks[c])) - 1;
  }
  for (uint32_t y = 0; y < h; ++y) {
    uint8_t* dst = out + static_cast<size_t>(y) * w * 4;
    for (uint32_t x = 0; x < w; ++x) {
      unsigned long pixel = XGetPixel(const_cast<XImage*>(img), static_cast<int>(x), static_cast<int>(y));
      for (int c = 0; c < 3; ++c) {
        unsigned long v = (pixel & masks[c]) >> shifts[c];
        dst[4 * x + c] = maxes[c] > 0 ? static_cast<uint8_t>((v * 255 + maxes[c] / 2) / maxes[c]) : 0;
      }
      dst[4 * x + 3] = 255;
    }
  }
}

CapturedFrame frame_of(const XImage* img) {
  CapturedFrame frame;
  frame.width = static_cast<uint32_t>(img->width);
  frame.height = static_cast<uint32_t>(img->height);
  frame.rgba.resize(static_cast<size_t>(frame.width) * frame.height * 4);
  to_rgba(img, frame.rgba.data());
  return frame;
}

// A pixmap has no visual, so Xlib leaves the masks of an image read from one empty; the canvas of an
// assembled frame has the screen's.
void use_screen_masks(Display* d, XImage* img) {
  if (img->red_mask != 0 || img->green_mask != 0 || img->blue_mask != 0) return;
  Visual* visual = DefaultVisual(d, DefaultScreen(d));
  img->red_mask = visual->red_mask;
  img->green_mask = visual->green_mask;
  img->blue_mask = visual->blue_mask;
}

// A shared-memory segment attached to one connection. Kept between captures with its connection:
// a fresh segment's pages fault in on both sides of every grab, which costs more than the copy.
struct ShmSegment {
  XShmSegmentInfo info{};
  size_t size = 0;
  bool attached = false;
  // The server would not attach our segment on this connection: it will not later either.
  bool refused = false;

  void release(Display* d) {
    if (attached) {
      XShmDetach(d, &info);
      XSync(d, False);
      take_error(d);
    }
    if (info.shmaddr && info.shmaddr != reinterpret_cast<char*>(-1)) shmdt(info.shmaddr);
    *this = ShmSegment{};
  }

  // True when a segment of at least `bytes` is attached to `d`.
  bool ensure(Display* d, size_t bytes) {
    if (attached && size >= bytes) return true;
    if (refused) return false;
    release(d);
    info.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (info.shmid < 0) return false;
    info.shmaddr = static_cast<char*>(shmat(info.shmid, nullptr, 0));
    info.readOnly = False;
    // Marked for removal at once, so the segment goes away with the last detach even on a crash.
    shmctl(info.shmid, IPC_RMID, nullptr);
    if (info.shmaddr == reinterpret_cast<char*>(-1)) {
      info.shmaddr = nullptr;
      return false;
    }
    size = bytes;
    attached = XShmAttach(d, &info);
    XSync(d, False);
    if (!take_error(d).empty()) attached = false;
    // A segment the server attached but that is not ours is detached by release() before it is
    // given up: left attached, it would stay on the server for as long as this connection lives.
    if (!attached || !server_sees_ours(d)) {
      release(d);
      refused = true;
    }
    return attached;
  }

  // The server attaches whatever segment has our id where it runs. In another IPC namespace (a
  // container sharing only the X socket) or on another machine that may be someone else's segment,
  // which a grab would then write into while ours stays empty. A marker put into ours and read back
  // through the server shows which one it sees, before it is ever asked to write.
  bool server_sees_ours(Display* d) {
    const int screen = DefaultScreen(d);
    Visual* visual = DefaultVisual(d, screen);
    const unsigned depth = static_cast<unsigned>(DefaultDepth(d, screen));
    XImage* probe = XShmCreateImage(d, visual, depth, ZPixmap, nullptr, &info, 1, 1);
    if (!probe) return false;
    probe->data = info.shmaddr;
    const unsigned long mask = visual->red_mask | visual->green_mask | visual->blue_mask;
    std::random_device random;
    unsigned long marker = (static_cast<unsigned long>(random()) | 0x010101ul) & mask;
    XPutPixel(probe, 0, 0, marker);
    marker = XGetPixel(probe, 0, 0) & mask;
    const Pixmap pixmap = XCreatePixmap(d, RootWindow(d, screen), 1, 1, depth);
    GC gc = XCreateGC(d, pixmap, 0, nullptr);
    XShmPutImage(d, pixmap, gc, probe, 0, 0, 0, 0, 1, 1, False);
    XImage* back = XGetImage(d, pixmap, 0, 0, 1, 1, AllPlanes, ZPixmap);
    const bool ours = back && take_error(d).empty() && (XGetPixel(back, 0, 0) & mask) == marker;
    if (back) XDestroyImage(back);
    XFreeGC(d, gc);
    XFreePixmap(d, pixmap);
    probe->data = nullptr;
    XDestroyImage(probe);
    XSync(d, False);
    take_error(d);
    return ours;
  }
};

// Empty when shared memory is not on offer (a remote display), so that the caller falls back to a
// plain GetImage.
std::optional<Result<CapturedFrame>> grab_shm(Display* d, ShmSegment& shm, Drawable from, const Rect& r) {
  if (!XShmQueryExtension(d)) return std::nullopt;
  int screen = DefaultScreen(d);
  XImage* img = XShmCreateImage(d, DefaultVisual(d, screen), static_cast<unsigned>(DefaultDepth(d, screen)),
                                ZPixmap, nullptr, &shm.info, static_cast<unsigned>(r.width),
                                static_cast<unsigned>(r.height));
  if (!img) return std::nullopt;
  if (!shm.ensure(d, static_cast<size_t>(img->bytes_per_line) * img->height)) {
    XDestroyImage(img);
    return std::nullopt;
  }
  img->data = shm.info.shmaddr;
  std::optional<Result<CapturedFrame>> result;
  if (XShmGetImage(d, from, img, r.x, r.y, AllPlanes)) {
    use_screen_masks(d, img);
    result = frame_of(img);
  } else {
    result = fail(failure_text(d));
  }
  img->data = nullptr;
  XDestroyImage(img);
  return result;
}

Result<CapturedFrame> grab_plain(Display* d, Drawable from, const Rect& r) {
  XImage* img = XGetImage(d, from, r.x, r.y, static_cast<unsigned>(r.width), static_cast<unsigned>(r.height),
                          AllPlanes, ZPixmap);
  if (!img) return fail(failure_text(d));
  use_screen_masks(d, img);
  CapturedFrame frame = frame_of(img);
  XDestroyImage(img);
  return frame;
}

// Compositing managers paint the desktop from the pixmap that desktop-setting tools publish.
Pixmap desktop_pixmap(Display* d, Window root) {
  for (const char* name : {"_XROOTPMAP_ID", "ESETROOT_PMAP_ID"}) {
    Atom atom = XInternAtom(d, name, True);
    if (atom == None) continue;
    if (auto id = cardinal_property(d, root, atom); id && *id) return static_cast<Pixmap>(*id);
  }
  return None;
}

// True when the published desktop picture exists and has the screen's depth.
bool desktop_picture_usable(Display* d, Window root) {
  Pixmap desktop = desktop_pixmap(d, root);
  if (!desktop) return false;
  Window r = 0;
  int x = 0, y = 0;
  unsigned int w = 0, h = 0, border = 0, depth = 0;
  const bool ok = XGetGeometry(d, desktop, &r, &x, &y, &w, &h, &border, &depth) &&
                  depth == static_cast<unsigned>(DefaultDepth(d, DefaultScreen(d)));
  take_error(d);
  return ok;
}

// The pixmap an assembled frame is drawn into, kept with its connection: a fresh one's pages fault
// in on the server's side at every capture, which costs more than the drawing.
struct CanvasPixmap {
  Pixmap pixmap = None;
  int width = 0;
  int height = 0;

  void release(Display* d) {
    if (pixmap) XFreePixmap(d, pixmap);
    *this = CanvasPixmap{};
  }

  Pixmap ensure(Display* d, Window root, int w, int h) {
    if (pixmap && width == w && height == h) return pixmap;
    release(d);
    pixmap = XCreatePixmap(d, root, static_cast<unsigned>(w), static_cast<unsigned>(h),
                           static_cast<unsigned>(DefaultDepth(d, DefaultScreen(d))));
    width = w;
    height = h;
    return pixmap;
  }
};

// With a compositing manager the screen shows its output, our windows included, and every
// top-level window already draws into a pixmap of its own. The frame is built from those pixmaps in
// stacking order over the desktop's picture, leaving ours out, so nothing of ours ever has to leave
// the screen. As a compositing manager does, each pixel is drawn once: what opaque windows cover is
// left out of everything beneath them. A system with per-window capture exclusion would need none
// of this.
class AssembledFrame {
 public:
  AssembledFrame(Display* d, Window root, const Rect& area, CanvasPixmap& canvas)
      : d_(d), root_(root), area_(area), canvas_(canvas) {}

  ~AssembledFrame() {
    for (Layer& l : layers_) {
      if (l.pixmap) XFreePixmap(d_, l.pixmap);
      if (l.shape) XFixesDestroyRegion(d_, l.shape);
    }
    if (own_) XFixesDestroyRegion(d_, own_);
    if (screen_) XRenderFreePicture(d_, screen_);
    if (canvas_picture_) XRenderFreePicture(d_, canvas_picture_);
    XSync(d_, False);
    take_error(d_);
  }

  Result<Drawable> build(const std::vector<TopLevel>& windows, const std::function<void()>& listed) {
    const int screen = DefaultScreen(d_);
    format_ = XRenderFindVisualFormat(d_, DefaultVisual(d_, screen));
    if (!format_) return fail("the screen's pixel format cannot be composited");
    const Pixmap canvas = canvas_.ensure(d_, root_, area_.width, area_.height);
    canvas_picture_ = XRenderCreatePicture(d_, canvas, format_, 0, nullptr);
    XRenderPictureAttributes attrs{};
    attrs.subwindow_mode = IncludeInferiors;
    screen_ = XRenderCreatePicture(d_, root_, format_, CPSubwindowMode, &attrs);
    std::vector<XRectangle> own_boxes;
    for (const TopLevel& t : windows) {
      if (t.own) own_boxes.push_back(canvas_box(t.box()));
    }
    own_ = XFixesCreateRegion(d_, own_boxes.data(), static_cast<int>(own_boxes.size()));
    XSync(d_, False);
    if (std::string error = take_error(d_); !error.empty()) {
      canvas_.release(d_);
      return fail(error);
    }
    if (connection_lost(d_)) return fail("lost the connection to the display");

    if (listed) listed();
    for (const TopLevel& t : windows) {
      if (!t.own) layers_.push_back(read_window(t));
    }
    XserverRegion desktop = cull();
    paint_desktop(desktop);
    XFixesDestroyRegion(d_, desktop);
    for (Layer& l : layers_) paint(l);
    XFixesSetPictureClipRegion(d_, canvas_picture_, 0, 0, None);
    XSync(d_, False);
    take_error(d_);
    if (connection_lost(d_)) return fail("lost the connection to the display");
    return canvas;
  }

 private:
  // One window of someone else's: its contents, or what the screen shows at its place.
  struct Layer {
    XRectangle box{};                 // canvas coordinates
    XserverRegion shape = None;       // what it covers, canvas coordinates; becomes what it shows
    Pixmap pixmap = None;             // None: unreadable, the screen stands in for it
    XRenderPictFormat* format = nullptr;
    unsigned int width = 0, height = 0;
    bool opaque = true;
  };

  XRectangle canvas_box(const Rect& r) const {
    return XRectangle{static_cast<short>(r.x - area_.x), static_cast<short>(r.y - area_.y),
                      static_cast<unsigned short>(r.width), static_cast<unsigned short>(r.height)};
  }

  Layer read_window(const TopLevel& t) {
    Layer l;
    l.box = canvas_box(t.box());
    l.format = XRenderFindVisualFormat(d_, t.attrs.visual);
    XserverRegion shape = XFixesCreateRegionFromWindow(d_, t.window, WindowRegionBounding);
    Pixmap pixmap = XCompositeNameWindowPixmap(d_, t.window);
    Window r = 0;
    int x = 0, y = 0;
    unsigned int border = 0, depth = 0;
    // One round trip: an error of any request above has arrived by its reply. A window that has
    // gone, was unmapped or is drawn by nobody into a pixmap fails here.
    const bool readable = XGetGeometry(d_, pixmap, &r, &x, &y, &l.width, &l.height, &border, &depth) &&
                          take_error(d_).empty() && l.format != nullptr;
    if (readable) {
      // The shape is relative to the window's origin inside its border.
      XFixesTranslateRegion(d_, shape, l.box.x + t.attrs.border_width, l.box.y + t.attrs.border_width);
      l.shape = shape;
      l.pixmap = pixmap;
      l.opaque = !(l.format->type == PictTypeDirect && l.format->direct.alphaMask != 0);
      return l;
    }
    // Freeing what a failed request never made fails too; those errors must not be taken for the
    // next window's.
    if (pixmap) XFreePixmap(d_, pixmap);
    if (shape) XFixesDestroyRegion(d_, shape);
    XSync(d_, False);
    take_error(d_);
    l.shape = XFixesCreateRegion(d_, &l.box, 1);
    // Where our windows lie the screen shows them, so nothing is taken from there.
    XFixesSubtractRegion(d_, l.shape, l.shape, own_);
    return l;
  }

  // Top down, takes what opaque layers cover out of the layers beneath; returns what is left of
  // the desktop.
  XserverRegion cull() {
    XRectangle all{0, 0, static_cast<unsigned short>(area_.width), static_cast<unsigned short>(area_.height)};
    XserverRegion covered = XFixesCreateRegion(d_, nullptr, 0);
    for (auto it = layers_.rbegin(); it != layers_.rend(); ++it) {
      XserverRegion whole = None;
      if (it->opaque) {
        whole = XFixesCreateRegion(d_, nullptr, 0);
        XFixesCopyRegion(d_, whole, it->shape);
      }
      XFixesSubtractRegion(d_, it->shape, it->shape, covered);
      if (whole) {
        XFixesUnionRegion(d_, covered, covered, whole);
        XFixesDestroyRegion(d_, whole);
      }
    }
    XserverRegion desktop = XFixesCreateRegion(d_, &all, 1);
    XFixesSubtractRegion(d_, desktop, desktop, covered);
    XFixesDestroyRegion(d_, covered);
    return desktop;
  }

  // What the screen shows inside `region` (canvas coordinates).
  void copy_screen(XserverRegion region, const XRectangle& box) {
    XFixesSetPictureClipRegion(d_, canvas_picture_, 0, 0, region);
    XRenderComposite(d_, PictOpSrc, screen_, None, canvas_picture_, box.x + area_.x, box.y + area_.y, 0, 0, box.x,
                     box.y, box.width, box.height);
  }

  void paint_desktop(XserverRegion region) {
    const XRectangle all{0, 0, static_cast<unsigned short>(area_.width), static_cast<unsigned short>(area_.height)};
    XFixesSetPictureClipRegion(d_, canvas_picture_, 0, 0, region);
    if (Pixmap desktop = desktop_pixmap(d_, root_)) {
      Window r = 0;
      int x = 0, y = 0;
      unsigned int w = 0, h = 0, border = 0, depth = 0;
      // A stale id (the tool that set it has gone) fails here and falls back below.
      if (XGetGeometry(d_, desktop, &r, &x, &y, &w, &h, &border, &depth) &&
          depth == static_cast<unsigned>(DefaultDepth(d_, DefaultScreen(d_))) && take_error(d_).empty()) {
        XRenderPictureAttributes attrs{};
        // A small picture is tiled, as compositing managers do; one that covers the screen is copied
        // on the server's plain path.
        const bool covers = w >= static_cast<unsigned>(area_.x + area_.width) &&
                            h >= static_cast<unsigned>(area_.y + area_.height);
        attrs.repeat = covers ? RepeatNone : RepeatNormal;
        Picture picture = XRenderCreatePicture(d_, desktop, format_, CPRepeat, &attrs);
        XRenderComposite(d_, PictOpSrc, picture, None, canvas_picture_, area_.x, area_.y, 0, 0, 0, 0, all.width,
                         all.height);
        XRenderFreePicture(d_, picture);
        XSync(d_, False);
        if (take_error(d_).empty()) return;
      }
      take_error(d_);
    }
    // No desktop picture: black where our windows lie, what the screen shows elsewhere.
    XRenderColor black{0, 0, 0, 0xffff};
    XRenderFillRectangle(d_, PictOpSrc, canvas_picture_, &black, 0, 0, all.width, all.height);
    XserverRegion visible = XFixesCreateRegion(d_, nullptr, 0);
    XFixesSubtractRegion(d_, visible, region, own_);
    copy_screen(visible, all);
    XFixesDestroyRegion(d_, visible);
  }

  void paint(const Layer& l) {
    if (!l.pixmap) {
      copy_screen(l.shape, l.box);
      return;
    }
    XFixesSetPictureClipRegion(d_, canvas_picture_, 0, 0, l.shape);
    Picture picture = XRenderCreatePicture(d_, l.pixmap, l.format, 0, nullptr);
    XRenderComposite(d_, l.opaque ? PictOpSrc : PictOpOver, picture, None, canvas_picture_, 0, 0, 0, 0, l.box.x,
                     l.box.y, std::min<unsigned>(l.width, l.box.width), std::min<unsigned>(l.height, l.box.height));
    XRenderFreePicture(d_, picture);
  }

  Display* d_;
  Window root_;
  Rect area_;
  CanvasPixmap& canvas_;
  XRenderPictFormat* format_ = nullptr;
  Picture canvas_picture_ = None;
  Picture screen_ = None;
  XserverRegion own_ = None;
  std::vector<Layer> layers_;
};

// RandR is missing, too old or lists no monitor: the whole screen counts as one display.
std::vector<ScreenDisplay> fallback_to_root_output(Display* d, const char* why) {
  if (std::getenv("QUORVANE_DEBUG")) log_line(fmt::format("capture uses the whole screen: {}", why));
  int screen = DefaultScreen(d);
  return {ScreenDisplay{"screen", Rect{0, 0, DisplayWidth(d, screen), DisplayHeight(d, screen)}, false}};
}


// One connection with its segment, kept for the next capture. A capture that finds it in use by
// another thread opens a connection of its own for the time being.
struct KeptSession {
  std::mutex mutex;
  std::string label;
  Display* display = nullptr;
  ShmSegment shm;
  CanvasPixmap canvas;

  void close() {
    if (!display) return;
    shm.release(display);
    canvas.release(display);
    close_trapped(display);
    display = nullptr;
  }
};

KeptSession& kept_session() {
  // Never destroyed: a worker may be inside a capture while the process exits.
  static KeptSession* session = new KeptSession;
  return *session;
}

}  // namespace

struct X11ScreenCapture::Session {
  std::unique_lock<std::mutex> lock;
  Display* display = nullptr;
  ShmSegment* shm = nullptr;
  CanvasPixmap* canvas = nullptr;
  bool own = false;  // opened for this capture alone
  ShmSegment own_shm;
  CanvasPixmap own_canvas;
};

X11ScreenCapture::X11ScreenCapture(std::string display_name)
    : display_name_(std::move(display_name)), own_pid_(getpid()) {}

X11ScreenCapture::~X11ScreenCapture() {
  if (session_ && session_->own) {
    session_->own_shm.release(session_->display);
    session_->own_canvas.release(session_->display);
    close_trapped(session_->display);
  }
}

Result<Display*> X11ScreenCapture::connection() {
  if (session_) return session_->display;
  auto session = std::make_unique<Session>();
  KeptSession& kept = kept_session();
  const std::string label = display_label(display_name_);
  session->lock = std::unique_lock(kept.mutex, std::try_to_lock);
  if (session->lock.owns_lock()) {
    if (kept.display && kept.label == label) XSync(kept.display, False);  // notices a server that went away
    if (kept.display && (kept.label != label || connection_lost(kept.display))) kept.close();
    if (!kept.display) {
      kept.display = open_trapped(display_name_);
      kept.label = label;
    }
    if (!kept.display) return fail("cannot open display '" + label + "'");
    session->display = kept.display;
    session->shm = &kept.shm;
    session->canvas = &kept.canvas;
  } else {
    session->display = open_trapped(display_name_);
    if (!session->display) return fail("cannot open display '" + label + "'");
    session->own = true;
    session->shm = &session->own_shm;
    session->canvas = &session->own_canvas;
  }
  session_ = std::move(session);
  return session_->display;
}

Result<std::vector<ScreenDisplay>> X11ScreenCapture::list_displays() {
  auto d = connection();
  if (!d) return fail(d.error());
  Display* dpy = *d;
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XRRQueryExtension(dpy, &event_base, &error_base) || !XRRQueryVersion(dpy, &major, &minor)) {
    return fallback_to_root_output(dpy, "no RandR");
  }
  if (major < 1 || (major == 1 && minor < 5)) return fallback_to_root_output(dpy, "RandR older than 1.5");
  int count = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(dpy, DefaultRootWindow(dpy), True, &count);
  if (!monitors) {
    std::string error = take_error(dpy);
    return fallback_to_root_output(dpy, error.empty() ? "monitor listing failed" : error.c_str());
  }
  std::vector<ScreenDisplay> displays;
  for (int i = 0; i < count; ++i) {
    ScreenDisplay display;
    if (char* name = monitors[i].name ? XGetAtomName(dpy, monitors[i].name) : nullptr) {
      display.name = name;
      XFree(name);
    }
    display.bounds = Rect{monitors[i].x, monitors[i].y, monitors[i].width, monitors[i].height};
    display.primary = monitors[i].primary;
    displays.push_back(std::move(display));
  }
  XRRFreeMonitors(monitors);
  if (displays.empty()) return fallback_to_root_output(dpy, "no active monitor");
  return displays;
}

Result<CapturedFrame> X11ScreenCapture::capture(const ScreenDisplay& display) {
  auto d = connection();
  if (!d) return fail(d.error());
  Display* dpy = *d;
  keep_window_contents(display_name_);
  const int screen = DefaultScreen(dpy);
  const Window root = RootWindow(dpy, screen);
  // Only the part of the display that lies on the screen can be read.
  Rect area = display.bounds;
  int x2 = std::min(area.x + area.width, DisplayWidth(dpy, screen));
  int y2 = std::min(area.y + area.height, DisplayHeight(dpy, screen));
  area.x = std::max(area.x, 0);
  area.y = std::max(area.y, 0);
  area.width = x2 - area.x;
  area.height = y2 - area.y;
  if (area.width <= 0 || area.height <= 0) return fail("display '" + display.name + "' lies outside the screen");

  const bool composite = use_composite_ && has_composite(dpy);
  const std::vector<TopLevel> windows = top_levels(dpy, root, own_pid_, area);
  // Every window draws into a pixmap of its own (a compositing manager's redirection, or ours from
  // keep_window_contents), so the frame is built from those whenever the desktop's picture is known
  // too. Only without it are our windows taken off the screen for the grab, which the user may see
  // as a flicker of a few milliseconds.
  if (!composite || (!compositor_present(dpy) && !desktop_picture_usable(dpy, root))) {
    OwnWindowsHidden hidden(dpy, windows, composite);
    if (hidden.complete()) {
      if (use_shm_) {
        if (auto shm = grab_shm(dpy, *session_->shm, root, area)) return std::move(*shm);
      }
      return grab_plain(dpy, root, area);
    }
    // Something draws our windows although no compositing manager says so: build the frame.
  }
  AssembledFrame assembled(dpy, root, area, *session_->canvas);
  auto canvas = assembled.build(windows, windows_listed_);
  if (!canvas) return fail(canvas.error());
  const Rect whole{0, 0, area.width, area.height};
  if (use_shm_) {
    if (auto shm = grab_shm(dpy, *session_->shm, *canvas, whole)) return std::move(*shm);
  }
  return grab_plain(dpy, *canvas, whole);
}

void keep_window_contents(const std::string& display_name) {
  static std::mutex mutex;
  // Display name -> the connection holding the redirection.
  static std::map<std::string, Display*> kept;
  std::lock_guard lock(mutex);
  const std::string label = display_label(display_name);
  if (auto it = kept.find(label); it != kept.end()) {
    // A server that went away and came back under the same name needs a new connection.
    XNoOp(it->second);
    XSync(it->second, False);
    if (!connection_lost(it->second)) return;
    close_trapped(it->second);
    kept.erase(it);
  }
  Display* d = open_trapped(display_name);
  if (!d) return;
  if (!has_composite(d)) {
    close_trapped(d);
    return;
  }
  // Automatic redirection gives every top-level window its own off-screen copy, drawn to the
  // screen by the server as before; a window that ours cover keeps its contents there. The
  // connection stays open for the life of the process, because the server drops the redirection
  // when it closes. A system with per-window capture exclusion would not need this.
  XCompositeRedirectSubwindows(d, DefaultRootWindow(d), CompositeRedirectAutomatic);
  XSync(d, False);
  if (!take_error(d).empty()) {
    close_trapped(d);
    return;
  }
  kept[label] = d;
}

std::unique_ptr<ScreenCapture> open_screen_capture() { return std::make_unique<X11ScreenCapture>(); }

void prepare_screen_capture() { keep_window_contents(); }

}  // namespace quorvane::platform

"""Reads the screen's pixels quickly enough to sample a moving picture every few tens of milliseconds.

`import -window root` takes 100 ms or more per frame; one XGetImage of the root over a rectangle takes
a few. With a compositing manager the root holds what the compositor painted, so a frame is what the
user sees either way."""

import ctypes
import threading
import time

from harness import load_xlib

Z_PIXMAP = 2
ALL_PLANES = ctypes.c_ulong(0xFFFFFFFF)


class _XImage(ctypes.Structure):
    _fields_ = [('width', ctypes.c_int), ('height', ctypes.c_int), ('xoffset', ctypes.c_int),
                ('format', ctypes.c_int), ('data', ctypes.POINTER(ctypes.c_ubyte)), ('byte_order', ctypes.c_int),
                ('bitmap_unit', ctypes.c_int), ('bitmap_bit_order', ctypes.c_int), ('bitmap_pad', ctypes.c_int),
                ('depth', ctypes.c_int), ('bytes_per_line', ctypes.c_int), ('bits_per_pixel', ctypes.c_int)]


class Frame:
    """One rectangle of the screen as 8-bit (r, g, b), taken at `when` (monotonic seconds)."""

    def __init__(self, x, y, width, height, stride, data, when):
        self.x, self.y, self.width, self.height = x, y, width, height
        self._stride, self._data, self.when = stride, data, when

    def pixel(self, x, y):
        """The colour at screen position (x, y), which must lie in the frame."""
        i = (y - self.y) * self._stride + (x - self.x) * 4
        b, g, r = self._data[i], self._data[i + 1], self._data[i + 2]
        return r, g, b

    def count(self, predicate, box=None, step=1):
        """How many pixels of the box (x, y, w, h in screen positions; the whole frame by default)
        satisfy predicate((r, g, b)), looking at every `step`-th pixel in both directions."""
        x0, y0, w, h = box or (self.x, self.y, self.width, self.height)
        n = 0
        for y in range(y0, y0 + h, step):
            for x in range(x0, x0 + w, step):
                if predicate(self.pixel(x, y)):
                    n += 1
        return n


class Screen:
    """A connection of its own to the display, for grabbing frames."""

    def __init__(self, display):
        self.X = X = load_xlib()
        X.XGetImage.restype = ctypes.POINTER(_XImage)
        X.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        X.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.dpy = X.XOpenDisplay(display.encode())
        if not self.dpy:
            raise RuntimeError('cannot open display %s' % display)
        self.root = X.XDefaultRootWindow(self.dpy)

    def grab(self, x, y, width, height):
        image = self.X.XGetImage(self.dpy, self.root, x, y, width, height, ALL_PLANES, Z_PIXMAP)
        when = time.monotonic()
        if not image:
            raise RuntimeError('XGetImage failed for %dx%d+%d+%d' % (width, height, x, y))
        try:
            img = image.contents
            if img.bits_per_pixel != 32:
                raise RuntimeError('expected 32 bits per pixel, got %d' % img.bits_per_pixel)
            size = img.bytes_per_line * img.height
            data = bytes(ctypes.cast(img.data, ctypes.POINTER(ctypes.c_ubyte * size)).contents)
            return Frame(x, y, width, height, img.bytes_per_line, data, when)
        finally:
            self.X.XFree(ctypes.cast(image.contents.data, ctypes.c_void_p))
            self.X.XFree(ctypes.cast(image, ctypes.c_void_p))

    def close(self):
        if self.dpy:
            self.X.XCloseDisplay(self.dpy)
            self.dpy = None


def near(colour, target, tolerance=12):
    return all(abs(a - b) <= tolerance for a, b in zip(colour, target))


def luminance(colour):
    r, g, b = colour
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


class FrameWatch:
    """Grabs a box of the screen over and over in a thread of its own, on a connection of its own, and
    keeps, for each frame, when it was taken and what `look(frame)` says of it (None: nothing wrong),
    and the first wrong frame."""

    def __init__(self, display, box, look):
        self.box, self.look, self.frames, self.faults, self.first = box, look, 0, [], None
        self._screen = Screen(display)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.is_set():
            frame = self._screen.grab(*self.box)
            self.frames += 1
            fault = self.look(frame)
            if fault:
                self.faults.append((time.time(), fault))
                self.first = self.first or frame

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        self._screen.close()
        return False

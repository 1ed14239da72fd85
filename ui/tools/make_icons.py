#!/usr/bin/python3
"""Draws the assistant's avatar (static/img/icon.png) and the favicon (static/favicon.png).

Run with Debian's python3 (needs python3-cairo): /usr/bin/python3 tools/make_icons.py
"""
import math
import os

import cairo

HERE = os.path.dirname(os.path.abspath(__file__))


def rounded(ctx, x, y, w, h, r):
    ctx.new_sub_path()
    ctx.arc(x + w - r, y + r, r, -math.pi / 2, 0)
    ctx.arc(x + w - r, y + h - r, r, 0, math.pi / 2)
    ctx.arc(x + r, y + h - r, r, math.pi / 2, math.pi)
    ctx.arc(x + r, y + r, r, math.pi, 3 * math.pi / 2)
    ctx.close_path()


def draw(size, path):
    surface = cairo.ImageSurface(cairo.FORMAT_ARGB32, size, size)
    ctx = cairo.Context(surface)
    ctx.scale(size / 128, size / 128)
    blue, dark = (0x5B / 255, 0x8D / 255, 0xEF / 255), (0x2E / 255, 0x5F / 255, 0xB8 / 255)
    gradient = cairo.LinearGradient(8, 8, 120, 120)
    gradient.add_color_stop_rgb(0, *blue)
    gradient.add_color_stop_rgb(1, *dark)
    rounded(ctx, 8, 8, 112, 112, 28)
    ctx.set_source(gradient)
    ctx.fill()
    # antenna
    ctx.set_source_rgb(1, 1, 1)
    ctx.set_line_width(6)
    ctx.set_line_cap(cairo.LINE_CAP_ROUND)
    ctx.move_to(64, 22)
    ctx.line_to(64, 36)
    ctx.stroke()
    ctx.set_source_rgb(1, 0xD1 / 255, 0x66 / 255)
    ctx.arc(64, 19, 7, 0, 2 * math.pi)
    ctx.fill()
    # head and ears
    ctx.set_source_rgb(1, 1, 1)
    rounded(ctx, 26, 36, 76, 60, 18)
    ctx.fill()
    rounded(ctx, 17, 56, 8, 20, 4)
    ctx.fill()
    rounded(ctx, 103, 56, 8, 20, 4)
    ctx.fill()
    # face
    ctx.set_source_rgb(*dark)
    for cx in (49, 79):
        ctx.arc(cx, 62, 8, 0, 2 * math.pi)
        ctx.fill()
    ctx.set_line_width(5)
    ctx.move_to(50, 80)
    ctx.curve_to(59, 87, 69, 87, 78, 80)
    ctx.stroke()
    surface.write_to_png(path)


draw(128, os.path.join(HERE, "..", "static", "img", "icon.png"))
draw(64, os.path.join(HERE, "..", "static", "favicon.png"))

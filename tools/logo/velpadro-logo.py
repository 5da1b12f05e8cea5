#!/usr/bin/env python3
"""Draws the Velpadro logo from one set of shapes and writes its two forms.

The settings page's icon is the plain square tile as SVG; the tray's base
picture is the same drawing with rounded, transparent corners, rendered to a
512 x 512 RGBA PNG by rsvg-convert (librsvg2-bin). Both outputs are committed,
so building the agent needs no renderer; run this script again after changing
a shape.

    tools/logo/velpadro-logo.py [--repo DIR]
"""

import argparse
import os
import subprocess
import sys
import tempfile

BLUE = "#2B4BFF"
WHITE = "#FFFFFF"
YELLOW = "#FFD23F"

# The drawing lives on a 64-unit grid, scaled 13.5 times and moved by 168
# units into a 1200-unit square.
TILE = 1200
SCALE = 13.5
OFFSET = 168
# Corner radius of the tray's tile in tile units (about 115 px at 512 px).
TILE_RADIUS = 270

SHAPES = (
    # The sheet of paper going into the tray.
    f'<rect x="18" y="4" width="28" height="30" rx="3" fill="{WHITE}"/>'
    # A short bar for the printed text.
    f'<rect x="23" y="11" width="18" height="3" rx="1.5" fill="{BLUE}"/>'
    # The downward chevron: the sheet goes down.
    f'<path d="M25 20L32 27L39 20" fill="none" stroke="{BLUE}" '
    'stroke-width="4" stroke-linecap="round" stroke-linejoin="round"/>'
    # The tray, rounded at the bottom, with a notch where the sheet goes in.
    f'<path d="M6 38H21L23 44H41L43 38H58V53A7 7 0 0 1 51 60H13'
    f'A7 7 0 0 1 6 53Z" fill="{YELLOW}"/>'
)


def svg(tile_radius):
    rx = f' rx="{tile_radius}"' if tile_radius else ""
    return (
        f'<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 {TILE} {TILE}">'
        f'<rect width="{TILE}" height="{TILE}"{rx} fill="{BLUE}"/>'
        f'<g transform="translate({OFFSET} {OFFSET}) scale({SCALE})">'
        f"{SHAPES}</g></svg>\n"
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--repo", default=os.path.dirname(os.path.dirname(here)))
    args = parser.parse_args()

    favicon = os.path.join(args.repo, "src/settingsui/page/favicon.svg")
    base_png = os.path.join(args.repo, "src/tray/logo512.png")
    os.makedirs(os.path.dirname(favicon), exist_ok=True)
    os.makedirs(os.path.dirname(base_png), exist_ok=True)
    with open(favicon, "w", encoding="ascii") as f:
        f.write(svg(0))

    with tempfile.TemporaryDirectory() as tmp:
        rounded = os.path.join(tmp, "logo.svg")
        with open(rounded, "w", encoding="ascii") as f:
            f.write(svg(TILE_RADIUS))
        subprocess.run(
            ["rsvg-convert", "-w", "512", "-h", "512", "-f", "png",
             "-o", base_png, rounded],
            check=True,
        )
    print(favicon)
    print(base_png)
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""Writes a global-like netCDF-3 grid of floats and query points for the large-grid benchmark.

usage: make_global_grid.py NX NY GRID.nc POINTS COUNT
The grid spans longitude -180..180 and latitude -90..90 (cell-centred nodes, spacing 360 / NX),
its values a smooth field with ripples; the points are random inside it, seeded.
"""
import array
import math
import random
import struct
import sys


def name(text):
    b = text.encode()
    return struct.pack(">i", len(b)) + b + b"\0" * (-len(b) % 4)


def main():
    nx, ny, path, points, count = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4], int(sys.argv[5])
    step = 360.0 / nx
    lon = [-180.0 + step * (i + 0.5) for i in range(nx)]
    lat = [-90.0 + step * (j + 0.5) for j in range(ny)]
    NC_DOUBLE, NC_FLOAT, NC_DIMENSION, NC_VARIABLE = 6, 5, 10, 11

    def var(vname, dims, nctype, size):
        return name(vname) + struct.pack(">i", len(dims)) + b"".join(struct.pack(">i", d) for d in dims) + \
            struct.pack(">ii", 0, 0) + struct.pack(">ii", nctype, size)

    sizes = [8 * ny, 8 * nx, 4 * nx * ny]
    header_wo = lambda offs: (b"CDF\x02" + struct.pack(">i", 0) +
                              struct.pack(">ii", NC_DIMENSION, 2) + name("lat") + struct.pack(">i", ny) +
                              name("lon") + struct.pack(">i", nx) + struct.pack(">ii", 0, 0) +
                              struct.pack(">ii", NC_VARIABLE, 3) +
                              var("lat", [0], NC_DOUBLE, sizes[0]) + struct.pack(">q", offs[0]) +
                              var("lon", [1], NC_DOUBLE, sizes[1]) + struct.pack(">q", offs[1]) +
                              var("z", [0, 1], NC_FLOAT, sizes[2]) + struct.pack(">q", offs[2]))
    h = len(header_wo([0, 0, 0]))
    offs = [h, h + sizes[0], h + sizes[0] + sizes[1]]
    with open(path, "wb") as out:
        out.write(header_wo(offs))
        out.write(struct.pack(">%dd" % ny, *lat))
        out.write(struct.pack(">%dd" % nx, *lon))
        cx = [math.cos(math.radians(x)) for x in lon]
        sx = [math.sin(3 * math.radians(x)) for x in lon]
        for j in range(ny):
            c = math.cos(math.radians(lat[j]))
            s = math.sin(5 * math.radians(lat[j]))
            row = array.array("f", [1000.0 * c * a + 50.0 * s * b for a, b in zip(cx, sx)])
            row.byteswap()
            out.write(row.tobytes())
    rng = random.Random(20)
    with open(points, "w") as out:
        for _ in range(count):
            out.write("%.6f %.6f\n" % (rng.uniform(lat[0], lat[-1]), rng.uniform(lon[0], lon[-1])))


main()

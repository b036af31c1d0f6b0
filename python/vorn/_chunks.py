"""Chunk sizes along an image axis whose edges fall on tile edges."""

# A default chunk edge of about this many pixels (a whole number of tiles, at
# least one): large enough that a chunk is many tiles, small enough to spread.
DEFAULT_EDGE = 2048


def tiles_per_chunk(tile):
    return max(1, DEFAULT_EDGE // tile)


def tile_aligned(start, length, tile, tiles=None):
    """Sizes of the chunks covering [start, start + length): every inner edge
    lies on a multiple of tiles * tile in image coordinates, so no tile is
    decoded by two chunks."""
    step = tile * (tiles or tiles_per_chunk(tile))
    sizes = []
    pos, end = start, start + length
    while pos < end:
        edge = min(end, (pos // step + 1) * step)
        sizes.append(edge - pos)
        pos = edge
    return tuple(sizes)

#!/usr/bin/env python3
"""Writes the hostile cases listed in manifest.tsv into a folder: images whose headers ask for
an impossible or a huge size, files that describe valid but huge images in a few bytes, streams
that inflate far past their image, sparse files, and paths that are no regular file at all.
Every consumer (the engine's tests, the add-on's tests, the fuzz replay, memcheck) reads the
manifest beside this script for each case's expected status and finds its file in the folder.

    python3 test/hostile/generate.py OUTPUT_DIR

Cases of kind `file` go to OUTPUT_DIR/files, plain files any tool may read whole; every other
kind (FIFOs, directories, links, sparse and unreadable files) to OUTPUT_DIR/paths, which only
the tests that expect them look into. A case whose builder is missing, or a builder without a
manifest row, is an error. Sparse cases are left out (with a note on stderr) where the
filesystem cannot store a hole.
"""
import os
import stat
import struct
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
MANIFEST = os.path.join(HERE, 'manifest.tsv')


def read_manifest():
    """The manifest's rows: (name, status, kind, what)."""
    rows = []
    with open(MANIFEST, encoding='utf-8') as f:
        header = f.readline().rstrip('\n').split('\t')
        assert header == ['name', 'status', 'kind', 'what'], header
        for line in f:
            line = line.rstrip('\n')
            if line and not line.startswith('#'):
                rows.append(tuple(line.split('\t')))
    return rows


# ---------------------------------------------------------------------------------------------
# PNG

def png_chunk(kind, data):
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))


def png(width, height, depth=8, colour=0, interlace=0, idat=None):
    ihdr = struct.pack('>IIBBBBB', width, height, depth, colour, 0, 0, interlace)
    idat = zlib.compress(b'') if idat is None else idat
    return (b'\x89PNG\r\n\x1a\n' + png_chunk(b'IHDR', ihdr) + png_chunk(b'IDAT', idat) +
            png_chunk(b'IEND', b''))


def zeros_zlib(n):
    """A zlib stream of n zero bytes, about a thousandth of their size. zlib compresses one 16 MB
    block, flushed so that the next starts afresh; identical blocks compress identically, so the
    stream is that block repeated, then the rest, an empty final block and the Adler-32 of n zeros."""
    block = 1 << 24
    compressor = zlib.compressobj(9)
    first = compressor.compress(bytes(block)) + compressor.flush(zlib.Z_FULL_FLUSH)
    middle = compressor.compress(bytes(block)) + compressor.flush(zlib.Z_FULL_FLUSH)
    again = compressor.compress(bytes(block)) + compressor.flush(zlib.Z_FULL_FLUSH)
    assert middle == again
    out = [first] if n >= block else []
    whole_blocks = n // block
    out += [middle] * max(0, whole_blocks - 1)
    rest = n - whole_blocks * block
    tail = zlib.compressobj(9)
    if whole_blocks == 0:
        out.append(tail.compress(bytes(rest)) + tail.flush(zlib.Z_FULL_FLUSH))  # header included
    elif rest:
        # A raw continuation: deflate without a header, flushed to a byte boundary.
        raw = zlib.compressobj(9, zlib.DEFLATED, -15)
        out.append(raw.compress(bytes(rest)) + raw.flush(zlib.Z_FULL_FLUSH))
    out.append(b'\x03\x00')  # final block, fixed codes, end of block
    out.append(struct.pack('>I', (n % 65521) << 16 | 1))
    return b''.join(out)


def gray_image_data_bytes(width, height, interlaced):
    if not interlaced:
        return height * (width + 1)
    total = 0
    for x0, y0, dx, dy in ((0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2),
                           (0, 1, 1, 2)):
        columns = max(0, -(-(width - x0) // dx))
        rows = max(0, -(-(height - y0) // dy))
        if columns:
            total += rows * (columns + 1)
    return total


# ---------------------------------------------------------------------------------------------
# JPEG

def jpeg_segment(marker, payload):
    return b'\xff' + bytes([marker]) + struct.pack('>H', len(payload) + 2) + payload


ONE_CODE = bytes([1] + [0] * 15)  # a Huffman table with a single code of one bit


def jpeg(width, height, progressive=False, components=1, data=b'\x00' * 16, eoi=True):
    """A JPEG with one all-ones quantisation table and one-code Huffman tables."""
    out = b'\xff\xd8' + jpeg_segment(0xDB, b'\x00' + b'\x01' * 64)
    comps = b''.join(bytes([i + 1, 0x11, 0]) for i in range(components))
    out += jpeg_segment(0xC2 if progressive else 0xC0, struct.pack('>BHHB', 8, height, width, components) + comps)
    # DC table 0 and AC table 0, each a single 1-bit code (category 0 / end of block).
    out += jpeg_segment(0xC4, b'\x00' + ONE_CODE + b'\x00' + b'\x10' + ONE_CODE + b'\x00')
    sos = bytes([components]) + b''.join(bytes([i + 1, 0x00]) for i in range(components))
    sos += bytes([0, 0 if progressive else 63, 0])
    out += jpeg_segment(0xDA, sos) + data
    return out + (b'\xff\xd9' if eoi else b'')


def jpeg_scans(width, height, scans):
    """A progressive gray JPEG: a DC scan, then the given (Ss, Se, Ah, Al) scans, each with a few
    bytes of data; past them the entropy decoder reads zeros, which code every block."""
    out = b'\xff\xd8' + jpeg_segment(0xDB, b'\x00' + b'\x01' * 64)
    out += jpeg_segment(0xC2, struct.pack('>BHHB', 8, height, width, 1) + bytes([1, 0x11, 0]))
    out += jpeg_segment(0xC4, b'\x00' + ONE_CODE + b'\x00' + b'\x10' + ONE_CODE + b'\x00')
    out += jpeg_segment(0xDA, bytes([1, 1, 0x00, 0, 0, 0x01])) + b'\x00' * 4
    for ss, se, ah, al in scans:
        out += jpeg_segment(0xDA, bytes([1, 1, 0x00, ss, se, ah << 4 | al])) + b'\x00' * 4
    return out + b'\xff\xd9'


# ---------------------------------------------------------------------------------------------
# BMP, GIF, PNM

def bmp(width, height, bits=24, data=b''):
    header = struct.pack('<IiiHHIIiiII', 40, width, height, 1, bits, 0, 0, 2835, 2835, 0, 0)
    offset = 14 + len(header)
    return b'BM' + struct.pack('<IHHI', offset + len(data), 0, 0, offset) + header + data


def bmp_rle8(width, height, data=b'\x00\x01'):
    """An RLE8 bitmap; the default data is a lone end of bitmap, leaving every pixel at 0."""
    palette = b'\x00\x00\x00\x00\xff\xff\xff\x00'
    header = struct.pack('<IiiHHIIiiII', 40, width, height, 1, 8, 1, len(data), 2835, 2835, 2, 0)
    offset = 14 + len(header) + len(palette)
    return b'BM' + struct.pack('<IHHI', offset + len(data), 0, 0, offset) + header + palette + data


def gif(width, height, screen=None):
    sw, sh = screen or (width, height)
    out = b'GIF89a' + struct.pack('<HHBBB', sw, sh, 0x80, 0, 0) + b'\x00\x00\x00\xff\xff\xff'
    out += b',' + struct.pack('<HHHHB', 0, 0, width, height, 0)
    # Minimum code size 2: clear, one pixel, end of information, in one data block.
    out += b'\x02\x02\x44\x01\x00;'
    return out


# ---------------------------------------------------------------------------------------------
# TIFF

SHORT, LONG = 3, 4


def tiff(entries, data=b''):
    """A little-endian classic TIFF with one directory. `entries` maps tag -> (type, [values]);
    the strip or tile offsets (tags 273 and 324) given as None point at `data`, each at its start."""
    entries = dict(entries)
    count = len(entries)
    ifd_size = 2 + 12 * count + 4
    arrays = b''
    arrays_at = 8 + ifd_size
    values_of = {}
    # Arrays past four bytes go after the directory, then the data.
    sizes = {tag: len(vals) * (2 if kind == SHORT else 4) for tag, (kind, vals) in entries.items()}
    data_at = arrays_at + sum(s + (s & 1) for s in sizes.values() if s > 4)
    body = b''
    for tag in sorted(entries):
        kind, vals = entries[tag]
        vals = [data_at if v is None else v for v in vals]
        packed = b''.join(struct.pack('<H' if kind == SHORT else '<I', v) for v in vals)
        if len(packed) > 4:
            field = struct.pack('<I', arrays_at + len(arrays))
            arrays += packed + (b'\x00' if len(packed) & 1 else b'')
        else:
            field = packed.ljust(4, b'\x00')
        body += struct.pack('<HHI', tag, kind, len(vals)) + field
    out = b'II*\x00' + struct.pack('<I', 8) + struct.pack('<H', count) + body + b'\x00' * 4 + arrays
    assert len(out) == data_at
    return out + data


def tiff_strips(width, height, bits=8, samples=1, photometric=1, compression=1, rows_per_strip=None,
                strip_bytes=None, data=b'\x00' * 64):
    rows = height if rows_per_strip is None else rows_per_strip
    return tiff({
        256: (LONG, [width]), 257: (LONG, [height]), 258: (SHORT, [bits] * samples if samples <= 4 else [bits]),
        259: (SHORT, [compression]), 262: (SHORT, [photometric]), 273: (LONG, [None]),
        277: (SHORT, [samples]), 278: (LONG, [rows]),
        279: (LONG, [len(data) if strip_bytes is None else strip_bytes]),
    }, data)


def tiff_many_strips(width, height, rows_per_strip, strip_data):
    """8-bit gray, Deflate, every strip the same stored bytes (`strip_data`, one copy each)."""
    strips = -(-height // rows_per_strip)
    offsets_at = 0  # filled below: the strips follow the directory and its arrays
    head = tiff({
        256: (LONG, [width]), 257: (LONG, [height]), 258: (SHORT, [8]), 259: (SHORT, [8]),
        262: (SHORT, [1]), 273: (LONG, [0] * strips), 277: (SHORT, [1]), 278: (LONG, [rows_per_strip]),
        279: (LONG, [len(strip_data)] * strips),
    })
    offsets_at = len(head)
    offsets = [offsets_at + i * len(strip_data) for i in range(strips)]
    return tiff({
        256: (LONG, [width]), 257: (LONG, [height]), 258: (SHORT, [8]), 259: (SHORT, [8]),
        262: (SHORT, [1]), 273: (LONG, offsets), 277: (SHORT, [1]), 278: (LONG, [rows_per_strip]),
        279: (LONG, [len(strip_data)] * strips),
    }, strip_data * strips)


def tiff_tiled(width, height, tile_width, tile_height, data=b'\x00' * 64):
    return tiff({
        256: (LONG, [width]), 257: (LONG, [height]), 258: (SHORT, [8]), 259: (SHORT, [8]),
        262: (SHORT, [1]), 277: (SHORT, [1]), 322: (LONG, [tile_width]), 323: (LONG, [tile_height]),
        324: (LONG, [None]), 325: (LONG, [len(data)]),
    }, data)


def tiff_ojpeg(width, height):
    """Old-style JPEG, RGB, one strip as tall as the image, with a few bytes of data."""
    return tiff({
        256: (LONG, [width]), 257: (LONG, [height]), 258: (SHORT, [8, 8, 8]), 259: (SHORT, [6]),
        262: (SHORT, [6]), 273: (LONG, [None]), 277: (SHORT, [3]), 278: (LONG, [height]),
        279: (LONG, [64]), 512: (SHORT, [1]),
    }, jpeg(16, 16, components=3))


# ---------------------------------------------------------------------------------------------
# WebP

def riff(chunks):
    body = b'WEBP' + b''.join(kind + struct.pack('<I', len(data)) + data + (b'\x00' if len(data) % 2 else b'')
                              for kind, data in chunks)
    return b'RIFF' + struct.pack('<I', len(body)) + body


class Bits:
    """Bits packed least significant first, as VP8L stores them."""

    def __init__(self):
        self.value, self.count = 0, 0

    def put(self, value, count):
        self.value |= value << self.count
        self.count += count

    def bytes(self):
        return self.value.to_bytes((self.count + 7) // 8, 'little')


def vp8l_one_colour(width, height, rgb=(200, 100, 50)):
    """A VP8L image of one colour: every prefix code has a single symbol, so each pixel takes zero
    bits and the data stay the same size for any dimensions."""
    bits = Bits()
    bits.put(width - 1, 14)
    bits.put(height - 1, 14)
    bits.put(0, 4)  # no alpha hint, version 0
    bits.put(0, 3)  # no transform, no colour cache, no meta prefix codes
    for symbol in (rgb[1], rgb[0], rgb[2], 255):  # green, red, blue, alpha
        bits.put(0b101, 3)  # simple code, one symbol, 8-bit symbol
        bits.put(symbol, 8)
    bits.put(0b0001, 4)  # distance: simple code, one 1-bit symbol, 0
    return b'\x2f' + bits.bytes() + b'\x00' * 4


def webp_lossless(width, height):
    return riff([(b'VP8L', vp8l_one_colour(width, height))])


def vp8_key_frame(width, height):
    frame = b'\x9d\x01\x2a' + struct.pack('<HH', width, height)
    tag = (16 << 5) | 0x10  # key frame, version 0, shown, first partition of 16 bytes
    return struct.pack('<I', tag)[:3] + frame + b'\x00' * 16


def webp_lossy(width, height):
    return riff([(b'VP8 ', vp8_key_frame(width, height))])


def webp_lossy_with_alpha(width, height):
    """VP8X saying alpha, an ALPH chunk and a lossy frame: libwebp holds an alpha plane besides."""
    vp8x = bytes([0x10, 0, 0, 0]) + struct.pack('<I', width - 1)[:3] + struct.pack('<I', height - 1)[:3]
    return riff([(b'VP8X', vp8x), (b'ALPH', b'\x00' + b'\x00' * 16), (b'VP8 ', vp8_key_frame(width, height))])


# ---------------------------------------------------------------------------------------------
# The cases. A builder gives the bytes of a `file` case, or (bytes, size) of a `sparse` one,
# whose bytes are followed by a hole up to that size.

FILES = {
    'png-zero-width.png': lambda: png(0, 16),
    'png-zero-height.png': lambda: png(16, 0),
    'png-16384x16384.png': lambda: png(16384, 16384),
    'png-1000001x1.png': lambda: png(1000001, 1),
    'jpeg-zero-width.jpg': lambda: jpeg(0, 16),
    'jpeg-zero-height.jpg': lambda: jpeg(16, 0),
    'jpeg-65500x65500.jpg': lambda: jpeg(65500, 65500),
    'jpeg-16384x16384.jpg': lambda: jpeg(16384, 16384),
    'bmp-zero-width.bmp': lambda: bmp(0, 16),
    'bmp-zero-height.bmp': lambda: bmp(16, 0),
    'bmp-70000x70000.bmp': lambda: bmp(70000, 70000),
    'bmp-16384x-16384-top-down.bmp': lambda: bmp(16384, -16384),
    'pnm-zero-width.pgm': lambda: b'P5 0 16 255\n',
    'pnm-zero-height.ppm': lambda: b'P6 16 0 255\n',
    'pnm-16384x16384.pgm': lambda: b'P5 16384 16384 255\n' + b'\x00' * 64,
    'pnm-268402690x1.ppm': lambda: b'P6 268402690 1 65535\n' + b'\x00' * 64,
    'gif-zero-width.gif': lambda: gif(0, 16),
    'gif-zero-height.gif': lambda: gif(16, 0),
    'gif-65535x65535.gif': lambda: gif(65535, 65535),
    'gif-frame-over-small-screen.gif': lambda: gif(65535, 65535, screen=(1, 1)),
    'tiff-zero-width.tif': lambda: tiff_strips(0, 16),
    'tiff-zero-height.tif': lambda: tiff_strips(16, 0),
    'tiff-70000x70000.tif': lambda: tiff_strips(70000, 70000),
    'webp-zero-width.webp': lambda: webp_lossy(0, 16),
    'webp-16384x16384.webp': lambda: webp_lossless(16384, 16384),

    'jpeg-progressive-16383x16383.jpg': lambda: jpeg(16383, 16383, progressive=True, components=3),
    'webp-lossless-one-colour-16383x16383.webp': lambda: webp_lossless(16383, 16383),
    'webp-lossless-one-colour-6000x6000.webp': lambda: webp_lossless(6000, 6000),
    'webp-lossy-alpha-6000x6000.webp': lambda: webp_lossy_with_alpha(6000, 6000),
    'bmp-rle8-268402689x1.bmp': lambda: bmp_rle8(268402689, 1),
    'tiff-16383x16383-huge-strip.tif': lambda: tiff_strips(16383, 16383, strip_bytes=16383 * 16383),
    'tiff-16383x16383-huge-deflate-strip.tif': lambda: tiff_strips(16383, 16383, compression=8,
                                                                   strip_bytes=0x7fffffff),
    'tiff-268402689x1-deflate.tif': lambda: tiff_strips(268402689, 1, compression=8,
                                                        data=zlib.compress(bytes(1 << 16))),
    'tiff-1x268402689-deflate.tif': lambda: tiff_strips(1, 268402689, compression=8,
                                                        data=zeros_zlib(268402689)),
    'tiff-1x268402689-deflate-4096-strips.tif': lambda: tiff_many_strips(1, 268402689, 65536,
                                                                         zlib.compress(bytes(65536), 9)),
    'tiff-65535x900-65535-samples.tif': lambda: tiff_strips(65535, 900, samples=65535, photometric=1,
                                                            compression=8, data=zlib.compress(bytes(64))),
    'tiff-16383x16383-one-tile.tif': lambda: tiff_tiled(16383, 16383, 16384, 16384, zlib.compress(bytes(64))),
    'tiff-ojpeg-16000x16000-one-strip.tif': lambda: tiff_ojpeg(16000, 16000),

    'jpeg-progressive-8000x8000-1000-scans.jpg': lambda: jpeg_scans(8000, 8000, [(1, 63, 0, 0)] * 1000),
    'jpeg-progressive-8000x8000-99-refinement-scans.jpg':
        lambda: jpeg_scans(8000, 8000, [(1, 63, 0, 1)] + [(1, 63, 1, 0)] * 98),
    'jpeg-progressive-8000x8000-99-refinement-scans-8-mb-padding.jpg':
        lambda: jpeg_scans(8000, 8000, [(1, 63, 0, 1)] + [(1, 63, 1, 0)] * 98) + bytes(8 << 20),
    'png-rgba16-16383x16383.png': lambda: png(16383, 16383, depth=16, colour=6),
    'png-rgba16-16383x16383-interlaced.png': lambda: png(16383, 16383, depth=16, colour=6, interlace=1),
    'png-1000x1000-stream-inflating-2-gib.png': lambda: png(1000, 1000, idat=zeros_zlib(1 << 31)),
    'png-interlaced-16383x16383.png':
        lambda: png(16383, 16383, interlace=1, idat=zeros_zlib(gray_image_data_bytes(16383, 16383, True))),

    'webp-sparse-1-gib.webp': lambda: (webp_lossless(16, 16), 1 << 30),
    'jpeg-no-eoi-then-8-gib-hole.jpg': lambda: (jpeg(16, 16, eoi=False), 8 << 30),
}

# A small valid image for the `unreadable` case: its bytes are fine, only its mode is not.
UNREADABLE = b'P5 2 2 255\n\x00\x40\x80\xff'


def make_sparse(path, data, size):
    with open(path, 'wb') as out:
        out.write(data)
    os.truncate(path, size)
    if os.stat(path).st_blocks * 512 >= size:  # no hole: the filesystem wrote the zeros
        os.remove(path)
        print(f'generate.py: {os.path.basename(path)} left out: this filesystem keeps no holes', file=sys.stderr)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    out_dir = sys.argv[1]
    for sub in ('files', 'paths'):
        os.makedirs(os.path.join(out_dir, sub), exist_ok=True)
    rows = read_manifest()
    listed = {name for name, _, kind, _ in rows if kind in ('file', 'sparse')}
    missing = listed - FILES.keys()
    unlisted = FILES.keys() - listed
    if missing or unlisted:
        sys.exit(f'manifest and builders disagree: no builder for {sorted(missing)}, no row for {sorted(unlisted)}')
    for name, _, kind, _ in rows:
        if kind in ('device', 'missing', 'long-path', 'empty-path'):
            continue  # nothing to make: the consumers resolve these paths themselves
        # Every name the generator writes is a plain name inside the output folder; a device
        # case names a path of the machine, which must never be touched.
        if os.path.basename(name) != name or name in ('', '.', '..'):
            sys.exit(f'{name}: a generated case must have a plain file name')
        path = os.path.join(out_dir, 'files' if kind == 'file' else 'paths', name)
        if os.path.lexists(path) and not os.path.isdir(path):
            if not os.path.islink(path):
                os.chmod(path, 0o600)
            os.remove(path)
        if kind == 'file':
            with open(path, 'wb') as out:
                out.write(FILES[name]())
        elif kind == 'sparse':
            make_sparse(path, *FILES[name]())
        elif kind == 'fifo':
            os.mkfifo(path)
        elif kind == 'directory':
            os.makedirs(path, exist_ok=True)
        elif kind == 'dangling-symlink':
            os.symlink(os.path.join(out_dir, 'paths', 'nowhere-' + name), path)
        elif kind == 'unreadable':
            with open(path, 'wb') as out:
                out.write(UNREADABLE)
            os.chmod(path, 0)
        else:
            sys.exit(f'{name}: unknown kind {kind}')


if __name__ == '__main__':
    main()

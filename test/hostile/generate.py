#!/usr/bin/env python3
"""Writes the hostile header files of this folder: images whose headers ask for an
impossible or a huge size, with little or no data behind them. Every one of them must be
refused at once, without allocating for the size its header claims.

    python3 test/hostile/generate.py    # rewrites the files next to this script
"""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def png_chunk(kind, data):
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))


def png(width, height, depth=8, colour=0, interlace=0, rows=b''):
    ihdr = struct.pack('>IIBBBBB', width, height, depth, colour, 0, 0, interlace)
    return (b'\x89PNG\r\n\x1a\n' + png_chunk(b'IHDR', ihdr) +
            png_chunk(b'IDAT', zlib.compress(rows)) + png_chunk(b'IEND', b''))


def jpeg_segment(marker, payload):
    return b'\xff' + bytes([marker]) + struct.pack('>H', len(payload) + 2) + payload


def jpeg(width, height, progressive=False, components=1, data=b'\x00' * 16):
    """A JPEG with one all-ones quantisation table and one-code Huffman tables."""
    out = b'\xff\xd8' + jpeg_segment(0xDB, b'\x00' + b'\x01' * 64)
    comps = b''.join(bytes([i + 1, 0x11, 0]) for i in range(components))
    out += jpeg_segment(0xC2 if progressive else 0xC0,
                        struct.pack('>BHHB', 8, height, width, components) + comps)
    # DC table 0 and AC table 0, each with a single 1-bit code (category 0 / end of block).
    one_code = bytes([1] + [0] * 15) + b'\x00'
    out += jpeg_segment(0xC4, b'\x00' + one_code + b'\x10' + one_code)
    sos = bytes([components]) + b''.join(bytes([i + 1, 0x00]) for i in range(components))
    sos += bytes([0, 0 if progressive else 63, 0])
    out += jpeg_segment(0xDA, sos) + data + b'\xff\xd9'
    return out


def bmp(width, height, bits=24, data=b''):
    header = struct.pack('<IiiHHIIiiII', 40, width, height, 1, bits, 0, 0, 2835, 2835, 0, 0)
    offset = 14 + len(header)
    return b'BM' + struct.pack('<IHHI', offset + len(data), 0, 0, offset) + header + data


def gif(width, height, screen=None):
    sw, sh = screen or (width, height)
    out = b'GIF89a' + struct.pack('<HHBBB', sw, sh, 0x80, 0, 0) + b'\x00\x00\x00\xff\xff\xff'
    out += b',' + struct.pack('<HHHHB', 0, 0, width, height, 0)
    # Minimum code size 2: clear, one pixel, end of information, in one data block.
    out += b'\x02\x02\x44\x01\x00;'
    return out


def bmp_rle8(width, height, data=b'\x00\x01'):
    """An RLE8 bitmap; the default data is a lone end of bitmap, leaving every pixel at 0."""
    palette = b'\x00\x00\x00\x00\xff\xff\xff\x00'
    header = struct.pack('<IiiHHIIiiII', 40, width, height, 1, 8, 1, len(data), 2835, 2835, 2, 0)
    offset = 14 + len(header) + len(palette)
    return b'BM' + struct.pack('<IHHI', offset + len(data), 0, 0, offset) + header + palette + data


def jpeg_many_scans(width, height, scans):
    """A progressive gray JPEG: one DC scan, then `scans` empty AC scans."""
    out = b'\xff\xd8' + jpeg_segment(0xDB, b'\x00' + b'\x01' * 64)
    out += jpeg_segment(0xC2, struct.pack('>BHHB', 8, height, width, 1) + bytes([1, 0x11, 0]))
    one_code = bytes([1] + [0] * 15) + b'\x00'
    out += jpeg_segment(0xC4, b'\x00' + one_code + b'\x10' + one_code)
    out += jpeg_segment(0xDA, bytes([1, 1, 0x00, 0, 0, 0])) + b'\x00' * 4
    out += jpeg_segment(0xDA, bytes([1, 1, 0x00, 1, 63, 0])) * scans
    return out + b'\xff\xd9'


def tiff(width, height, strip_bytes=None, compression=1, data=b'\x00' * 64):
    """A little-endian TIFF, 8-bit gray, one strip."""
    entries = [
        (256, 4, 1, width), (257, 4, 1, height), (258, 3, 1, 8), (259, 3, 1, compression),
        (262, 3, 1, 1), (273, 4, 1, 0), (277, 3, 1, 1), (278, 4, 1, height),
        (279, 4, 1, len(data) if strip_bytes is None else strip_bytes),
    ]
    ifd_offset = 8
    data_offset = ifd_offset + 2 + 12 * len(entries) + 4
    out = b'II*\x00' + struct.pack('<I', ifd_offset) + struct.pack('<H', len(entries))
    for tag, kind, count, value in entries:
        if tag == 273:
            value = data_offset
        packed = struct.pack('<H', value) + b'\x00\x00' if kind == 3 else struct.pack('<I', value)
        out += struct.pack('<HHI', tag, kind, count) + packed
    return out + b'\x00\x00\x00\x00' + data


def riff(chunks):
    body = b'WEBP' + b''.join(kind + struct.pack('<I', len(data)) + data + (b'\x00' if len(data) % 2 else b'')
                              for kind, data in chunks)
    return b'RIFF' + struct.pack('<I', len(body)) + body


class Bits:
    """Bits packed least significant first, as VP8L and GIF's LZW store them."""

    def __init__(self):
        self.value, self.count = 0, 0

    def put(self, value, count):
        self.value |= value << self.count
        self.count += count

    def bytes(self):
        return self.value.to_bytes((self.count + 7) // 8, 'little')


def webp_lossless(width, height, rgb=(200, 100, 50)):
    """A VP8L image of one colour: every prefix code has a single symbol, so each pixel
    takes zero bits and the file stays the same size for any dimensions."""
    bits = Bits()
    bits.put(width - 1, 14)
    bits.put(height - 1, 14)
    bits.put(0, 4)  # no alpha hint, version 0
    bits.put(0, 3)  # no transform, no colour cache, no meta prefix codes
    for symbol in (rgb[1], rgb[0], rgb[2], 255):  # green, red, blue, alpha
        bits.put(0b101, 3)  # simple code, one symbol, 8-bit symbol
        bits.put(symbol, 8)
    bits.put(0b0001, 4)  # distance: simple code, one 1-bit symbol, 0
    return riff([(b'VP8L', b'\x2f' + bits.bytes() + b'\x00' * 4)])


def webp_lossy(width, height):
    frame = b'\x9d\x01\x2a' + struct.pack('<HH', width, height)
    tag = (len(b'\x00' * 16) << 5) | 0x10  # key frame, version 0, shown, first partition size
    return riff([(b'VP8 ', struct.pack('<I', tag)[:3] + frame + b'\x00' * 16)])


FILES = {
    'png-zero-width.png': png(0, 16),
    'png-zero-height.png': png(16, 0),
    'png-16384x16384.png': png(16384, 16384),
    'png-1000001x1.png': png(1000001, 1),
    'jpeg-zero-width.jpg': jpeg(0, 16),
    'jpeg-zero-height.jpg': jpeg(16, 0),
    'jpeg-65500x65500.jpg': jpeg(65500, 65500),
    'jpeg-16384x16384.jpg': jpeg(16384, 16384),
    # Progressive: the whole image's coefficients would be held at once (1.6 GB here).
    'jpeg-progressive-16383x16383.jpg': jpeg(16383, 16383, progressive=True, components=3),
    'bmp-zero-width.bmp': bmp(0, 16),
    'bmp-zero-height.bmp': bmp(16, 0),
    'bmp-70000x70000.bmp': bmp(70000, 70000),
    'bmp-16384x-16384-top-down.bmp': bmp(16384, -16384),
    'pnm-zero-width.pgm': b'P5 0 16 255\n',
    'pnm-zero-height.ppm': b'P6 16 0 255\n',
    'pnm-16384x16384.pgm': b'P5 16384 16384 255\n' + b'\x00' * 64,
    'pnm-268402690x1.ppm': b'P6 268402690 1 65535\n' + b'\x00' * 64,
    'gif-zero-width.gif': gif(0, 16),
    'gif-zero-height.gif': gif(16, 0),
    'gif-65535x65535.gif': gif(65535, 65535),
    'gif-frame-over-small-screen.gif': gif(65535, 65535, screen=(1, 1)),
    'tiff-zero-width.tif': tiff(0, 16),
    'tiff-zero-height.tif': tiff(16, 0),
    'tiff-70000x70000.tif': tiff(70000, 70000),
    # One strip said to hold a whole 16383 x 16383 image, in a 200-byte file.
    'tiff-16383x16383-huge-strip.tif': tiff(16383, 16383, strip_bytes=16383 * 16383),
    'tiff-16383x16383-huge-deflate-strip.tif': tiff(16383, 16383, strip_bytes=0x7fffffff, compression=8),
    'webp-zero-width.webp': webp_lossy(0, 16),
    'webp-16384x16384.webp': webp_lossless(16384, 16384),
    # Small files that describe valid, huge images at almost no cost per pixel.
    'webp-lossless-one-colour-16383x16383.webp': webp_lossless(16383, 16383),
    'bmp-rle8-268402689x1.bmp': bmp_rle8(268402689, 1),
    'tiff-268402689x1-deflate.tif': tiff(268402689, 1, compression=8, data=zlib.compress(bytes(1 << 16))),
    'jpeg-progressive-8000x8000-1000-scans.jpg': jpeg_many_scans(8000, 8000, 1000),
}

if __name__ == '__main__':
    for name, content in FILES.items():
        with open(os.path.join(HERE, name), 'wb') as out:
            out.write(content)
